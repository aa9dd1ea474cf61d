"""kx export: a recording's frames as geotagged JPEG files, with a CSV
index, and its track as GeoJSON or GPX.

Each frame's position is interpolated at its exposure time between the two
fixes around it (libs.kx_geotag); a frame more than a 1 s gap away from
fixes on either side gets none.
"""
import os

from libs.kx_cli.errors import BAD_INPUT, PROBLEM, CommandError

CAMERA_TOPICS = "/camera/"
FRAME_INFO_TOPICS = "/frame_info/"
FIX_TOPIC = "/gnss/fix"
NAV_PVT_TOPIC = "/gnss/nav_pvt"
IMAGE_SCHEMA = "foxglove.CompressedImage"
INDEX_NAME = "index.csv"


def add_parser(commands):
    export = commands.add_parser(
        "export", help="a recording's frames as geotagged JPEG files with a CSV index, and its track",
        description="Writes every recorded frame to DIR as a JPEG file with EXIF GPS tags (latitude, longitude, "
                    "altitude, speed, track, time, horizontal accuracy) of the position at its exposure time, "
                    "interpolated between the fixes around it; a frame with no fix within 1 s on either side "
                    "is written without. DIR/index.csv lists camera, frame ID, exposure time (UTC), position, "
                    "speed, heading, accuracy and the gaps to the nearest fixes.")
    export.add_argument("recording", metavar="RECORDING", help="the recording (.mcap)")
    export.add_argument("--frames", metavar="DIR", required=True,
                        help="the folder for the images and index.csv (made if missing; files of the same "
                             "name are replaced)")
    export.add_argument("--track", metavar="FILE",
                        help="also write the fixes as a track: GPX for a name ending in .gpx, else GeoJSON")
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
    """POSIX seconds of a {"sec", "nsec"} time, None when absent, zero or odd."""
    try:
        ns = int(stamp["sec"]) * 1000000000 + int(stamp["nsec"])
    except (TypeError, KeyError, ValueError):
        return None
    return ns / 1e9 if ns > 0 else None


def _check_paths(args):
    if not os.path.isfile(args.recording):
        what = "does not exist" if not os.path.exists(args.recording) else "is not a file"
        raise CommandError("recording %r %s" % (args.recording, what), BAD_INPUT)
    if os.path.exists(args.frames) and not os.path.isdir(args.frames):
        raise CommandError("--frames %r is not a folder" % args.frames, BAD_INPUT)
    for path, what in ((args.frames, "--frames"), (args.track, "--track")):
        if path is not None and not os.path.isdir(os.path.dirname(os.path.abspath(path))):
            raise CommandError("the folder of %s %r does not exist" % (what, path), BAD_INPUT)


def _messages(path, skipped):
    """(topic, schema name, decoded message, log time ns) of every message
    that can be read, in log-time order; `skipped` counts the others."""
    from mcap.exceptions import McapError
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        try:
            for schema, channel, message in make_reader(f).iter_messages():
                name = schema.name if schema is not None else ""
                try:
                    decoded = decode(name, channel.message_encoding, message.data)
                except (ValueError, UnicodeDecodeError):
                    skipped[0] += 1
                    continue
                yield channel.topic, name, decoded, message.log_time
        except McapError as error:
            raise CommandError("recording %r cannot be read: %s" % (path, error), PROBLEM)


def _fix_of(topic, message):
    from libs.kx_geotag import Fix, fix_from_fields, utc_from_fields

    if topic == NAV_PVT_TOPIC:
        return fix_from_fields(utc_from_fields(message), message)
    utc = _stamp_seconds(message.get("timestamp"))
    lat, lon = message.get("latitude"), message.get("longitude")
    if utc is None or not all(isinstance(v, (int, float)) and v == v for v in (lat, lon)):
        return None
    altitude = message.get("altitude")
    covariance = message.get("position_covariance") or [None]
    h_acc = covariance[0] ** 0.5 if isinstance(covariance[0], (int, float)) and covariance[0] > 0 else None
    return Fix(utc, float(lat), float(lon), altitude if isinstance(altitude, (int, float)) else None, None, None,
               h_acc)


