"""Reading a recording's records: its summary, its chunks one at a time, or
the whole file in one pass, also one cut off by a power loss or damaged.

A complete file ends with a summary (schemas, channels, counts, times and
an index entry per chunk), which is all `kx info` and a replay's start need.
Without it, one pass over the data section finds the same: every chunk
carries its channels' messages and the checksum of its content. A file cut
anywhere is read up to its last complete chunk; a chunk whose checksum or
decompression fails, in a record whose length is intact, is skipped and
counted, and the pass goes on after it.

Nothing here trusts a size the file states: a chunk may not declare more
than MAX_CHUNK_BYTES uncompressed, and decompression stops one byte past
the declared size, so a small hostile file costs small memory and time.
"""
import io
import struct
import zlib

from mcap.data_stream import ReadDataStream
from mcap.records import Channel, Footer, Metadata, Schema, Statistics

from libs.kx_record.mcap_writer import MAGIC

try:
    import zstandard
except ImportError:  # the reader names the missing package when a chunk needs it
    zstandard = None
try:
    import lz4.frame as lz4_frame
except ImportError:
    lz4_frame = None

# The most a chunk may hold uncompressed. The recorder's chunks are 1 MiB or
# one frame, and a frame is a JPEG of a few megabytes at most.
MAX_CHUNK_BYTES = 64 * 1024 * 1024

HEADER, FOOTER, SCHEMA, CHANNEL, MESSAGE, CHUNK = 0x01, 0x02, 0x03, 0x04, 0x05, 0x06
MESSAGE_INDEX, CHUNK_INDEX, ATTACHMENT, ATTACHMENT_INDEX, STATISTICS = 0x07, 0x08, 0x09, 0x0A, 0x0B
METADATA, METADATA_INDEX, SUMMARY_OFFSET, DATA_END = 0x0C, 0x0D, 0x0E, 0x0F

_RECORD_HEAD = struct.Struct("<BQ")
_CHUNK_HEAD = struct.Struct("<QQQI")  # start, end, uncompressed size, crc; then compression, records length
_MESSAGE_HEAD = struct.Struct("<HIQQ")  # channel, sequence, log time, publish time
_MESSAGE_RECORD = struct.Struct("<BQHIQ")  # record head, then channel, sequence, log time
_U16, _U32, _U64 = struct.Struct("<H"), struct.Struct("<I"), struct.Struct("<Q")
_CHUNK_INDEX_HEAD = struct.Struct("<QQQQI")  # start, end, chunk offset, chunk length, index map length
_FOOTER_LENGTH = _RECORD_HEAD.size + 20 + len(MAGIC)


class NotARecording(ValueError):
    """The input is not an MCAP file at all."""


class HostileRecording(ValueError):
    """A record states sizes that no recording has: reading it would cost
    unbounded memory or time. Reading stops with this one line."""

    def __init__(self, offset, why):
        ValueError.__init__(self, "the chunk at byte %d %s: not read" % (offset, why))
        self.reason = why  # without where: for a line that says where already


class ChunkDamage(ValueError):
    """A chunk whose content fails its checks; the records around it are fine."""


class _AnyChannel(frozenset):
    """The channels of a chunk whose index does not name them: it may hold any."""

    def isdisjoint(self, other):
        return False


ANY_CHANNEL = _AnyChannel()


class ChunkRef(object):
    """Where a chunk is and what it holds, without its content."""

    __slots__ = ("offset", "length", "start", "end", "channels")

    def __init__(self, offset, length, start, end, channels):
        self.offset = offset  # of the chunk record in its file
        self.length = length  # of the whole record
        self.start = start  # log times of its first and last message
        self.end = end
        self.channels = channels  # frozenset of the channel ids it holds messages of


