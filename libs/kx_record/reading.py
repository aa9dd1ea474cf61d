"""A recording as one: a file, or a split set of files read as one.

    rec = Recording(["day/"])                  # a folder: its *.mcap in name order
    rec = Recording(["a_000.mcap", "a_001.mcap"])
    rec.channels()                             # [Topic], counts summed over the files
    for topic, ns, data in rec.messages(["/gnss/fix"]):   # in log-time order, read chunk by chunk
        ...

A complete file is known from its summary alone; one without (cut by a
power loss) from one pass that keeps where its chunks are, not what they
hold. Messages are read from the files when they are asked for, a chunk at
a time, so what a reader holds does not grow with the recording's length.
"""
import calendar
import datetime
import heapq
import math
import os
import re

from libs.kx_record import messages as message_codec
from libs.kx_record.file_scan import (ChunkDamage, Contents, HostileRecording, NotARecording,  # noqa: F401
                                      contents, indexed_messages, read_chunk, scan)
from libs.kx_record.mcap_writer import MAGIC
from libs.kx_record.provenance import CLOCK as CLOCK_METADATA
from libs.kx_record.schemas import CAMERA_TOPICS, FIX_TOPIC, LOG_TOPIC, MARK_TOPIC

CLOCK_EVENT = "kx_record.clock"
# NAME_000.mcap, NAME_001.mcap, ...: the files of one split recording.
_SPLIT_NAME = re.compile(r"^(.*)_[0-9]{3,}\.mcap$", re.IGNORECASE)


class NoRecording(ValueError):
    """A missing, unreadable or unsuitable input: bad input, as a missing container is."""


def recording_paths(inputs):
    """The files of a recording given as one folder or as files in order."""
    inputs = [str(path) for path in inputs]
    if len(inputs) == 1 and os.path.isdir(inputs[0]):
        folder = inputs[0]
        try:
            names = sorted(name for name in os.listdir(folder) if name.lower().endswith(".mcap"))
        except OSError as error:
            raise NoRecording("cannot read the folder %r: %s" % (folder, error.strerror))
        paths = [os.path.join(folder, name) for name in names if os.path.isfile(os.path.join(folder, name))]
        if not paths:
            raise NoRecording("no recording (*.mcap) in the folder %r" % folder)
        inputs = paths
    for path in inputs:
        if os.path.isdir(path):
            raise NoRecording("%r is a folder: give a folder alone, or files" % path)
        if not os.path.exists(path):
            raise NoRecording("no such recording: %r" % path)
        if not os.access(path, os.R_OK):
            raise NoRecording("recording %r is not readable" % path)
    return inputs


def _cut_before_magic(path):
    with open(path, "rb") as f:
        head = f.read(len(MAGIC) + 1)
    return len(head) <= len(MAGIC) and MAGIC.startswith(head)


class Topic(object):
    def __init__(self, topic, schema, encoding, metadata):
        self.topic = topic
        self.schema = schema
        self.encoding = encoding
        self.metadata = dict(metadata)
        self.count = 0


def _recording_name(path):
    """The name the files of one split recording share: NAME of NAME_000.mcap, else the whole name."""
    directory, name = os.path.split(path)
    match = _SPLIT_NAME.match(name)
    return directory, (match.group(1) if match else name)


def _by_name(paths):
    """(the paths of one recording by their names, the others): the largest
    group of one name, the first of equals."""
    groups = {}
    for path in paths:
        groups.setdefault(_recording_name(path), []).append(path)
    chosen = max(groups.values(), key=len) if groups else []  # max keeps the first of equals
    return chosen, [path for path in paths if path not in chosen]


# What the recorder writes into a file's header: kx-libs, and kx_record before it.
_KX_WRITERS = ("kx-libs", "kx_record")


def _identity(part):
    """(what wrote the file, when its recording began), None for what a file does not say."""
    writer = part.library.split()[0] if part.library and part.library.split() else None
    if writer in _KX_WRITERS:
        writer = _KX_WRITERS[0]  # earlier recordings (JSON) and today's: one program
    began = None
    for name, values in part.metadata:
        if name == CLOCK_METADATA and values.get("anchor_utc_ns"):
            began = values["anchor_utc_ns"]
    return writer, began


