"""What an export writes beside the images: a CSV index of the frames and
the track as GeoJSON or GPX. Each file is written whole to a temporary
name and then renamed over the target, so a failed write leaves what was
there before."""
import csv
import datetime
import io
import json
import os
import stat
import tempfile
from xml.sax.saxutils import escape, quoteattr

INDEX_COLUMNS = ("camera", "frame_id", "exposure_time_utc", "lat", "lon", "hmsl_m", "speed_m_s", "heading_deg",
                 "h_acc_m", "gap_before_s", "gap_after_s", "file")


def utc_text(utc):
    """ISO 8601 in UTC with microseconds and a Z (the time that lat and lon
    are for, not a millisecond before it), or "" for None and for what is no
    time of a calendar (not a number, past year 9999)."""
    if utc is None:
        return ""
    try:
        moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=utc)
    except (OverflowError, ValueError, TypeError):
        return ""
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_atomically(path, data):
    """Writes bytes to `path` through a temporary file in the same folder.
    The file gets the mode of the one it replaces, or a new file's mode
    under the umask (0644 under umask 022), as open() would give it."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        try:
            mode = stat.S_IMODE(os.stat(path).st_mode)
        except OSError:
            mode = 0o666 & ~_umask()
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


def _cell(value, digits):
    return "" if value is None else ("%.*f" % (digits, value))


def index_row(camera, frame_id, utc, position, gaps, file=""):
    """One CSV row: `position` (a Position or None) at exposure time `utc`;
    `gaps` (seconds since the fix before, to the fix after) are given even
    where there is no position; `file`, the image's name."""
    p = position
    return [camera, "" if frame_id is None else frame_id, utc_text(utc),
            _cell(p and p.lat, 8), _cell(p and p.lon, 8), _cell(p and p.hmsl, 3), _cell(p and p.speed, 3),
            _cell(p and p.heading, 2), _cell(p and p.h_acc, 3), _cell(gaps[0], 3), _cell(gaps[1], 3), file]


def write_index(path, rows):
    """The CSV index: a header, then one row per frame (see index_row)."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(INDEX_COLUMNS)
    writer.writerows(rows)
    write_atomically(path, text.getvalue().encode("utf-8"))


def track_geojson(fixes, name="track"):
    """A GeoJSON FeatureCollection: the fixes as one LineString (lon, lat,
    hMSL), their UTC times in the feature's "times"."""
    coordinates = [[fix.lon, fix.lat] + ([fix.hmsl] if fix.hmsl is not None else []) for fix in fixes]
    feature = {"type": "Feature", "properties": {"name": name, "times": [utc_text(fix.utc) for fix in fixes]},
               "geometry": {"type": "LineString", "coordinates": coordinates}}
    return {"type": "FeatureCollection", "features": [feature]}


def track_gpx(fixes, name="track"):
    """GPX 1.1 text: one track, one segment, a point per fix."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<gpx version="1.1" creator="kx export" xmlns="http://www.topografix.com/GPX/1/1">',
             "  <trk>", "    <name>%s</name>" % escape(name), "    <trkseg>"]
    for fix in fixes:
        lines.append("      <trkpt lat=%s lon=%s>" % (quoteattr("%.8f" % fix.lat), quoteattr("%.8f" % fix.lon)))
        if fix.hmsl is not None:
            lines.append("        <ele>%.3f</ele>" % fix.hmsl)
        lines.append("        <time>%s</time>" % utc_text(fix.utc))
        lines.append("      </trkpt>")
    lines += ["    </trkseg>", "  </trk>", "</gpx>", ""]
    return "\n".join(lines)


def write_track(path, fixes, name="track"):
    """The track to `path`: GPX for a name ending in .gpx, else GeoJSON."""
    if path.lower().endswith(".gpx"):
        data = track_gpx(fixes, name).encode("utf-8")
    else:
        data = (json.dumps(track_geojson(fixes, name), indent=1) + "\n").encode("utf-8")
    write_atomically(path, data)
