"""The fleet's catalogue: one small JSON entry beside each uploaded file
(<file>.cat.json), read from the file's summary and its kx.info record by
the recorder's own reader, and the checks an entry read back from the
store must pass before `kx fleet find` believes it.

An entry: {"box", "recording", "file", "bytes", "sha256", "start_ns",
"end_ns", "track": {"fixes", "box": {"south","north","west","east"} or
null}, "marks": [[ns, text], ...], "channels": [[topic, messages], ...]}.
"""
import json
import math
import os
import re

from libs.kx_fleet.keys import BadKey, check_name

SUFFIX = ".cat.json"
# Every recording's entries together, for kx fleet find: one read a recording.
INDEX = "catalogue.json"
MAX_ENTRY_BYTES = 256 * 1024
MAX_INDEX_BYTES = 64 * 1024 * 1024
EARTH_RADIUS_M = 6371008.8
_SHA = re.compile(r"^[0-9a-f]{64}$")
_SPLIT = re.compile(r"^(.+)_[0-9]{3,}\.mcap$")


class NotClosed(ValueError):
    """A file without its summary: open, or cut by a power loss."""


class BadEntry(ValueError):
    """A catalogue entry that fails its checks."""


def recording_name(file_name):
    """NAME of NAME_000.mcap; the file's own stem for a file alone."""
    match = _SPLIT.match(file_name)
    return match.group(1) if match else os.path.splitext(file_name)[0]


def describe_file(path, box_id):
    """The entry of a closed file (without sha256 and bytes, added at upload)."""
    from libs.kx_record import reading

    try:
        part = reading.contents(path)
    except (reading.NotARecording, reading.HostileRecording) as error:
        raise NotClosed("%s: %s" % (path, error))
    if not part.complete:
        raise NotClosed("%s has no summary yet" % path)
    recording = reading.Recording.__new__(reading.Recording)
    name = os.path.basename(path)
    recording.label, recording.paths, recording.parts, recording.left_out = path, [path], [part], []
    recording._topics = {}
    info = reading.describe(recording)
    track = info["track"]
    return {
        "box": box_id, "recording": recording_name(name), "file": name,
        "start_ns": recording.first_ns or 0, "end_ns": recording.last_ns or 0,
        "track": {"fixes": track["fixes"], "box": track["box"]},
        "marks": [[m["ns"], m["text"]] for m in info["marks"]],
        "channels": [[c["topic"], c["messages"]] for c in info["channels"]],
    }