def _other_recording(identity, reference):
    return any(mine is not None and theirs is not None and mine != theirs for mine, theirs in zip(identity, reference))


class Recording(object):
    """One recording: the files in their order, each known by its summary or one pass.

    A folder, or several files, is taken as one recording: the files (of a
    folder: of one name, NAME_000.mcap, NAME_001.mcap, ...) that say they come
    from the same program and the same start (their kx.clock metadata), each
    once. Other files are left out and listed in `left_out` (path, why);
    left_out_text() says it in one line."""

    def __init__(self, inputs, check=False):
        """check: read every byte of every file (every chunk's checksum), not the summaries."""
        inputs = [str(path) for path in inputs]
        self.label = inputs[0] if len(inputs) == 1 else "%s ... %s" % (inputs[0], inputs[-1])
        paths = recording_paths(inputs)
        others = []
        if len(inputs) == 1 and os.path.isdir(inputs[0]):
            # A folder may hold more than one recording: files given one by one were chosen.
            paths, others = _by_name(paths)
        self.left_out = [(path, "another name") for path in others]
        seen = {}
        self.paths = []
        self.parts = []
        reference = (None, None)
        for path in paths:
            try:
                part = scan(path) if check else contents(path)
            except OSError as error:
                raise NoRecording("cannot read %r: %s" % (path, error.strerror or error))
            except NotARecording:
                if len(paths) == 1 or not _cut_before_magic(path):
                    raise
                # A power cut as the set's next file was made: nothing in it.
                part = Contents(path, os.path.getsize(path))
                part.damage = "the file ends before its first record"
            identity = _identity(part)
            if _other_recording(identity, reference):
                self.left_out.append((path, "another recording" if identity[0] == reference[0] else
                                      "written by %s" % identity[0]))
                continue
            same = (identity, part.first_ns, part.last_ns, part.messages, part.size)
            if part.messages and same in seen:
                self.left_out.append((path, "a copy of %s" % os.path.basename(seen[same])))
                continue
            seen[same] = path
            reference = tuple(mine if mine is not None else theirs for mine, theirs in zip(identity, reference))
            self.paths.append(path)
            self.parts.append(part)
        self._topics = {}

    def left_out_text(self):
        """One line naming the files left out, or None."""
        if not self.left_out:
            return None
        return "left out, not of the recording %s: %s" % (
            os.path.basename(self.paths[0]), ", ".join("%s (%s)" % (path, why) for path, why in self.left_out))

    @property
    def complete(self):
        return all(part.complete for part in self.parts)

    @property
    def first_ns(self):
        times = [p.first_ns for p in self.parts if p.first_ns is not None]
        return min(times) if times else None

    @property
    def last_ns(self):
        times = [p.last_ns for p in self.parts if p.last_ns is not None]
        return max(times) if times else None

    @property
    def size(self):
        return sum(part.size for part in self.parts)

    def channels(self):
        """Every topic of any file, in the order first seen, with its message count summed."""
        found = {}
        for part in self.parts:
            for channel_id, channel in sorted(part.channels.items()):
                topic = found.get(channel.topic)
                if topic is None:
                    topic = found[channel.topic] = Topic(channel.topic, part.schema_of(channel_id),
                                                         channel.message_encoding, channel.metadata)
                topic.count += part.counts.get(channel_id, 0)
        return list(found.values())

    def cameras(self):
        """(maker, serial, Topic) of each recorded camera, also one without frames."""
        found = []
        for topic in self.channels():
            parts = topic.topic.split("/")
            if topic.topic.startswith(CAMERA_TOPICS) and len(parts) == 4:
                found.append((parts[2], parts[3], topic))
        return found

    def messages(self, topics, start_ns=None, end_ns=None, on_damage=None, ordered=True, refuse_hostile=True):
        """(Topic, log time, data) of the topics' messages from start_ns to
        end_ns, file after file, each file's in log-time order. A chunk is
        read once the replay reaches its first message; a damaged one is
        skipped with on_damage(path, offset, reason, messages it held).
        ordered=False: chunk after chunk, as stored, for readers that only count or bound.
        refuse_hostile=False: a chunk of hostile sizes is skipped as a damaged one, not raised."""
        wanted_topics = set(topics)
        for part in self.parts:
            # Each file's messages are read with that file's own schema and
            # encoding: a set may mix JSON files of earlier recordings with protobuf.
            wanted = dict((cid, self._topic_of(part, cid)) for cid, c in part.channels.items()
                          if c.topic in wanted_topics)
            refs = [ref for ref in part.chunks if not ref.channels.isdisjoint(wanted) and
                    (start_ns is None or ref.end >= start_ns) and (end_ns is None or ref.start <= end_ns)]
            if not refs:
                continue
            if ordered:
                # Frames and small messages fill chunks of their own, written
                # when full: by first message, not by place in the file.
                refs.sort(key=lambda ref: (ref.start, ref.offset))
            with open(part.path, "rb") as f:
                heap = []
                order = 0
                at = 0
                while True:
                    # The next chunk is read once nothing read so far comes before it.
                    while at < len(refs) and (not heap or refs[at].start <= heap[0][0]):
                        ref = refs[at]
                        at += 1
                        try:
                            found = read_chunk(f, ref, wanted)
                        except (ChunkDamage, HostileRecording) as error:
                            if refuse_hostile and isinstance(error, HostileRecording):
                                raise
                            if on_damage is not None:
                                on_damage(part.path, ref.offset, getattr(error, "reason", str(error)),
                                          indexed_messages(f, ref))
                            continue
                        if not ordered:
                            for channel_id, t, data in found:
                                if (start_ns is None or t >= start_ns) and (end_ns is None or t <= end_ns):
                                    yield wanted[channel_id], t, data
                            continue
                        latest = None
                        for channel_id, t, data in found:
                            # A chunk keeps its recorded order, also where the
                            # clock stepped back within it.
                            latest = t if latest is None or t > latest else latest
                            if channel_id in wanted and (start_ns is None or t >= start_ns) and \
                                    (end_ns is None or t <= end_ns):
                                heapq.heappush(heap, (latest, order, channel_id, t, data))
                                order += 1
                    if not heap:
                        break
                    _, _, channel_id, t, data = heapq.heappop(heap)
                    yield wanted[channel_id], t, data


    def _topic_of(self, part, channel_id):
        """The Topic of one file's channel: its topic's count over the set, that file's schema and encoding."""
        key = (part.path, channel_id)
        topic = self._topics.get(key)
        if topic is None:
            channel = part.channels[channel_id]
            topic = self._topics[key] = Topic(channel.topic, part.schema_of(channel_id), channel.message_encoding,
                                              channel.metadata)
            topic.count = sum(t.count for t in self.channels() if t.topic == channel.topic)
        return topic


