"""kx export: a recording's frames as geotagged JPEG files, with a CSV
index, and its track as GeoJSON or GPX.

Each frame's position is interpolated at its exposure time between the two
fixes around it (libs.kx_geotag); a frame more than a 1 s gap away from
fixes on either side gets none.

The exposure is taken on the recording's clock (the monotonic clock) and
mapped to the receiver's UTC from the fixes' arrivals (their log times), so
that the box's wall clock plays no part; a recording that does not log its
fixes at their arrival is placed by the wall clock as it was, and says so.

The recording is read as `kx info` and `kx replay` read it (one file, or a
split set as one), through the recorder's own reader: chunks of bounded
size, a damaged chunk or a cut tail skipped with one line. The fixes are
read first, then the frames chunk by chunk, each written as it comes, so
memory does not grow with the recording.
"""
import errno
import os
import re
import sys

from libs.kx_cli import output_files
from libs.kx_cli.errors import BAD_INPUT, PROBLEM, CommandError, describe_os_error

CAMERA_TOPICS = "/camera/"
FRAME_INFO_TOPICS = "/frame_info/"
FIX_TOPIC = "/gnss/fix"
NAV_PVT_TOPIC = "/gnss/nav_pvt"
IMAGE_SCHEMA = "foxglove.CompressedImage"
INDEX_NAME = "index.csv"
# What an export writes into its folder: CAMERA_NNNNNN.jpg and index.csv.
_FRAME_NAME = re.compile(r"^.+_[0-9]{6,}\.jpg$")
# Characters kept as they are in a file name made of a camera's name; "/" becomes "+".
_PLAIN = re.compile(r"[A-Za-z0-9_.-]")


def add_parsers(commands):
    export = commands.add_parser(
        "export", help="a recording's frames as geotagged JPEG files with a CSV index, and its track",
        description="Writes every recorded frame to DIR as a JPEG file with EXIF GPS tags (latitude, longitude, "
                    "altitude, speed, track, time, horizontal accuracy) of the position at its exposure time, "
                    "interpolated between the fixes around it; a frame with no fix within 1 s on either side "
                    "is written without. DIR/index.csv lists camera, frame ID, exposure time (UTC), position, "
                    "speed, heading, accuracy and the gaps to the nearest fixes.")
    export.add_argument("recording", metavar="RECORDING", nargs="+",
                        help="the recording (.mcap): a file, the folder of a split set, or its files in order")
    export.add_argument("--frames", metavar="DIR", required=True,
                        help="the folder for the images and index.csv (made if missing); one that holds an "
                             "earlier export is refused, unless --force is given: then that export's files go "
                             "first")
    export.add_argument("--track", metavar="FILE",
                        help="also write the fixes as a track: GPX for a name ending in .gpx, else GeoJSON")
    export.add_argument("--force", action="store_true",
                        help="replace the files of an earlier export in DIR and an existing --track FILE "
                             "(without --force, they are refused with status 2)")
    export.set_defaults(run=export_command)


def decode(schema_name, message_encoding, data):
    """A recorded message as a dict, a frame's "data" as the JPEG's bytes;
    ValueError for one that cannot be read. Protobuf and the JSON of
    earlier recordings alike (the recorder's own reading)."""
    from libs.kx_record import messages

    message = messages.decode(schema_name, message_encoding, data)
    if schema_name == IMAGE_SCHEMA:
        message["data"] = bytes(message["data"])
    return message


def _stamp_seconds(stamp):
    """POSIX seconds of a {"sec", "nsec"} time, None when absent, zero, odd or past year 9999."""
    from libs.kx_geotag.fixes import LAST_UTC

    try:
        ns = int(stamp["sec"]) * 1000000000 + int(stamp["nsec"])
    except (TypeError, KeyError, ValueError, OverflowError):
        return None
    return ns / 1e9 if 0 < ns <= LAST_UTC * 1e9 else None


def file_name(camera, number):
    """The image's name: the camera's name with "/" as "+" and any other
    character outside [A-Za-z0-9_.-] as %XX, so that no two cameras share
    a name ("basler/x_y" and "basler_x/y" stay apart)."""
    text = "".join(c if _PLAIN.match(c) else "+" if c == "/" else
                   "".join("%%%02X" % b for b in c.encode("utf-8")) for c in camera)
    if text.startswith("."):
        text = "%2E" + text[1:]  # never a hidden file
    return "%s_%06d.jpg" % (text, number)


def _dangling(path):
    return os.path.islink(path) and not os.path.exists(path)


