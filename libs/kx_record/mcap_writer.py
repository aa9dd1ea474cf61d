"""An MCAP writer cut to the recorder's needs: no copy of a frame, and
chunks of frames kept apart from chunks of small messages.

A recorded frame is a JPEG of a few hundred kilobytes. The general writer of
the mcap package copies it several times on its way to the file. Here a
frame's pieces (a message head, the protobuf fields before the data, the
JPEG) go to the file in one gathered write, and its chunks are compressed
only when asked (JPEG does not compress); fixes and log lines go to chunks
of their own, compressed. Readers take chunks of either kind, and of
overlapping times, alike. Each byte of a stored frame is summed for a CRC
once: the data section's CRC is combined from the chunk's own.

Record layouts as the MCAP format defines them (little endian; a string is
its length as u32 and its UTF-8 bytes; a map is its byte length as u32 and
its entries).
"""
import errno
import os
import struct
import zlib

try:
    import zstandard
except ImportError:  # the reader side of the package needs it, the writer only for compression
    zstandard = None
try:
    import lz4.frame as lz4_frame
except ImportError:
    lz4_frame = None

MAGIC = b"\x89MCAP0\r\n"
HEADER, FOOTER, SCHEMA, CHANNEL, MESSAGE, CHUNK = 0x01, 0x02, 0x03, 0x04, 0x05, 0x06
MESSAGE_INDEX, CHUNK_INDEX, ATTACHMENT, ATTACHMENT_INDEX, STATISTICS = 0x07, 0x08, 0x09, 0x0A, 0x0B
METADATA, METADATA_INDEX, SUMMARY_OFFSET, DATA_END = 0x0C, 0x0D, 0x0E, 0x0F
COMPRESSIONS = ("zstd", "lz4", "none")

_RECORD = struct.Struct("<BQ")
_MESSAGE_HEAD = struct.Struct("<BQHIQQ")  # record head, channel, sequence, log time, publish time
_U16, _U32, _U64 = struct.Struct("<H"), struct.Struct("<I"), struct.Struct("<Q")
_INDEX_ENTRY = struct.Struct("<QQ")


def check_compression(name):
    """ValueError unless `name` is a compression this writer can apply here."""
    if name not in COMPRESSIONS:
        raise ValueError("compression must be one of %s" % ", ".join(COMPRESSIONS))
    if name == "zstd" and zstandard is None or name == "lz4" and lz4_frame is None:
        raise ValueError("%s compression needs its package (kx-libs[record])" % name)


def _string(text):
    data = text.encode("utf-8")
    return _U32.pack(len(data)) + data


def _record(opcode, body):
    return _RECORD.pack(opcode, len(body)) + body


def _string_map(mapping):
    body = b"".join(_string(k) + _string(v) for k, v in sorted(mapping.items()))
    return _U32.pack(len(body)) + body


# CRC-32 of two pieces from the CRC of each: a frame's bytes are summed once,
# for its chunk, and the data section's CRC is carried on from that. zlib's
# crc32_combine (which Python's zlib module does not offer) through ctypes:
# the process has the library loaded already; the pure-Python way below
# takes about half a millisecond a chunk.
def _zlib_combine():
    try:
        import ctypes
        import ctypes.util

        library = ctypes.CDLL(ctypes.util.find_library("z") or "libz.so.1")
        combine = library.crc32_combine
        combine.argtypes = (ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long)
        combine.restype = ctypes.c_ulong
        a, b = b"kx-libs", b" recorder"
        if combine(zlib.crc32(a), zlib.crc32(b), len(b)) != zlib.crc32(a + b):
            return None
        return combine
    except Exception:  # no ctypes, no libz found, another signature: the pure-Python way
        return None


_CRC_POLY = 0xEDB88320


def _multiply(a, b):
    """a times b modulo the CRC polynomial (bit-reflected)."""
    m = 1 << 31
    product = 0
    while True:
        if a & m:
            product ^= b
            if not a & (m - 1):
                return product
        m >>= 1
        b = (b >> 1) ^ _CRC_POLY if b & 1 else b >> 1


_X_POWERS = [1 << 30]  # x^(2^k) modulo the polynomial: x^1, x^2, x^4, ...
for _ in range(31):
    _X_POWERS.append(_multiply(_X_POWERS[-1], _X_POWERS[-1]))


def python_crc32_combine(crc1, crc2, length2):
    """The CRC-32 of A followed by B, from crc1 of A, crc2 of B and B's length."""
    power = 1 << 31  # x^0
    k = 3  # length in bytes: x^(8n)
    while length2:
        if length2 & 1:
            power = _multiply(_X_POWERS[k & 31], power)
        length2 >>= 1
        k += 1
    return _multiply(power, crc1) ^ crc2


crc32_combine = _zlib_combine() or python_crc32_combine


class _Chunk(object):
    """A chunk being filled: its records as the pieces given, not joined."""

    def __init__(self, compression):
        self.compression = compression
        self.pieces = []
        self.size = 0
        self.crc = 0
        self.start = self.end = None
        self.indexes = {}  # channel id -> [(log time, offset in the chunk)]

    def add(self, channel_id, log_time, pieces):
        self.indexes.setdefault(channel_id, []).append((log_time, self.size))
        for piece in pieces:
            self.crc = zlib.crc32(piece, self.crc)
            self.size += len(piece)
            self.pieces.append(piece)
        self.start = log_time if self.start is None else min(self.start, log_time)
        self.end = log_time if self.end is None else max(self.end, log_time)


class McapWriter(object):
    """Writes an MCAP file to the descriptor fd, one verb per record kind:
    start (header), add_schema, add_channel, add_message, add_metadata,
    add_attachment, finish (summary and footer). register_schema and
    register_channel are the mcap package's names for the first two.

    Messages added with bulk=True (frames) fill chunks of their own,
    compressed with bulk_compression; the rest fill chunks compressed with
    compression. A chunk is written once it holds chunk_size bytes, or at
    flush(). finish() writes the summary and the footer.
    """

    def __init__(self, fd, chunk_size=1024 * 1024, compression="zstd", bulk_compression="none"):
        check_compression(compression)
        check_compression(bulk_compression)
        self.fd = fd
        self.chunk_size = chunk_size
        self.offset = 0
        self.schemas = []  # records, for the summary
        self.channels = []
        self.chunk_indexes = []
        self.metadata_indexes = []
        self.attachment_indexes = []
        self.data_crc = 0  # of every byte written before the DataEnd record
        self.message_counts = {}
        self.sequences = {}
        self.start_time = self.end_time = None
        # The earliest log time of this file (the next of a split set begins
        # where the one before ended): an earlier one is raised to it.
        self.min_log_time = None
        self._open = {False: _Chunk(compression), True: _Chunk(bulk_compression)}
        self._zstd = zstandard.ZstdCompressor(level=3) if zstandard is not None else None
        self.summary_started = False
        self.on_full = None  # called on ENOSPC: True when room was made and the write is to be tried again
        # channel id -> callable(log time, data), told of each message of the channel as it is added
        self.watched = {}

    # -- writing --

    def _write(self, pieces, summed=(), summed_crc=0, summed_length=0):
        """All of the pieces, then those of `summed` (whose CRC-32 and length
        are known), in order, with as few system calls as the kernel allows."""
        if not self.summary_started:
            crc = self.data_crc
            for piece in pieces:
                crc = zlib.crc32(piece, crc)
            if summed:
                crc = crc32_combine(crc, summed_crc, summed_length)
            self.data_crc = crc
        views = [memoryview(p).cast("B") for p in list(pieces) + list(summed) if len(p)]
        while views:
            try:
                written = os.writev(self.fd, views[:1024])
            except OSError as error:
                # A full disk: the owner may free room (its ring's oldest file), then the rest is written.
                if error.errno != errno.ENOSPC or self.on_full is None or not self.on_full():
                    raise
                continue
            self.offset += written
            while views and written >= len(views[0]):
                written -= len(views[0])
                views.pop(0)
            if written:
                views[0] = views[0][written:]

    def start(self, profile="", library=""):
        self._write([MAGIC, _record(HEADER, _string(profile) + _string(library))])

    def add_metadata(self, name, mapping):
        """A Metadata record (text keys and values), indexed in the summary."""
        record = _record(METADATA, _string(name) + _string_map(dict((str(k), str(v)) for k, v in mapping.items())))
        offset = self.offset
        self._write([record])
        self.metadata_indexes.append(_record(METADATA_INDEX, _U64.pack(offset) + _U64.pack(len(record)) +
                                             _string(name)))

    def add_attachment(self, name, media_type, data, log_time, create_time=0):
        """An Attachment record (a file's bytes), indexed in the summary."""
        data = bytes(data)
        body = (_U64.pack(log_time) + _U64.pack(create_time) + _string(name) + _string(media_type) +
                _U64.pack(len(data)) + data)
        body += _U32.pack(zlib.crc32(body))
        record = _record(ATTACHMENT, body)
        offset = self.offset
        self._write([record])
        self.attachment_indexes.append(_record(ATTACHMENT_INDEX, (
            _U64.pack(offset) + _U64.pack(len(record)) + _U64.pack(log_time) + _U64.pack(create_time) +
            _U64.pack(len(data)) + _string(name) + _string(media_type))))

    def add_schema(self, name, encoding, data):
        """A Schema record; returns its id."""
        schema_id = len(self.schemas) + 1
        record = _record(SCHEMA, _U16.pack(schema_id) + _string(name) + _string(encoding) + _U32.pack(len(data)) +
                         bytes(data))
        self.schemas.append(record)
        self._write([record])
        return schema_id

    def add_channel(self, topic, message_encoding, schema_id, metadata=None):
        """A Channel record; returns its id."""
        channel_id = len(self.channels) + 1
        record = _record(CHANNEL, _U16.pack(channel_id) + _U16.pack(schema_id) + _string(topic) +
                         _string(message_encoding) + _string_map(metadata or {}))
        self.channels.append(record)
        self._write([record])
        self.message_counts[channel_id] = 0
        self.sequences[channel_id] = 0
        return channel_id

    register_schema = add_schema
    register_channel = add_channel

    def add_message(self, channel_id, log_time, data, publish_time=None, bulk=False):
        """data: the message as bytes, or a sequence of bytes-like pieces
        that are written one after the other, never joined."""
        pieces = (data,) if isinstance(data, (bytes, bytearray, memoryview)) else tuple(data)
        if self.min_log_time is not None and log_time < self.min_log_time:
            log_time = self.min_log_time
        watch = self.watched.get(channel_id)
        if watch is not None:
            watch(log_time, data)
        length = sum(len(p) for p in pieces)
        sequence = self.sequences[channel_id]
        self.sequences[channel_id] = (sequence + 1) & 0xFFFFFFFF
        head = _MESSAGE_HEAD.pack(MESSAGE, 22 + length, channel_id, sequence, log_time,
                                  log_time if publish_time is None else publish_time)
        chunk = self._open[bool(bulk)]
        chunk.add(channel_id, log_time, (head,) + pieces)
        self.message_counts[channel_id] += 1
        self.start_time = log_time if self.start_time is None else min(self.start_time, log_time)
        self.end_time = log_time if self.end_time is None else max(self.end_time, log_time)
        if chunk.size >= self.chunk_size:
            self._write_chunk(bool(bulk))

    def flush(self):
        """Every chunk begun so far goes to the file."""
        for bulk in (False, True):
            self._write_chunk(bulk)

    def _write_chunk(self, bulk):
        chunk = self._open[bulk]
        if not chunk.pieces:
            return
        self._open[bulk] = _Chunk(chunk.compression)
        if chunk.compression == "none":
            records = chunk.pieces
            stored = chunk.size
            compression = ""
        else:
            joined = b"".join(chunk.pieces)
            records = [self._zstd.compress(joined) if chunk.compression == "zstd" else lz4_frame.compress(joined)]
            stored = len(records[0])
            compression = chunk.compression
        head = (_U64.pack(chunk.start) + _U64.pack(chunk.end) + _U64.pack(chunk.size) + _U32.pack(chunk.crc) +
                _string(compression) + _U64.pack(stored))
        chunk_start = self.offset
        if compression:
            self._write([_RECORD.pack(CHUNK, len(head) + stored), head] + records)
        else:  # stored as they are: their CRC is the chunk's
            self._write([_RECORD.pack(CHUNK, len(head) + stored), head], records, chunk.crc, chunk.size)
        chunk_length = self.offset - chunk_start

        index_offsets = {}
        index_records = []
        at = self.offset
        for channel_id in sorted(chunk.indexes):
            entries = b"".join(_INDEX_ENTRY.pack(t, o) for t, o in chunk.indexes[channel_id])
            record = _record(MESSAGE_INDEX, _U16.pack(channel_id) + _U32.pack(len(entries)) + entries)
            index_offsets[channel_id] = at
            at += len(record)
            index_records.append(record)
        self._write(index_records)
        offsets = b"".join(_U16.pack(c) + _U64.pack(o) for c, o in sorted(index_offsets.items()))
        self.chunk_indexes.append(_record(CHUNK_INDEX, (
            _U64.pack(chunk.start) + _U64.pack(chunk.end) + _U64.pack(chunk_start) + _U64.pack(chunk_length) +
            _U32.pack(len(offsets)) + offsets + _U64.pack(at - chunk_start - chunk_length) + _string(compression) +
            _U64.pack(stored) + _U64.pack(chunk.size))))

    def finish(self):
        """The last chunks, the end of the data, the summary and the footer."""
        self.flush()
        self._write([_record(DATA_END, _U32.pack(self.data_crc))])
        self.summary_started = True
        summary_start = self.offset
        groups = []
        body = []
        at = summary_start
        counts = b"".join(_U16.pack(c) + _U64.pack(n) for c, n in sorted(self.message_counts.items()))
        statistics = _record(STATISTICS, (
            _U64.pack(sum(self.message_counts.values())) + _U16.pack(len(self.schemas)) +
            _U32.pack(len(self.channels)) + _U32.pack(len(self.attachment_indexes)) +
            _U32.pack(len(self.metadata_indexes)) + _U32.pack(len(self.chunk_indexes)) +
            _U64.pack(self.start_time or 0) + _U64.pack(self.end_time or 0) + _U32.pack(len(counts)) + counts))
        for opcode, records in ((SCHEMA, self.schemas), (CHANNEL, self.channels), (STATISTICS, [statistics]),
                                (CHUNK_INDEX, self.chunk_indexes), (ATTACHMENT_INDEX, self.attachment_indexes),
                                (METADATA_INDEX, self.metadata_indexes)):
            if records:
                length = sum(len(r) for r in records)
                groups.append(_record(SUMMARY_OFFSET, struct.pack("<BQQ", opcode, at, length)))
                body.extend(records)
                at += length
        summary_offset_start = at
        footer_head = _RECORD.pack(FOOTER, 20) + _U64.pack(summary_start) + _U64.pack(summary_offset_start)
        crc = 0
        for piece in body + groups + [footer_head]:
            crc = zlib.crc32(piece, crc)
        self._write(body + groups + [footer_head, _U32.pack(crc), MAGIC])