class Contents(object):
    """What a file holds: from its summary, or found by a pass over it."""

    def __init__(self, path, size):
        self.path = path
        self.size = size
        self.from_summary = False
        self.complete = False  # footer and closing magic present
        self.chunk_count = 0  # whole chunks read (or indexed by the summary)
        self.recovered_bytes = 0  # the file is whole up to here
        self.schemas = {}
        self.channels = {}
        self.counts = {}  # channel id -> messages
        self.first_ns = None
        self.last_ns = None
        self.damage = None  # what stopped the pass early
        self.skipped_chunks = 0
        self.skipped_messages = 0
        self.skipped = []  # (offset, reason) of each skipped chunk
        self.chunks = []  # ChunkRef, in file order
        self.library = None  # the header's: what wrote the file
        self.metadata = []  # (name, {key: value}) of the metadata records
        self.attachments = []  # (name, media type, size in bytes), from the summary

    @property
    def messages(self):
        return sum(self.counts.values())

    def schema_of(self, channel_id):
        channel = self.channels.get(channel_id)
        schema = self.schemas.get(channel.schema_id) if channel is not None else None
        return schema.name if schema is not None else ""

    def topic_counts(self):
        return [(channel.topic, self.schema_of(channel_id), self.counts.get(channel_id, 0))
                for channel_id, channel in sorted(self.channels.items())]


# Kept under its old name: a pass over a file is one way to learn its contents.
Scan = Contents


def _string(view, at):
    (length,) = _U32.unpack_from(view, at)
    at += 4
    if at + length > len(view):
        raise ValueError("a text runs past its record")
    return bytes(view[at:at + length]).decode("utf-8"), at + length


def decompress(compression, data, size):
    """The chunk's records, checked to be exactly `size` bytes; never more
    than size + 1 bytes are made."""
    if compression == "":
        out = data
    elif compression == "zstd":
        if zstandard is None:
            raise ChunkDamage("zstd chunk, and the zstandard package is not installed")
        try:
            with zstandard.ZstdDecompressor().stream_reader(io.BytesIO(data)) as reader:
                out = reader.read(size + 1)
        except zstandard.ZstdError as error:
            raise ChunkDamage("zstd: %s" % error)
    elif compression == "lz4":
        if lz4_frame is None:
            raise ChunkDamage("lz4 chunk, and the lz4 package is not installed")
        try:
            out = lz4_frame.LZ4FrameDecompressor().decompress(bytes(data), max_length=size + 1)
        except RuntimeError as error:
            raise ChunkDamage("lz4: %s" % error)
    else:
        raise ChunkDamage("unknown compression %r" % compression)
    if len(out) != size:
        raise ChunkDamage("%s content of %s bytes where the chunk declares %d" % (
            compression or "stored", "more" if len(out) > size else str(len(out)), size))
    return out


def chunk_messages(body, offset=0, wanted=None):
    """The messages of a chunk record's body as (channel id, log time, data)
    in stored order (only of the channel ids in `wanted`, when given);
    ChunkDamage when its content fails a check, HostileRecording when it
    declares too much."""
    view = memoryview(body)
    if len(view) < _CHUNK_HEAD.size + 4:
        raise ChunkDamage("chunk shorter than its head")
    start, end, size, crc = _CHUNK_HEAD.unpack_from(view, 0)
    try:
        compression, at = _string(view, _CHUNK_HEAD.size)
    except ValueError as error:
        raise ChunkDamage(str(error))
    if at + 8 > len(view):
        raise ChunkDamage("chunk shorter than its head")
    (stored,) = _U64.unpack_from(view, at)
    at += 8
    if stored != len(view) - at:
        raise ChunkDamage("chunk content of %d bytes where its record holds %d" % (stored, len(view) - at))
    if size > MAX_CHUNK_BYTES:
        raise HostileRecording(offset, "declares %d bytes uncompressed, more than a recording's chunk may hold "
                                       "(%d MiB)" % (size, MAX_CHUNK_BYTES >> 20))
    records = decompress(compression, view[at:], size)
    if crc and zlib.crc32(records) != crc:
        raise ChunkDamage("checksum mismatch")
    return _messages_in(memoryview(records), wanted)


def _messages_in(view, wanted=None):
    found = []
    at, end = 0, len(view)
    head, message = _RECORD_HEAD, _MESSAGE_RECORD
    while at < end:
        if end - at >= message.size:
            # Nearly every record is a message: its head and the message's in one go.
            opcode, length, channel_id, _, log_time = message.unpack_from(view, at)
        elif end - at >= head.size:
            opcode, length = head.unpack_from(view, at)
        else:
            raise ChunkDamage("a record is cut off inside the chunk")
        at += head.size
        if length > end - at:
            raise ChunkDamage("a record runs past the chunk")
        if opcode == MESSAGE:
            if length < _MESSAGE_HEAD.size:
                raise ChunkDamage("a message shorter than its head")
            if wanted is None or channel_id in wanted:
                found.append((channel_id, log_time, view[at + _MESSAGE_HEAD.size:at + length]))
        elif opcode in (SCHEMA, CHANNEL) and wanted is None:
            found.append((opcode, None, view[at:at + length]))
        at += length
    return found


def _parse_small(opcode, body):
    stream = ReadDataStream(io.BytesIO(bytes(body)))
    if opcode == SCHEMA:
        return Schema.read(stream)
    if opcode == CHANNEL:
        return Channel.read(stream)
    return None


def read_chunk(f, ref, wanted=None):
    """The messages of the chunk `ref` of the open file f (of the channel ids in `wanted`)."""
    f.seek(ref.offset)
    head = f.read(_RECORD_HEAD.size)
    if len(head) < _RECORD_HEAD.size:
        raise ChunkDamage("the file ends before the chunk")
    opcode, length = _RECORD_HEAD.unpack(head)
    if opcode != CHUNK or length + _RECORD_HEAD.size != ref.length:
        raise ChunkDamage("no chunk where the index says one is")
    if length > MAX_CHUNK_BYTES + 1024:
        raise HostileRecording(ref.offset, "is %d bytes, more than a recording's chunk may hold" % length)
    body = f.read(length)
    if len(body) < length:
        raise ChunkDamage("the file ends inside the chunk")
    return [m for m in chunk_messages(body, ref.offset, wanted) if m[1] is not None]


def indexed_messages(f, ref):
    """How many messages the message indexes after the chunk `ref` list: what
    a skipped chunk held. 0 when they are not there."""
    f.seek(ref.offset + ref.length)
    count = 0
    while True:
        head = f.read(_RECORD_HEAD.size + 6)
        if len(head) < _RECORD_HEAD.size + 6 or head[0] != MESSAGE_INDEX:
            return count
        _, length = _RECORD_HEAD.unpack_from(head, 0)
        (entries,) = _U32.unpack_from(head, _RECORD_HEAD.size + 2)
        if length < 6 or entries > length - 6:
            return count
        count += entries // 16
        f.seek(length - 6, 1)