def _check_outputs(args):
    """Every output that can never be written is refused before any work; the
    files of an earlier export in the folder, which only --force replaces."""
    frames = args.frames
    replaced = []
    if frames == "":
        raise CommandError("--frames is empty: give a folder", BAD_INPUT)
    if _dangling(frames):
        raise CommandError("--frames %r is a symbolic link to %r, which does not exist" % (
            frames, os.readlink(frames)), BAD_INPUT)
    if os.path.exists(frames) and not os.path.isdir(frames):
        raise CommandError("--frames %r is not a folder" % frames, BAD_INPUT)
    if not os.path.isdir(os.path.dirname(os.path.abspath(frames))):
        raise CommandError("the folder of --frames %r does not exist" % frames, BAD_INPUT)
    if os.path.isdir(frames):
        try:
            earlier = [name for name in os.listdir(frames) if name == INDEX_NAME or _FRAME_NAME.match(name)]
        except OSError as error:
            raise CommandError("--frames %r cannot be read: %s" % (frames, describe_os_error(error)), BAD_INPUT)
        if earlier and args.force:
            replaced = [os.path.join(frames, name) for name in sorted(earlier)]
        elif earlier:
            first = os.path.join(frames, sorted(earlier)[0])
            what = "exists already" if os.path.exists(first) else "is a link to nothing"
            raise CommandError("%r %s; give --force to replace it: --frames %r holds an earlier export (%d "
                               "files), of which nothing is replaced without it" % (first, what, frames,
                                                                                  len(earlier)), BAD_INPUT)
        if not os.access(frames, os.W_OK | os.X_OK):
            raise CommandError("--frames %r is not writable" % frames, BAD_INPUT)
    track = args.track
    if track is not None:
        if track == "" or track.endswith(os.sep) or os.path.isdir(track):
            raise CommandError("--track %r is a folder: give the name of a file to write" % track, BAD_INPUT)
        output_files.refuse_replacing([track], args.force)
        if not os.path.isdir(os.path.dirname(os.path.abspath(track))):
            raise CommandError("the folder of --track %r does not exist" % track, BAD_INPUT)
        if os.path.exists(track) and not os.access(track, os.W_OK):
            raise CommandError("--track %r is not writable" % track, BAD_INPUT)
    return replaced


def open_recording(inputs):
    """The recording, as `kx info` opens it: bad input (2) for what is no
    recording, 1 for a hostile file."""
    from libs.kx_record.reading import HostileRecording, NoRecording, NotARecording, Recording

    try:
        return Recording(inputs)
    except (NoRecording, NotARecording) as error:
        raise CommandError(str(error), BAD_INPUT)
    except HostileRecording as error:
        raise CommandError(str(error), PROBLEM)


class _Reading(object):
    """What reading a recording met that the operator must hear: files cut
    short, damaged or hostile chunks; each said once, in one line."""

    def __init__(self, recording, warn):
        self.recording = recording
        self.warn = warn
        self.problems = 0
        self.undecodable = 0
        self._chunks = set()
        if recording.left_out:
            warn(recording.left_out_text())
        for part in recording.parts:
            if part.skipped_chunks:
                self.problems += 1
                warn("%s: skipped %d damaged chunks (%d messages)" % (part.path, part.skipped_chunks,
                                                                      part.skipped_messages))
            if not part.complete:
                self.problems += 1
                warn("%s: incomplete (%s): read up to byte %d; the %d bytes after it are lost" % (
                    part.path, part.damage, part.recovered_bytes, part.size - part.recovered_bytes))

    def damaged(self, path, offset, reason, held):
        if (path, offset) in self._chunks:
            return
        self._chunks.add((path, offset))
        self.problems += 1
        self.warn("%s: the chunk at byte %d is damaged (%s): its %d messages are skipped" % (
            path, offset, reason, held))

    def messages(self, topics, ordered=True, undecodable=False):
        """(Topic, log time, decoded message) of the topics' readable messages;
        undecodable=True: the others too, with None for the message."""
        from libs.kx_record.reading import decode as decode_message

        for topic, ns, data in self.recording.messages(topics, on_damage=self.damaged, ordered=ordered,
                                                       refuse_hostile=False):
            try:
                message = decode_message(topic, data)
            except (ValueError, UnicodeDecodeError):
                if not undecodable:
                    self.undecodable += 1
                    continue
                message = None
            yield topic, ns, message


def _fix_of(topic, message):
    """The Fix of a recorded message, None without a usable time and position."""
    from libs.kx_geotag import Fix, fix_from_fields, usable_fix, utc_from_fields

    if topic == NAV_PVT_TOPIC:
        return fix_from_fields(utc_from_fields(message), message)
    covariance = message.get("position_covariance") or [None]
    h_acc = None
    if isinstance(covariance, list) and isinstance(covariance[0], (int, float)) and covariance[0] > 0:
        try:
            h_acc = covariance[0] ** 0.5
        except OverflowError:
            h_acc = None
    return usable_fix(Fix(_stamp_seconds(message.get("timestamp")), message.get("latitude"),
                          message.get("longitude"), message.get("altitude"), None, None, h_acc))


def _no_fix(topic, message):
    """A NAV-PVT that the receiver itself says holds no fix: not counted as unusable."""
    if topic != NAV_PVT_TOPIC:
        return False
    return message.get("gnssFixOk") == 0 or message.get("fixType") not in (None, 1, 2, 3, 4)


def read_fixes(reading, arrivals=None):
    """(fixes sorted by time, each time once; how many fixes were unusable):
    the NAV-PVT where the recording has them, else /gnss/fix. `arrivals`, a
    GnssClock, takes in each fix's UTC and log time."""
    by_topic = {NAV_PVT_TOPIC: [], FIX_TOPIC: []}
    logged = {NAV_PVT_TOPIC: [], FIX_TOPIC: []}
    unusable = {NAV_PVT_TOPIC: 0, FIX_TOPIC: 0}
    for topic, ns, message in reading.messages([NAV_PVT_TOPIC, FIX_TOPIC], ordered=False, undecodable=True):
        # A fix that cannot be decoded is one without a usable position, as kx info counts it.
        fix = _fix_of(topic.topic, message) if isinstance(message, dict) else None
        if fix is not None:
            by_topic[topic.topic].append(fix)
            logged[topic.topic].append((fix.utc, ns / 1e9))
        elif not (isinstance(message, dict) and _no_fix(topic.topic, message)):
            unusable[topic.topic] += 1
    chosen = NAV_PVT_TOPIC if by_topic[NAV_PVT_TOPIC] or unusable[NAV_PVT_TOPIC] else FIX_TOPIC
    if arrivals is not None:
        for utc, arrival in logged[chosen]:
            arrivals.add(utc, arrival)
    fixes = sorted(by_topic[chosen], key=lambda fix: fix.utc)
    return [fix for i, fix in enumerate(fixes) if i == 0 or fix.utc != fixes[i - 1].utc], unusable[chosen]


def _frame_id(message, info):
    for value in (message.get("frame_number"), info and info.get("frame_id")):
        if isinstance(value, int) and not isinstance(value, bool):
            return value
    return None


def frames(reading):
    """(camera, frame ID or None, exposure time UTC, JPEG bytes, log time ns)
    of every frame, in log-time order; a frame's kx.FrameInfo (same camera,
    same log time) gives its frame ID."""
    topics = [t.topic for t in reading.recording.channels()
              if t.topic.startswith(CAMERA_TOPICS) or t.topic.startswith(FRAME_INFO_TOPICS)]
    infos, held, at = {}, [], None
    for topic, log_time, message in reading.messages(topics):
        if log_time != at:
            # A frame and its info share a log time: both are in once the time moves on.
            for camera, image, utc, ns in held:
                yield camera, _frame_id(image, infos.get(camera)), utc, image["data"], ns
            infos, held, at = {}, [], log_time
        name = topic.topic
        if name.startswith(FRAME_INFO_TOPICS):
            infos[name[len(FRAME_INFO_TOPICS):]] = message
        elif topic.schema == IMAGE_SCHEMA:
            # The exposure time where the recording has it, else the time of arrival.
            utc = _stamp_seconds(message.get("timestamp")) or log_time / 1e9
            held.append((name[len(CAMERA_TOPICS):], message, utc, log_time))
    for camera, image, utc, ns in held:
        yield camera, _frame_id(image, infos.get(camera)), utc, image["data"], ns


def gnss_clock_of(recording):
    """A GnssClock to take in the fixes' arrivals when the recording logs
    each fix at its arrival on the clock its frames' exposures are on (its
    kx.clock metadata says so), else None: an earlier recording, whose frames
    are placed by the wall clock as it was."""
    from libs.kx_geotag.gnss_clock import GnssClock
    from libs.kx_record.provenance import CLOCK

    for part in recording.parts:
        for name, values in part.metadata:
            if name == CLOCK and values.get("fix_log_time") == "arrival":
                try:
                    return GnssClock(float(values["fix_delay_s"]))
                except (KeyError, ValueError):
                    return GnssClock()
    return None


def _on_gnss_time(clock, utc):
    """A frame's time (on the recording's clock) as the receiver's UTC, where the mapping has fixes."""
    if clock is None or not clock.ready:
        return utc
    return clock.utc_at(utc)


