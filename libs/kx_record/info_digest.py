"""What `kx info` tells of one file's fixes, marks and log lines, gathered
while the file is written and stored as its metadata record "kx.info" at
its close.

A day holds a few hundred thousand fixes; decoding each of them is most of
what `kx info` would cost. With this record, a complete file is told by its
summary alone. A file without it (an older recording, or one cut by a power
loss, whose close never came) is decoded, into the same Digest, so both
ways give the same answer.
"""
import json
import re

from libs.kx_record import messages as message_codec
from libs.kx_record.schemas import FIX_TOPIC, LOG_TOPIC, MARK_TOPIC

NAME = "kx.info"
VERSION = "1"
TOPICS = (FIX_TOPIC, MARK_TOPIC, LOG_TOPIC)
CLOCK_EVENT = "kx_record.clock"
RECORDER_EVENT = "kx_record"
# The recorder's line when its ring removes a file: "removed NAME.mcap (12.3 MB), ..."
_REMOVED = re.compile(r"removed (.+?\.mcap) \(")
# A record read back only up to 1 MiB: a larger one (marks with very long
# texts) is not written, and that file is decoded instead.
MAX_RECORD_BYTES = 512 * 1024


def _event_text(body):
    text = body.get("message")
    return text if isinstance(text, str) else repr(text)


class Digest(object):
    """Counts, the track's box, marks, clock steps and the ring's removals of
    one file (or, merged, of several)."""

    def __init__(self):
        from libs.kx_record.reading import Track  # reading imports this module when it tells a recording

        self.track = Track()
        self.counts = {}  # topic -> messages seen
        self.undecodable = {}  # topic -> messages that cannot be decoded
        self.marks = []  # (ns, text)
        self.clock_steps = []  # (ns, text)
        self.removed = []  # names of files the recorder's ring removed, as its /log says

    def add(self, topic, schema, encoding, ns, data):
        """One message of /gnss/fix, /marks or /log, as stored."""
        self.counts[topic] = self.counts.get(topic, 0) + 1
        try:
            if topic == FIX_TOPIC:
                self.track.add(*message_codec.fix_position(schema, encoding, data))
                return
            body = message_codec.decode(schema, encoding, data)
        except ValueError:
            self.undecodable[topic] = self.undecodable.get(topic, 0) + 1
            if topic == FIX_TOPIC:
                self.track.unusable += 1
            return
        if topic == MARK_TOPIC:
            self.marks.append((ns, _event_text(body)))
        elif body.get("name") == CLOCK_EVENT:
            self.clock_steps.append((ns, _event_text(body)))
        elif body.get("name") == RECORDER_EVENT and isinstance(body.get("message"), str):
            removed = _REMOVED.match(body["message"])
            if removed is not None:
                self.removed.append(removed.group(1))

    def merge(self, other):
        track, theirs = self.track, other.track
        if theirs.fixes:
            if track.fixes:
                track.south, track.north = min(track.south, theirs.south), max(track.north, theirs.north)
                track.west, track.east = min(track.west, theirs.west), max(track.east, theirs.east)
            else:
                track.south, track.north, track.west, track.east = \
                    theirs.south, theirs.north, theirs.west, theirs.east
        track.fixes += theirs.fixes
        track.unusable += theirs.unusable
        for mine, more in ((self.counts, other.counts), (self.undecodable, other.undecodable)):
            for topic, count in more.items():
                mine[topic] = mine.get(topic, 0) + count
        self.marks.extend(other.marks)
        self.clock_steps.extend(other.clock_steps)
        self.removed.extend(other.removed)

    def record(self):
        """The metadata record's text values; None when it would be too large to read back."""
        track = self.track
        values = {
            "version": VERSION,
            "counts": json.dumps(self.counts, sort_keys=True),
            "undecodable": json.dumps(self.undecodable, sort_keys=True),
            "fixes": str(track.fixes),
            "unusable_fixes": str(track.unusable),
            # repr: the shortest text that reads back as the same double
            "box": "" if not track.fixes else " ".join(repr(v) for v in (
                track.south, track.north, track.west, track.east)),
            "marks": json.dumps(self.marks),
            "clock_steps": json.dumps(self.clock_steps),
            "removed_files": json.dumps(self.removed),
        }
        size = sum(len(k) + len(v.encode("utf-8")) + 8 for k, v in values.items())
        return values if size <= MAX_RECORD_BYTES else None

    @classmethod
    def from_record(cls, values):
        """The Digest a record holds; None for a record of another version or a damaged one."""
        if values.get("version") != VERSION:
            return None
        digest = cls()
        try:
            digest.counts = _counts(json.loads(values["counts"]))
            digest.undecodable = _counts(json.loads(values["undecodable"]))
            digest.track.fixes = int(values["fixes"])
            digest.track.unusable = int(values["unusable_fixes"])
            box = values["box"].split()
            if digest.track.fixes:
                if len(box) != 4:
                    return None
                digest.track.south, digest.track.north, digest.track.west, digest.track.east = \
                    [float(v) for v in box]
            digest.marks = _events(json.loads(values["marks"]))
            digest.clock_steps = _events(json.loads(values["clock_steps"]))
            digest.removed = [str(name) for name in json.loads(values["removed_files"])]
        except (KeyError, ValueError, TypeError):
            return None
        return digest


def _counts(mapping):
    if not isinstance(mapping, dict):
        raise ValueError("not a map of counts")
    return dict((str(topic), int(count)) for topic, count in mapping.items())


def _events(items):
    return [(int(ns), str(text)) for ns, text in items]


class Watch(object):
    """Feeds a writer's messages of the digest's topics into a Digest:
    install(writer, {topic: (channel id, schema name, encoding)})."""

    def __init__(self):
        self.digest = Digest()
        self.failed = False  # then no record: a reader decodes the file as it would an older one

    def install(self, writer, channels):
        for topic, (channel_id, schema, encoding) in channels.items():
            if topic in TOPICS:
                writer.watched[channel_id] = self._adder(topic, schema, encoding)

    def _adder(self, topic, schema, encoding):
        def add(ns, data):
            if self.failed:
                return
            try:
                self.digest.add(topic, schema, encoding, ns, data)
            except Exception:  # never a reason to end a recording
                self.failed = True

        return add

    def write(self, writer):
        """The record, into the file before its summary (none when too large)."""
        values = None if self.failed else self.digest.record()
        if values is not None:
            writer.add_metadata(NAME, values)