def _int(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise BadEntry("%s is not a count" % what)
    return value


def _degrees(value, limit, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
            or abs(value) > limit:
        raise BadEntry("%s is not a coordinate" % what)
    return float(value)


def check_entry(data, key):
    """The entry that `data` (bytes read from the store at `key`) holds,
    checked field by field and against the key it sits at; BadEntry
    otherwise. Only what is checked is kept."""
    if len(data) > MAX_ENTRY_BYTES:
        raise BadEntry("%s: larger than %d bytes" % (key, MAX_ENTRY_BYTES))
    try:
        raw = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise BadEntry("%s: not JSON" % key)
    if not isinstance(raw, dict):
        raise BadEntry("%s: not an object" % key)
    try:
        box, recording, name = (check_name(raw.get(k)) for k in ("box", "recording", "file"))
    except BadKey as error:
        raise BadEntry("%s: bad name (%s)" % (key, error))
    if key != "boxes/%s/%s/%s%s" % (box, recording, name, SUFFIX) or not name.endswith(".mcap"):
        raise BadEntry("%s: names a file elsewhere (%s/%s/%s)" % (key, box, recording, name))
    sha = raw.get("sha256")
    if not isinstance(sha, str) or not _SHA.match(sha):
        raise BadEntry("%s: no SHA-256" % key)
    entry = {"box": box, "recording": recording, "file": name, "sha256": sha,
             "bytes": _int(raw.get("bytes"), "bytes"),
             "start_ns": _int(raw.get("start_ns"), "start_ns"), "end_ns": _int(raw.get("end_ns"), "end_ns")}
    if entry["end_ns"] < entry["start_ns"]:
        raise BadEntry("%s: ends before it starts" % key)
    track = raw.get("track")
    if not isinstance(track, dict):
        raise BadEntry("%s: no track" % key)
    bounds = track.get("box")
    if bounds is not None:
        if not isinstance(bounds, dict):
            raise BadEntry("%s: bad track box" % key)
        bounds = dict((side, _degrees(bounds.get(side), limit, side)) for side, limit in (
            ("south", 90.0), ("north", 90.0), ("west", 180.0), ("east", 180.0)))
        if bounds["south"] > bounds["north"] or bounds["west"] > bounds["east"]:
            raise BadEntry("%s: track box inside out" % key)
    entry["track"] = {"fixes": _int(track.get("fixes"), "fixes"), "box": bounds}
    marks, channels = raw.get("marks"), raw.get("channels")
    if not isinstance(marks, list) or not isinstance(channels, list):
        raise BadEntry("%s: no marks or channels" % key)
    try:
        entry["marks"] = [[_int(ns, "mark"), text] for ns, text in marks if isinstance(text, str)]
        entry["channels"] = [[topic, _int(n, "messages")] for topic, n in channels if isinstance(topic, str)]
    except (TypeError, ValueError) as error:
        raise BadEntry("%s: bad marks or channels (%s)" % (key, error))
    if len(entry["marks"]) != len(marks) or len(entry["channels"]) != len(channels):
        raise BadEntry("%s: bad marks or channels" % key)
    return entry


def distance_to_box_m(lat, lon, bounds):
    """Metres from (lat, lon) to the nearest point of the box (0 inside)."""
    near_lat = min(max(lat, bounds["south"]), bounds["north"])
    near_lon = min(max(lon, bounds["west"]), bounds["east"])
    p1, p2 = math.radians(lat), math.radians(near_lat)
    dp, dl = p2 - p1, math.radians(near_lon - lon)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * EARTH_RADIUS_M * math.asin(min(1.0, math.sqrt(a)))


def matches(entry, near=None, radius_m=None, from_ns=None, to_ns=None, box=None):
    if box is not None and entry["box"] != box:
        return False
    if from_ns is not None and entry["end_ns"] < from_ns:
        return False
    if to_ns is not None and entry["start_ns"] > to_ns:
        return False
    if near is not None:
        bounds = entry["track"]["box"]
        if bounds is None or distance_to_box_m(near[0], near[1], bounds) > radius_m:
            return False
    return True


def index_key(box, recording):
    return "boxes/%s/%s/%s" % (check_name(box), check_name(recording), INDEX)


def read_index(store, box, recording, on_refused):
    """The checked entries of one recording's index ({file: entry}); an
    entry that fails its checks is told to on_refused and left out."""
    key = index_key(box, recording)
    data = store.get_bytes(key, MAX_INDEX_BYTES)
    try:
        raw = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        on_refused(key, "not JSON")
        return {}
    if not isinstance(raw, dict) or not isinstance(raw.get("files"), list):
        on_refused(key, "not a catalogue index")
        return {}
    entries = {}
    for item in raw["files"]:
        name = item.get("file") if isinstance(item, dict) else None
        where = "boxes/%s/%s/%s%s" % (box, recording, name if isinstance(name, str) else "?", SUFFIX)
        try:
            entry = check_entry(json.dumps(item).encode("utf-8"), where)
        except BadEntry as error:
            on_refused(where, str(error))
            continue
        entries[entry["file"]] = entry
    return entries


def find(store, near=None, radius_m=None, from_ns=None, to_ns=None, box=None, on_refused=None, workers=8):
    """The checked entries of every recording's index under boxes/ (or
    boxes/<box>/) that match, by box, recording and file. on_refused(key,
    why) hears of what fails a check."""
    from concurrent.futures import ThreadPoolExecutor

    from libs.kx_fleet.store import NotFound

    refused = on_refused or (lambda key, why: None)
    boxes = [check_name(box)] if box is not None else store.list_folders("boxes", on_bad=refused)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        recordings = [(b, r) for b, names in zip(boxes, pool.map(
            lambda b: store.list_folders("boxes/" + b, on_bad=refused), boxes)) for r in names]

        def read(where):
            try:
                return list(read_index(store, where[0], where[1], refused).values())
            except NotFound:
                return []
            except Exception as error:  # a store error for one recording: the others still answer
                refused(index_key(*where), str(error))
                return []

        entries = [e for found in pool.map(read, recordings) for e in found]
    found = [e for e in entries if matches(e, near, radius_m, from_ns, to_ns, box)]
    return sorted(found, key=lambda e: (e["box"], e["recording"], e["file"]))


class FetchError(ValueError):
    """A fetched file that is not what its entry says."""


def fetch(store, entry, folder):
    """The entry's file into folder/<box>/<recording>/<file>, checked
    against the entry's SHA-256 before it takes its name; its path. A file
    there already with that SHA-256 is kept as it is."""
    import hashlib

    from libs.kx_fleet.upload import SHA_KEY, file_key

    key = file_key(entry["box"], entry["recording"], entry["file"])
    target_dir = os.path.join(folder, entry["box"], entry["recording"])
    target = os.path.join(target_dir, entry["file"])
    os.makedirs(target_dir, exist_ok=True)
    if os.path.isfile(target):
        from libs.kx_fleet.upload import sha256_of

        if sha256_of(target) == entry["sha256"]:
            return target
    size, metadata = store.head(key)
    if metadata.get(SHA_KEY) != entry["sha256"] or size != entry["bytes"]:
        raise FetchError("%s: the store's object is not the one its catalogue entry names" % key)
    temp = target + ".part"
    digest = hashlib.sha256()
    body = store.open_range(key, 0)
    try:
        with open(temp, "wb") as out:
            for chunk in iter(lambda: body.read(1024 * 1024), b""):
                digest.update(chunk)
                out.write(chunk)
            out.flush()
            os.fsync(out.fileno())
    except BaseException:
        _remove(temp)
        raise
    finally:
        body.close()
    if digest.hexdigest() != entry["sha256"]:
        _remove(temp)
        raise FetchError("%s: its SHA-256 is not the catalogue's: not kept" % key)
    os.replace(temp, target)
    return target


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass
