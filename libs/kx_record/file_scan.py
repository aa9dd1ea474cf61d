"""Reading a recording record by record, also one cut off by a power loss.

The summary at the end of a complete file is not needed: the data section
holds the schemas, channels and messages in chunks, each with the checksum
of its content. A file cut anywhere is read up to its last complete chunk.
"""
import io
import struct

from mcap.data_stream import ReadDataStream
from mcap.opcode import Opcode
from mcap.records import Attachment, Channel, Chunk, Header, Message, Metadata, Schema
from mcap.stream_reader import breakup_chunk

from libs.kx_record.mcap_writer import MAGIC
from libs.kx_record import messages
from libs.kx_record.schemas import FIX_SCHEMA, FIX_TOPIC

_RECORD_HEAD = struct.Struct("<BQ")


class NotARecording(ValueError):
    pass


class Scan(object):
    """What a pass over a file found."""

    def __init__(self, size):
        self.size = size
        self.complete = False  # footer and closing magic present
        self.chunks = 0
        self.recovered_bytes = 0  # the file is whole up to here
        self.schemas = {}
        self.channels = {}
        self.counts = {}  # channel id -> messages
        self.first_ns = None
        self.last_ns = None
        self.damage = None  # what stopped the pass early
        self.library = None  # the header's: what wrote the file
        self.metadata = []  # (name, {key: text}) in file order
        self.attachments = []  # (name, media type, size)

    @property
    def messages(self):
        return sum(self.counts.values())

    def topic_counts(self):
        return [(channel.topic, self.schemas[channel.schema_id].name if channel.schema_id in self.schemas else "",
                 self.counts.get(channel_id, 0)) for channel_id, channel in sorted(self.channels.items())]


def scan(path, on_message=None):
    """A Scan of the file; on_message(topic, log_time_ns, data) is called for
    every message of a complete chunk, in file order."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        result = Scan(f.tell())
        f.seek(0)
        if f.read(len(MAGIC)) != MAGIC:
            raise NotARecording("%s is not an MCAP file" % path)
        offset = len(MAGIC)
        result.recovered_bytes = offset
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
            body = f.read(length)
            if len(body) < length:
                result.damage = "a record is cut off at byte %d" % offset
                break
            try:
                records = _parse(opcode, body)
            except Exception as error:
                result.damage = "damaged record at byte %d (%s)" % (offset, error)
                break
            for record in records:
                _take(result, record, on_message)
            offset += _RECORD_HEAD.size + length
            if opcode == Opcode.CHUNK:
                result.chunks += 1
            if opcode == Opcode.FOOTER:
                result.complete = f.read(len(MAGIC)) == MAGIC
                if not result.complete:
                    result.damage = "the closing magic is missing"
                offset = f.tell() if result.complete else offset
                result.recovered_bytes = offset
                break
            result.recovered_bytes = offset
    return result


def _parse(opcode, body):
    stream = ReadDataStream(io.BytesIO(body))
    if opcode == Opcode.CHUNK:
        return breakup_chunk(Chunk.read(stream), validate_crc=True)
    if opcode == Opcode.SCHEMA:
        return [Schema.read(stream)]
    if opcode == Opcode.CHANNEL:
        return [Channel.read(stream)]
    if opcode == Opcode.MESSAGE:
        return [Message.read(stream, len(body))]
    if opcode == Opcode.HEADER:
        return [Header.read(stream)]
    if opcode == Opcode.METADATA:
        return [Metadata.read(stream)]
    if opcode == Opcode.ATTACHMENT:
        return [Attachment.read(stream)]
    return []  # indexes, statistics, summary: rebuilt from the data itself


def _take(result, record, on_message):
    if isinstance(record, Schema):
        result.schemas[record.id] = record
    elif isinstance(record, Channel):
        result.channels[record.id] = record
    elif isinstance(record, Header):
        result.library = record.library
    elif isinstance(record, Metadata):
        result.metadata.append((record.name, dict(record.metadata)))
    elif isinstance(record, Attachment):
        result.attachments.append((record.name, record.media_type, len(record.data)))
    elif isinstance(record, Message):
        result.counts[record.channel_id] = result.counts.get(record.channel_id, 0) + 1
        t = record.log_time
        result.first_ns = t if result.first_ns is None else min(result.first_ns, t)
        result.last_ns = t if result.last_ns is None else max(result.last_ns, t)
        if on_message is not None:
            channel = result.channels.get(record.channel_id)
            on_message(channel.topic if channel is not None else "", t, record.data)


class TrackBox(object):
    """The bounding box of the /gnss/fix positions."""

    def __init__(self):
        self.fixes = 0
        self.south = self.north = self.west = self.east = None

    def add(self, lat, lon):
        self.fixes += 1
        if self.south is None:
            self.south = self.north = lat
            self.west = self.east = lon
        self.south, self.north = min(self.south, lat), max(self.north, lat)
        self.west, self.east = min(self.west, lon), max(self.east, lon)


def scan_with_track(path, fix_topic=FIX_TOPIC):
    box = TrackBox()

    def on_message(topic, ns, data):
        if topic == fix_topic:
            fix = messages.decode(FIX_SCHEMA, None, data)
            box.add(fix["latitude"], fix["longitude"])

    return scan(path, on_message), box