def scan(path, on_message=None):
    """Contents of the file found by one pass over all of it, and
    on_message(topic, log_time_ns, data) for every message of a whole
    chunk, in file order. The chunks' content is not kept."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        result = Contents(path, f.tell())
        f.seek(0)
        if f.read(len(MAGIC)) != MAGIC:
            raise _not_a_recording(path, f)
        _read_library(f, result)
        offset = len(MAGIC)
        result.recovered_bytes = offset
        damaged_at = None  # a skipped chunk, whose message indexes follow it
        channel_sets = {}
        while True:
            head = f.read(_RECORD_HEAD.size)
            if not head:
                result.damage = "the file ends after %d bytes, without its summary" % offset
                break
            if len(head) < _RECORD_HEAD.size:
                result.damage = "a record is cut off at byte %d" % offset
                break
            opcode, length = _RECORD_HEAD.unpack(head)
            if length > result.size - offset - _RECORD_HEAD.size:
                result.damage = "a record is cut off at byte %d" % offset
                break
            if opcode not in (CHUNK, MESSAGE_INDEX, SCHEMA, CHANNEL, MESSAGE, METADATA, FOOTER):
                f.seek(length, 1)  # attachments, indexes, summary: not needed, maybe large
                body = None
            else:
                if opcode == CHUNK and length > MAX_CHUNK_BYTES + 1024:
                    raise HostileRecording(offset, "is %d bytes, more than a recording's chunk may hold" % length)
                body = f.read(length)
                if len(body) < length:
                    result.damage = "a record is cut off at byte %d" % offset
                    break
            if opcode != MESSAGE_INDEX:
                damaged_at = None
            try:
                if opcode == CHUNK:
                    try:
                        found = chunk_messages(body, offset)
                    except ChunkDamage as error:
                        result.skipped_chunks += 1
                        result.skipped.append((offset, str(error)))
                        damaged_at = offset
                    else:
                        channels = set()
                        start = end = None
                        for channel_id, t, data in found:
                            if t is None:
                                _take_record(result, _parse_small(channel_id, data))
                                continue
                            channels.add(channel_id)
                            start = t if start is None else min(start, t)
                            end = t if end is None else max(end, t)
                            _count(result, channel_id, t, data, on_message)
                        result.chunk_count += 1
                        key = frozenset(channels)
                        result.chunks.append(ChunkRef(offset, _RECORD_HEAD.size + length, start or 0, end or 0,
                                                      channel_sets.setdefault(key, key)))
                elif opcode == MESSAGE_INDEX:
                    if damaged_at is not None and length >= 6:
                        (entries,) = _U32.unpack_from(body, 2)
                        result.skipped_messages += entries // 16
                elif opcode in (SCHEMA, CHANNEL):
                    _take_record(result, _parse_small(opcode, body))
                elif opcode == MESSAGE:
                    channel_id, _, t, _ = _MESSAGE_HEAD.unpack_from(body, 0)
                    _count(result, channel_id, t, memoryview(body)[_MESSAGE_HEAD.size:], on_message)
                elif opcode == METADATA:
                    record = Metadata.read(ReadDataStream(io.BytesIO(body)))
                    result.metadata.append((record.name, dict(record.metadata)))
            except (ValueError, struct.error, UnicodeDecodeError, KeyError) as error:
                if isinstance(error, HostileRecording):
                    raise
                result.damage = "damaged record at byte %d (%s)" % (offset, error)
                break
            offset += _RECORD_HEAD.size + length
            if opcode == FOOTER:
                result.complete = f.read(len(MAGIC)) == MAGIC
                if not result.complete:
                    result.damage = "the closing magic is missing"
                offset = f.tell() if result.complete else offset
                result.recovered_bytes = offset
                break
            result.recovered_bytes = offset
    return result


def _not_a_recording(path, f):
    """Why the file is no recording, in words: empty, cut within the magic, or something else."""
    f.seek(0)
    head = f.read(len(MAGIC))
    if not head:
        return NotARecording("%s is empty: no recording" % path)
    if len(head) < len(MAGIC) and MAGIC.startswith(head):
        return NotARecording("%s ends after %d bytes, within the MCAP magic: no recording" % (path, len(head)))
    return NotARecording("%s is not an MCAP file: it does not begin with the MCAP magic" % path)


def _read_library(f, result):
    """The header's library (what wrote the file), read right after the magic."""
    f.seek(len(MAGIC))
    head = f.read(_RECORD_HEAD.size)
    if len(head) == _RECORD_HEAD.size:
        opcode, length = _RECORD_HEAD.unpack(head)
        if opcode == HEADER and length <= 64 * 1024:
            body = f.read(length)
            try:
                profile_end = 4 + struct.unpack_from("<I", body)[0]
                size = struct.unpack_from("<I", body, profile_end)[0]
                if profile_end + 4 + size <= len(body):
                    result.library = bytes(body[profile_end + 4:profile_end + 4 + size]).decode("utf-8")
            except (struct.error, UnicodeDecodeError):
                pass
    f.seek(len(MAGIC))


def _take_record(result, record):
    if isinstance(record, Schema):
        result.schemas[record.id] = record
    elif isinstance(record, Channel):
        result.channels[record.id] = record


def _count(result, channel_id, t, data, on_message):
    result.counts[channel_id] = result.counts.get(channel_id, 0) + 1
    result.first_ns = t if result.first_ns is None else min(result.first_ns, t)
    result.last_ns = t if result.last_ns is None else max(result.last_ns, t)
    if on_message is not None:
        channel = result.channels.get(channel_id)
        on_message(channel.topic if channel is not None else "", t, data)