def _frame_id(message, info):
    for value in (message.get("frame_number"), info and info.get("frame_id")):
        if isinstance(value, int) and not isinstance(value, bool):
            return value
    return None


def read_recording(path):
    """(fixes sorted by time, frames, skipped): each frame (camera, frame ID
    or None, exposure time UTC, JPEG bytes, log time ns)."""
    skipped = [0]
    by_topic = {NAV_PVT_TOPIC: [], FIX_TOPIC: []}
    infos = {}
    frames = []
    for topic, schema, message, log_time in _messages(path, skipped):
        if topic in by_topic:
            fix = _fix_of(topic, message)
            if fix is not None:
                by_topic[topic].append(fix)
        elif topic.startswith(FRAME_INFO_TOPICS):
            infos[(topic[len(FRAME_INFO_TOPICS):], log_time)] = message
        elif topic.startswith(CAMERA_TOPICS) and schema == IMAGE_SCHEMA:
            camera = topic[len(CAMERA_TOPICS):]
            # The exposure time where the recording has it, else the time of arrival.
            utc = _stamp_seconds(message.get("timestamp")) or log_time / 1e9
            frames.append((camera, message, utc, log_time))
    fixes = sorted(by_topic[NAV_PVT_TOPIC] or by_topic[FIX_TOPIC], key=lambda fix: fix.utc)
    unique = [fix for i, fix in enumerate(fixes) if i == 0 or fix.utc != fixes[i - 1].utc]
    frames = [(camera, _frame_id(message, infos.get((camera, log_time))), utc, message["data"], log_time)
              for camera, message, utc, log_time in frames]
    return unique, frames, skipped[0]


def export_command(args):
    from libs.kx_geotag import (gaps, index_row, interpolate, with_gps_exif, write_atomically, write_index,
                                write_track)

    _check_paths(args)
    fixes, frames, skipped = read_recording(args.recording)
    times = [fix.utc for fix in fixes]
    if not os.path.isdir(args.frames):
        os.mkdir(args.frames)
    rows, placed, counts = [], 0, {}
    index = os.path.join(args.frames, INDEX_NAME)
    for camera, frame_id, utc, jpeg, _ in frames:
        counts[camera] = counts.get(camera, 0) + 1
        name = "%s_%06d.jpg" % (camera.replace("/", "_"), counts[camera])
        position = interpolate(fixes, utc, times=times)
        if position is not None:
            try:
                jpeg = with_gps_exif(jpeg, position)
                placed += 1
            except ValueError:
                position = None  # not a JPEG: written as it was recorded, without a position
        write_atomically(os.path.join(args.frames, name), jpeg)
        rows.append(index_row(camera, frame_id, utc, position, gaps(fixes, utc, times), name))
    write_index(index, rows)
    if args.track:
        write_track(args.track, fixes, name=os.path.splitext(os.path.basename(args.recording))[0])
    line = "exported %d frames to %s (%d with a position, %d without) from %d fixes" % (
        len(frames), args.frames, placed, len(frames) - placed, len(fixes))
    if args.track:
        line += "; track in %s" % args.track
    if skipped:
        line += "; %d unreadable messages skipped" % skipped
    print(line)
    if fixes and frames and not placed and not any(fixes[0].utc <= frame[2] <= fixes[-1].utc for frame in frames):
        print(_no_overlap_line(frames, fixes))
    return 0


def _no_overlap_line(frames, fixes):
    """Why no frame got a position, when the frames and the fixes never meet
    (the cameras on one clock, the receiver on another)."""
    from libs.kx_record.reading import utc_text

    def span(first, last):
        try:
            return "%s to %s UTC" % (utc_text(int(first * 1e9)), utc_text(int(last * 1e9)))
        except (ValueError, OverflowError, OSError):
            return "%.3f to %.3f s" % (first, last)

    return "no frame lies within the fixes: the frames run %s, the fixes %s (were the cameras and the " \
           "receiver on different clocks?)" % (span(min(frame[2] for frame in frames),
                                                    max(frame[2] for frame in frames)),
                                               span(fixes[0].utc, fixes[-1].utc))