OLD_CLOCK_LINE = ("GNSS: this recording does not say when its fixes arrived: frames are placed by the host's "
                  "wall clock as it was when recorded, and are off by its error from GNSS time")


def read_recording(path):
    """(fixes sorted by time, frames, unreadable messages) of a recording
    (a path, or a list of the paths of a split set); each frame as frames()
    gives it, its time the receiver's UTC where the recording maps it."""
    reading = _Reading(open_recording([path] if isinstance(path, str) else list(path)), lambda text: None)
    clock = gnss_clock_of(reading.recording)
    fixes, _ = read_fixes(reading, clock)
    found = [(camera, frame_id, _on_gnss_time(clock, utc), jpeg, ns)
             for camera, frame_id, utc, jpeg, ns in frames(reading)]
    return fixes, found, reading.undecodable


def _write_new(path, data):
    """Writes a file that must not exist yet: never over another's."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.remove(path)
        raise
    os.close(fd)


def _warn(text):
    sys.stdout.flush()
    sys.stderr.write("kx export: %s\n" % " ".join(text.split()))
    sys.stderr.flush()


def export_command(args):
    from libs.kx_geotag import gaps, index_row, interpolate, with_gps_exif, write_index, write_track

    earlier = _check_outputs(args)
    output_files.refuse_replacing([args.track], args.force)
    recording = open_recording(args.recording)
    reading = _Reading(recording, _warn)
    clock = gnss_clock_of(recording)
    fixes, unusable = read_fixes(reading, clock)
    if clock is None and fixes:
        _warn(OLD_CLOCK_LINE)
    for path in earlier:  # only with --force: that export is replaced as a whole
        os.remove(path)
    times = [fix.utc for fix in fixes]
    try:
        if not os.path.isdir(args.frames):
            os.mkdir(args.frames)
    except OSError as error:
        raise CommandError("--frames %r cannot be made: %s" % (args.frames, describe_os_error(error)), PROBLEM)
    rows, placed, counts = [], 0, {}
    span = [float("inf"), float("-inf")]  # the frames' first and last time
    for camera, frame_id, utc, jpeg, _ in frames(reading):
        # The exposure on the recording's clock, as the receiver's UTC.
        utc = _on_gnss_time(clock, utc)
        span = [min(span[0], utc), max(span[1], utc)]
        # Numbered over the whole set, in the order the frames were recorded.
        counts[camera] = counts.get(camera, 0) + 1
        name = file_name(camera, counts[camera])
        position = interpolate(fixes, utc, times=times)
        if position is not None:
            try:
                jpeg = with_gps_exif(jpeg, position)
                placed += 1
            except ValueError:
                position = None  # not a JPEG: written as it was recorded, without a position
        try:
            _write_new(os.path.join(args.frames, name), jpeg)
        except OSError as error:
            if error.errno == errno.EEXIST:
                raise CommandError("%r appeared while exporting: not replaced" % os.path.join(args.frames, name),
                                   PROBLEM)
            raise
        rows.append(index_row(camera, frame_id, utc, position, gaps(fixes, utc, times), name))
    write_index(os.path.join(args.frames, INDEX_NAME), rows)
    if args.track:
        label = os.path.basename(os.path.normpath(recording.paths[0]))
        write_track(args.track, fixes, name=os.path.splitext(label)[0])
    line = "exported %d frames to %s (%d with a position, %d without) from %d fixes" % (
        len(rows), args.frames, placed, len(rows) - placed, len(fixes))
    if args.track:
        line += "; track in %s" % args.track
    if reading.undecodable:
        line += "; %d unreadable messages skipped" % reading.undecodable
    print(line)
    if unusable:
        print("GNSS: %d fixes without a usable position or time left out (missing, not a number, or out of range)"
              % unusable)
    if fixes and rows and not placed and not (span[0] <= fixes[-1].utc and fixes[0].utc <= span[1]):
        print(_no_overlap_line(span, fixes))
    return PROBLEM if reading.problems else 0


def _no_overlap_line(frame_span, fixes):
    """Why no frame got a position, when the frames and the fixes never meet
    (the cameras on one clock, the receiver on another)."""
    from libs.kx_record.reading import utc_text

    def span(first, last):
        try:
            return "%s to %s UTC" % (utc_text(int(first * 1e9)), utc_text(int(last * 1e9)))
        except (ValueError, OverflowError, OSError):
            return "%.3f to %.3f s" % (first, last)

    return "no frame lies within the fixes: the frames run %s, the fixes %s (were the cameras and the " \
           "receiver on different clocks?)" % (span(*frame_span), span(fixes[0].utc, fixes[-1].utc))