def read_summary(path):
    """Contents of a complete file from its summary alone (a few reads at
    its end); None when the file has no whole summary to trust."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(0)
        if f.read(len(MAGIC)) != MAGIC:
            raise _not_a_recording(path, f)
        if size < len(MAGIC) + _FOOTER_LENGTH:
            return None
        f.seek(size - _FOOTER_LENGTH)
        tail = f.read(_FOOTER_LENGTH)
        if tail[-len(MAGIC):] != MAGIC or tail[0] != FOOTER:
            return None
        footer = Footer.read(ReadDataStream(io.BytesIO(tail[_RECORD_HEAD.size:-len(MAGIC)])))
        start = footer.summary_start
        footer_at = size - _FOOTER_LENGTH
        if not len(MAGIC) < start <= footer_at:
            return None
        f.seek(start)
        summary = f.read(footer_at - start)
        if footer.summary_crc and zlib.crc32(tail[:_RECORD_HEAD.size + 16], zlib.crc32(summary)) != \
                footer.summary_crc:
            return None
        result = Contents(path, size)
        _read_library(f, result)
        result.from_summary = result.complete = True
        result.recovered_bytes = size
        try:
            metadata_at = _take_summary(result, memoryview(summary))
            for offset, length in metadata_at:
                if length > 1024 * 1024 or offset + length > start:
                    continue
                f.seek(offset)
                record = f.read(length)
                if len(record) == length and record[0] == METADATA:
                    found = Metadata.read(ReadDataStream(io.BytesIO(record[_RECORD_HEAD.size:])))
                    result.metadata.append((found.name, dict(found.metadata)))
        except (ValueError, struct.error, UnicodeDecodeError):
            return None
    return result


def _take_summary(result, view):
    at, end = 0, len(view)
    channel_sets = {}
    statistics = None
    metadata_at = []
    while at < end:
        opcode, length = _RECORD_HEAD.unpack_from(view, at)
        at += _RECORD_HEAD.size
        if length > end - at:
            raise ValueError("a summary record runs past the summary")
        body = view[at:at + length]
        if opcode in (SCHEMA, CHANNEL):
            _take_record(result, _parse_small(opcode, body))
        elif opcode == METADATA_INDEX:
            metadata_at.append(struct.unpack_from("<QQ", body, 0))
        elif opcode == ATTACHMENT_INDEX:
            name, after = _string(body, 40)
            media_type, _ = _string(body, after)
            result.attachments.append((name, media_type, struct.unpack_from("<Q", body, 32)[0]))
        elif opcode == STATISTICS:
            statistics = Statistics.read(ReadDataStream(io.BytesIO(bytes(body))))
        elif opcode == CHUNK_INDEX:
            start, stop, offset, length_, map_length = _CHUNK_INDEX_HEAD.unpack_from(body, 0)
            if map_length == 10:  # one channel: the frames of a camera, most of a day's chunks
                (channel_id,) = _U16.unpack_from(body, 36)
                channels = channel_sets.get(channel_id)
                if channels is None:
                    channels = channel_sets[channel_id] = frozenset((channel_id,))
            elif map_length:
                channels = frozenset(_U16.unpack_from(body, 36 + i)[0] for i in range(0, map_length, 10))
                channels = channel_sets.setdefault(channels, channels)
            else:
                channels = ANY_CHANNEL  # no message indexes (another writer): it may hold any channel
            result.chunks.append(ChunkRef(offset, length_, start, stop, channels))
        at += length
    if statistics is None:
        raise ValueError("no statistics in the summary")
    if statistics.message_count and not result.chunks:
        raise ValueError("no chunk index in the summary")  # then a pass finds the chunks
    result.chunks.sort(key=lambda ref: ref.offset)
    result.chunk_count = len(result.chunks)
    # channels without a message are left out, as a scan of the chunks leaves them
    result.counts = {c: n for c, n in statistics.channel_message_counts.items() if n}
    if statistics.message_count:
        result.first_ns, result.last_ns = statistics.message_start_time, statistics.message_end_time
    return metadata_at


def contents(path):
    """The summary's contents of a complete file, else those a pass finds."""
    return read_summary(path) or scan(path)