def decode(topic, data):
    """The message as the recorder built it (see messages.decode)."""
    return message_codec.decode(topic.schema, topic.encoding, data)


# -- times --

def utc_text(ns):
    moment = datetime.datetime.utcfromtimestamp(ns // 1000000000) + datetime.timedelta(
        microseconds=ns % 1000000000 // 1000)
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]


def iso_text(ns):
    """A time as every kx command's JSON gives it: ISO 8601 in UTC, with Z."""
    moment = datetime.datetime.utcfromtimestamp(ns // 1000000000)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % (ns % 1000000000)


_FORMATS = ("%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S",
            "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M")
_TIME_FORMATS = ("%H:%M:%S.%f", "%H:%M:%S", "%H:%M")


def moment_ns(text, first_ns):
    """A point of the recording: seconds after its first message, or a UTC
    time (2026-12-13T07:15:00, or 07:15:00 on the day of its first message).
    ValueError when it is neither."""
    text = text.strip()
    try:
        seconds = float(text)
    except ValueError:
        pass
    else:
        if not (math.isfinite(seconds) and seconds >= 0):
            raise ValueError("%r is not a time of the recording" % text)
        return (first_ns or 0) + int(round(seconds * 1e9))
    bare = text[:-1] if text.endswith(("Z", "z")) else text
    for formats, time_only in ((_FORMATS, False), (_TIME_FORMATS, True)):
        for form in formats:
            try:
                parsed = datetime.datetime.strptime(bare, form)
            except ValueError:
                continue
            if time_only:
                day = datetime.datetime.utcfromtimestamp((first_ns or 0) // 1000000000).date()
                parsed = datetime.datetime.combine(day, parsed.time())
            return calendar.timegm(parsed.timetuple()) * 1000000000 + parsed.microsecond * 1000
    raise ValueError("%r is neither seconds from the start nor a UTC time (2026-12-13T07:15:00)" % text)


# -- what kx info tells --

def _coordinate(value, limit):
    """A usable coordinate in degrees, else None (missing, text, NaN, out of range)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) and -limit <= value <= limit else None


class Track(object):
    """The bounding box of the usable /gnss/fix positions."""

    def __init__(self):
        self.fixes = 0
        self.unusable = 0
        self.south = self.north = self.west = self.east = None

    def add(self, lat, lon):
        if type(lat) is float and type(lon) is float and -90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0 \
                and self.south is not None:
            # The common case, kept short: a day holds a few hundred thousand fixes.
            self.fixes += 1
            if lat < self.south:
                self.south = lat
            elif lat > self.north:
                self.north = lat
            if lon < self.west:
                self.west = lon
            elif lon > self.east:
                self.east = lon
            return
        lat = _coordinate(lat, 90.0)
        lon = _coordinate(lon, 180.0)
        if lat is None or lon is None:
            self.unusable += 1
            return
        self.fixes += 1
        if self.south is None:
            self.south = self.north = lat
            self.west = self.east = lon
        self.south, self.north = min(self.south, lat), max(self.north, lat)
        self.west, self.east = min(self.west, lon), max(self.east, lon)

    def document(self):
        box = None if not self.fixes else {
            "south": self.south, "north": self.north, "west": self.west, "east": self.east}
        return {"fixes": self.fixes, "unusable_fixes": self.unusable, "box": box}


def describe(recording):
    """What `kx info` shows, as one JSON-ready document. Reads the summaries
    and, of a file without its kx.info record, only the chunks of fixes,
    marks and log lines, never the frames."""
    from libs.kx_record import info_digest

    digest = info_digest.Digest()
    damaged = []
    for part in recording.parts:
        digest.merge(_stored_digest(part) or _decoded_digest(recording, part, damaged))
    first = recording.first_ns
    marks = sorted((_event(ns, first, text) for ns, text in digest.marks), key=lambda event: event["ns"])
    clock = sorted((_event(ns, first, text) for ns, text in digest.clock_steps), key=lambda event: event["ns"])
    channels = [{"topic": t.topic, "schema": t.schema, "encoding": t.encoding, "messages": t.count,
                 "metadata": t.metadata} for t in recording.channels()]
    files = []
    for part in recording.parts:
        files.append({
            "path": part.path, "bytes": part.size, "complete": part.complete, "read_from": (
                "summary" if part.from_summary else "scan"),
            "damage": part.damage, "recovered_bytes": part.recovered_bytes, "chunks": part.chunk_count,
            "messages": part.messages, "skipped_chunks": part.skipped_chunks,
            "skipped_messages": part.skipped_messages,
            "first": _time(part.first_ns), "last": _time(part.last_ns),
        })
    last = recording.last_ns
    duration = None if first is None else (last - first) / 1e9
    holes = _holes(recording.parts, digest.removed)
    return dict({
        "recording": recording.label,
        "files": files,
        "complete": recording.complete,
        "bytes": recording.size,
        "messages": sum(part.messages for part in recording.parts),
        "start": _time(first), "end": _time(last),
        "duration_seconds": duration,
        "recorded_seconds": None if duration is None else duration - sum(g["seconds"] for g in holes["gaps"]),
        "channels": channels,
        "track": digest.track.document(),
        "marks": marks,
        "clock_steps": clock,
        "clock_offset_seconds": _clock_offset(recording.parts),
        "undecodable_messages": digest.undecodable,
        "damaged_chunks_read": len(damaged),
        "damaged_messages_read": sum(where[3] for where in damaged),
        # every file of a split set carries the same records: each said once
        "library": _once(part.library for part in recording.parts if part.library),
        "metadata": _once({"name": name, "values": values} for part in recording.parts
                          for name, values in part.metadata if name != info_digest.NAME),
        "attachments": _once({"name": name, "media_type": kind, "bytes": size}
                             for part in recording.parts for name, kind, size in part.attachments),
    }, **holes)


def _clock_offset(parts):
    """The wall clock less GNSS time (seconds) as the last file that measured it says, or None."""
    found = None
    for part in parts:
        for name, values in part.metadata:
            if name == "kx.clock.gnss":
                try:
                    found = float(values["wall_clock_offset_from_gnss_s"])
                except (KeyError, ValueError):
                    pass
    return found if found is not None and math.isfinite(found) else None


def _stored_digest(part):
    """The file's kx.info record, when its summary is whole and its counts are the summary's."""
    from libs.kx_record import info_digest

    records = [values for name, values in part.metadata if name == info_digest.NAME]
    if not part.from_summary or len(records) != 1:
        return None
    digest = info_digest.Digest.from_record(records[0])
    if digest is None:
        return None
    counts = {}
    for channel_id, channel in part.channels.items():
        if channel.topic in info_digest.TOPICS and part.counts.get(channel_id):
            counts[channel.topic] = counts.get(channel.topic, 0) + part.counts[channel_id]
    return digest if counts == digest.counts else None


def _decoded_digest(recording, part, damaged):
    """The digest of a file from its chunks of fixes, marks and log lines,
    each message decoded with the file's own schema and encoding."""
    from libs.kx_record import info_digest

    one = Recording.__new__(Recording)
    one.__dict__.update(recording.__dict__)
    one.parts, one.paths, one.label = [part], [part.path], part.path
    digest = info_digest.Digest()
    for topic, ns, data in one.messages(info_digest.TOPICS, ordered=False,
                                        on_damage=lambda *where: damaged.append(where)):
        digest.add(topic.topic, topic.schema, topic.encoding, ns, data)
    return digest


# A file of a split set: NAME_000.mcap, NAME_001.mcap, ...
_SPLIT_NAME = re.compile(r"^(.*)_(\d{3,})(\.mcap)$", re.IGNORECASE)


def _holes(parts, removed):
    """The files missing from a split set (by their numbers), the gaps they
    leave between the files present, and the files the recorder's ring
    removed (as its /log says)."""
    numbered = [_SPLIT_NAME.match(os.path.basename(part.path)) for part in parts]
    stems = set((m.group(1), m.group(3)) for m in numbered if m is not None)
    if len(parts) < 2 or None in numbered or len(stems) != 1:
        return {"missing_files": [], "gaps": [], "removed_files": []}
    stem, ext = stems.pop()
    name = lambda index: "%s_%03d%s" % (stem, index, ext)  # noqa: E731
    indexes = [int(m.group(2)) for m in numbered]
    present = set(indexes)
    missing = [name(i) for i in range(max(indexes)) if i not in present]
    gaps = []
    for (a, i), (b, j) in zip(zip(parts, indexes), zip(parts[1:], indexes[1:])):
        if j > i + 1 and a.last_ns is not None and b.first_ns is not None:
            gaps.append({"after": os.path.basename(a.path), "before": os.path.basename(b.path),
                         "start": _time(a.last_ns), "end": _time(b.first_ns),
                         "seconds": max(0, b.first_ns - a.last_ns) / 1e9,
                         "missing_files": [name(k) for k in range(i + 1, j) if k not in present]})
    ours = [n for n in _once(removed) if _SPLIT_NAME.match(n) and
            _SPLIT_NAME.match(n).group(1) == stem and n not in [os.path.basename(p.path) for p in parts]]
    return {"missing_files": missing, "gaps": gaps, "removed_files": ours}


def _once(items):
    kept = []
    for item in items:
        if item not in kept:
            kept.append(item)
    return kept


def _time(ns):
    return None if ns is None else {"ns": ns, "utc": iso_text(ns)}


def _event(ns, first, text):
    return {"ns": ns, "utc": iso_text(ns), "offset_seconds": (ns - first) / 1e9 if first is not None else None,
            "text": text}
