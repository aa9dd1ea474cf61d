"""kx_geotag and kx export: the position at a moment between two fixes,
from a receiver on a pseudo-terminal driving a known path at 20 m/s;
EXIF GPS tags read back by an independent reader; the CSV index and the
tracks a recording's export writes."""
import base64
import csv
import datetime
import io
import json
import math
import os
import xml.etree.ElementTree as ElementTree

import cv2
import numpy as np
import pytest
from PIL import Image

from libs.kx_geotag import Fix, FixHistory, Position, interpolate, with_gps_exif
from simulated_devices.gnss_drive import Course
from tests.gps_helpers import WAIT, gps, receivers, wait_until  # noqa: F401
from tests.kx_helpers import SIMULATORS, assert_one_line_error, run_kx
from simulated_devices.ubx_receiver import SimulatedReceiver

COURSE = Course()
RATE = 10.0
# Fix times (seconds into the course): two runs of fixes with 1.6 s between them.
FIX_SECONDS = [k / RATE for k in range(0, 25)] + [k / RATE for k in range(41, 60)]


def metres(a, b):
    """Distance between two (lat, lon) a few metres apart."""
    north = math.radians(b[0] - a[0]) * 6371008.8
    east = math.radians(b[1] - a[1]) * 6371008.8 * math.cos(math.radians(a[0]))
    return math.hypot(north, east)


def angle(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


def test_positions_between_fixes_of_a_receiver_follow_the_path(receivers):
    with SimulatedReceiver(baudrate=None) as fast:
        obj = receivers(port=fast.port)
        history = FixHistory(obj, seconds=30)
        fast.stream(RATE, lambda i: COURSE.solution(FIX_SECONDS[i]).values(), count=len(FIX_SECONDS))
        # Asked before the fixes around it have come, it waits for them.
        soon = history.position_at(COURSE.utc(1.05), wait=WAIT)
        assert metres(COURSE.position(1.05)[:2], (soon.lat, soon.lon)) < 0.5
        # A host that looks rarely: once half-way, once at the end.
        assert wait_until(lambda: obj.accepted_seq >= len(FIX_SECONDS) // 2)
        history.poll()
        assert wait_until(lambda: obj.accepted_seq == len(FIX_SECONDS))
        history.poll()
        assert [fix.utc for fix in history.fixes()] == [pytest.approx(COURSE.utc(s), abs=1e-6)
                                                       for s in FIX_SECONDS]
        worst = 0.0
        for seconds in [s + share / RATE for s in FIX_SECONDS[:24] + FIX_SECONDS[25:-1]
                        for share in (0.0, 0.13, 0.5, 0.87)]:
            position = history.position_at(COURSE.utc(seconds))
            lat, lon, heading = COURSE.position(seconds)
            error = metres((lat, lon), (position.lat, position.lon))
            worst = max(worst, error)
            assert error < 0.5, (seconds, error)
            assert angle(position.heading, heading) < 2.0 and position.speed == pytest.approx(20.0)
            assert position.h_acc == 1.2 and position.hmsl == 520.0
        assert worst < 0.05  # on arcs of 80 m the chord is within millimetres of the path
        # Across the 1.6 s gap, before the first and after the last fix: nothing.
        for seconds in (2.41, 3.0, 4.09, -0.01, FIX_SECONDS[-1] + 0.01):
            assert history.position_at(COURSE.utc(seconds)) is None, seconds
        assert history.dropped == 0


def fix(utc, lat=48.0, lon=11.0, speed=20.0, heading=90.0):
    return Fix(utc, lat, lon, 500.0, speed, heading, 1.5)


@pytest.mark.parametrize("fixes, t, expected", [
    ([fix(10.0), fix(11.0, lon=11.0001)], 10.5, 11.00005),  # a gap of exactly 1 s is still bridged
    ([fix(10.0), fix(11.001, lon=11.0001)], 10.5, None),
    ([fix(10.0), fix(10.1, lon=11.0001)], 10.1, 11.0001),  # on a fix
    ([fix(10.0), fix(10.1, lon=11.0001)], 9.99, None),
    ([fix(10.0), fix(10.1, lon=11.0001)], 10.11, None),
    ([], 10.0, None),
    ([fix(10.0)], 10.0, 11.0),
    ([fix(10.0, lon=179.99999), fix(10.1, lon=-179.99999)], 10.05, -180.0),  # over the date line
])
def test_interpolation_and_its_refusals(fixes, t, expected):
    position = interpolate(fixes, t)
    if expected is None:
        assert position is None
    else:
        assert ((position.lon + 180.0) % 360.0 - 180.0) == pytest.approx(expected, abs=1e-9)
        assert position.gap_before >= 0 and position.gap_after >= 0


def test_heading_comes_from_the_motion_or_from_the_receiver_when_standing():
    moving = interpolate([fix(0.0, heading=10.0), fix(0.1, lat=48.00001, heading=10.0)], 0.05)
    standing = interpolate([fix(0.0, speed=0.0, heading=123.0), fix(0.1, speed=0.0, heading=123.0)], 0.05)
    assert moving.heading == pytest.approx(0.0, abs=1e-6) and standing.heading == 123.0


def jpeg_of(kind):
    pixels = np.arange(16 * 16 * 3, dtype=np.uint8).reshape(16, 16, 3)
    ok, data = cv2.imencode(".jpg", pixels)
    data = data.tobytes()
    if kind == "with an EXIF segment already":
        out = io.BytesIO()
        exif = Image.Exif()
        exif[0x010F] = "a camera maker"
        Image.open(io.BytesIO(data)).save(out, "JPEG", exif=exif.tobytes())
        data = out.getvalue()
    return data


def gps_ifd(jpeg):
    return Image.open(io.BytesIO(jpeg)).getexif().get_ifd(0x8825)


def degrees(dms, ref):
    value = float(dms[0]) + float(dms[1]) / 60 + float(dms[2]) / 3600
    return -value if ref in ("S", "W") else value


@pytest.mark.parametrize("kind", ["as the camera modules encode it", "with an EXIF segment already"])
def test_exif_gps_tags_read_back_by_an_independent_reader(kind):
    original = jpeg_of(kind)
    position = Position(1778751007.25, -33.8567844, -70.6482611, -12.5, 19.75, 271.5, 1.234, 0.02, 0.08)
    tagged = with_gps_exif(original, position)
    tags = gps_ifd(tagged)
    assert degrees(tags[2], tags[1]) == pytest.approx(-33.8567844, abs=1e-7)
    assert degrees(tags[4], tags[3]) == pytest.approx(-70.6482611, abs=1e-7)
    assert tags[5] in (1, b"\x01") and float(tags[6]) == 12.5  # below sea level
    assert tags[12] == "K" and float(tags[13]) == pytest.approx(19.75 * 3.6)
    assert tags[14] == "T" and float(tags[15]) == 271.5
    assert [float(v) for v in tags[7]] == [9.0, 30.0, 7.25] and tags[29] == "2026:05:14"
    assert float(tags[31]) == 1.234 and tags[18] == "WGS-84"
    # The picture is untouched; a second tagging replaces the first.
    assert np.array_equal(cv2.imdecode(np.frombuffer(tagged, np.uint8), cv2.IMREAD_COLOR),
                          cv2.imdecode(np.frombuffer(original, np.uint8), cv2.IMREAD_COLOR))
    again = with_gps_exif(tagged, position._replace(lat=10.0))
    assert degrees(gps_ifd(again)[2], gps_ifd(again)[1]) == 10.0 and len(again) == len(tagged)
    with pytest.raises(ValueError):
        with_gps_exif(b"GIF89a", position)


# --- kx export ----------------------------------------------------------------------------------

def write_recording(path, frames):
    """A recording as the recorder writes it today (JSON messages): the
    course's fixes and `frames` [(camera, exposure seconds into the course)]."""
    from mcap.writer import Writer

    with open(path, "wb") as f:
        writer = Writer(f)
        writer.start()
        schemas = {name: writer.register_schema(name, "jsonschema", b"{}")
                   for name in ("foxglove.CompressedImage", "kx.NavPvt", "foxglove.LocationFix")}
        nav = writer.register_channel("/gnss/nav_pvt", "json", schemas["kx.NavPvt"])
        cameras = {}
        events = [(COURSE.utc(s) + 0.03, "fix", s) for s in FIX_SECONDS]
        events += [(COURSE.utc(s) + 0.04, "frame", (camera, s)) for camera, s in frames]
        jpeg = jpeg_of("as the camera modules encode it")
        for arrival, kind, what in sorted(events, key=lambda event: event[0]):
            ns = int(round(arrival * 1e9))
            if kind == "fix":
                data = json.dumps(COURSE.solution(what).values()).encode()
                writer.add_message(nav, log_time=ns, data=data, publish_time=ns)
                continue
            camera, seconds = what
            if camera not in cameras:
                cameras[camera] = writer.register_channel("/camera/" + camera, "json",
                                                          schemas["foxglove.CompressedImage"])
            exposure = int(round(COURSE.utc(seconds) * 1e9))
            message = {"timestamp": {"sec": exposure // 10 ** 9, "nsec": exposure % 10 ** 9},
                       "frame_id": camera, "format": "jpeg", "data": base64.b64encode(jpeg).decode()}
            writer.add_message(cameras[camera], log_time=ns, data=json.dumps(message).encode(), publish_time=ns)
        writer.finish()


@pytest.mark.parametrize("track", ["path.gpx", "path.geojson"])
def test_export_writes_geotagged_frames_an_index_and_the_track(tmp_path, track):
    frames = [("basler/40012345", s) for s in (0.05, 0.77, 1.333, 2.39, 3.1, 4.45)] + [
        ("alliedvision/DEV_1AB", s) for s in (0.52, 5.55, 6.2)]
    recording = str(tmp_path / "drive.mcap")
    write_recording(recording, frames)
    out = tmp_path / "frames"
    result = run_kx("export", recording, "--frames", str(out), "--track", str(tmp_path / track),
                    root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("exported 9 frames to %s (7 with a position, 2 without) from %d fixes" % (
        out, len(FIX_SECONDS)))
    with open(str(out / "index.csv")) as f:
        rows = list(csv.DictReader(f))
    assert [row["camera"] for row in rows] == [camera for camera, _ in sorted(frames, key=lambda c: c[1])]
    for row, (camera, seconds) in zip(rows, sorted(frames, key=lambda c: c[1])):
        assert row["exposure_time_utc"].startswith("2026-05-14T09:30:0")
        in_gap = 2.4 < seconds < 4.1 or seconds > FIX_SECONDS[-1]
        assert (row["lat"] == "") == in_gap, row
        image = (out / row["file"]).read_bytes()
        if in_gap:
            assert 0x8825 not in Image.open(io.BytesIO(image)).getexif()
            continue
        truth = COURSE.position(seconds)
        assert metres(truth[:2], (float(row["lat"]), float(row["lon"]))) < 0.5
        tags = gps_ifd(image)
        assert degrees(tags[2], tags[1]) == pytest.approx(float(row["lat"]), abs=1e-7)
        assert float(row["gap_before_s"]) + float(row["gap_after_s"]) == pytest.approx(0.1, abs=1e-3)
    text = (tmp_path / track).read_text()
    if track.endswith(".gpx"):
        points = ElementTree.fromstring(text).findall(".//{http://www.topografix.com/GPX/1/1}trkpt")
        assert float(points[5].get("lat")) == pytest.approx(COURSE.position(FIX_SECONDS[5])[0], abs=1e-7)
    else:
        points = json.loads(text)["features"][0]["geometry"]["coordinates"]
        assert points[5][:2] == pytest.approx(list(reversed(COURSE.position(FIX_SECONDS[5])[:2])), abs=1e-7)
    assert len(points) == len(FIX_SECONDS)


@pytest.mark.parametrize("case", ["no such recording", "frames is a file"])
def test_export_refuses_bad_paths_in_one_line(tmp_path, case):
    recording = str(tmp_path / "drive.mcap")
    if case != "no such recording":
        write_recording(recording, [])
    (tmp_path / "a_file").write_text("x")
    result = run_kx("export", recording, "--frames", str(tmp_path / "a_file"), root_path=tmp_path,
                    launcher=SIMULATORS)
    assert_one_line_error(result, status=2)


class RingStandIn(object):
    """A receiver's numbered ring as kx_gps gives it, holding what the test puts in."""

    def __init__(self):
        self.records = []

    def accept(self, seq, seconds, **fields):
        values = COURSE.solution(seconds).values()
        values.update(fields)
        message = type("NavPvt", (), values)()
        utc = None if not values["validTime"] else COURSE.utc(seconds)
        self.records.append(gps.kx_accepted(seq, 0.0, 0.0, values["iTOW"], utc, message))

    def accepted_since(self, seq=0):
        return [record for record in self.records[-64:] if record.seq > seq]


def test_history_counts_what_a_late_poll_missed_and_keeps_only_good_fixes():
    ring = RingStandIn()
    history = FixHistory(ring, seconds=5)
    for n in range(1, 11):
        ring.accept(n, n / 10.0, validTime=int(n != 4), gnssFixOk=int(n != 5))
    assert history.poll() == 8  # no UTC for 4, no fix for 5
    for n in range(11, 111):  # 100 more before the next look: the ring kept the last 64
        ring.accept(n, n / 10.0)
    history.poll()
    assert history.dropped == 36
    # Only the last 5 s are kept.
    assert [round(COURSE.seconds_at(f.utc), 1) for f in history.fixes()] == [n / 10.0 for n in range(60, 111)]


@pytest.mark.parametrize("case", ["frames is a dangling link", "track is a dangling link", "track is a folder",
                                  "frames holds an earlier export"])
def test_export_refuses_an_output_it_cannot_write_before_any_work(tmp_path, case):
    recording = str(tmp_path / "drive.mcap")
    write_recording(recording, [("basler/40012345", 0.5)])
    out, track = tmp_path / "frames", tmp_path / "path.gpx"
    if case == "frames is a dangling link":
        os.symlink("gone", str(out))
    elif case == "track is a dangling link":
        os.symlink("gone.gpx", str(track))
    elif case == "track is a folder":
        track.mkdir()
    else:
        out.mkdir()
        (out / "basler+40012345_000001.jpg").write_bytes(b"an earlier export's frame")
    result = run_kx("export", recording, "--frames", str(out), "--track", str(track), root_path=tmp_path,
                    launcher=SIMULATORS)
    assert_one_line_error(result, status=2)
    if case == "track is a dangling link":
        assert os.readlink(str(track)) == "gone.gpx"
    if case == "frames holds an earlier export":
        assert os.listdir(str(out)) == ["basler+40012345_000001.jpg"]
        assert (out / "basler+40012345_000001.jpg").read_bytes() == b"an earlier export's frame"
    else:
        assert not os.path.exists(str(out))  # nothing written before the refusal


def test_exported_files_take_the_umask_times_to_the_microsecond_and_no_two_cameras_share_a_name(tmp_path):
    frames = [("basler/x_y", 0.770123), ("basler_x/y", 0.770125), ("basler/x_y", 1.000001)]
    recording = str(tmp_path / "drive.mcap")
    write_recording(recording, frames)
    out, track = tmp_path / "frames", tmp_path / "path.geojson"
    mask = os.umask(0o022)
    try:
        result = run_kx("export", recording, "--frames", str(out), "--track", str(track), root_path=tmp_path,
                        launcher=SIMULATORS)
    finally:
        os.umask(mask)
    assert result.returncode == 0, result.stderr
    names = sorted(os.listdir(str(out)))
    assert len(names) == 4  # three frames and the index
    assert [oct(os.stat(str(path)).st_mode & 0o777) for path in [out / name for name in names] + [track]] == \
        [oct(0o644)] * 5
    with open(str(out / "index.csv")) as f:
        rows = list(csv.DictReader(f))
    assert [row["camera"] for row in rows] == [camera for camera, _ in frames]
    assert len(set(row["file"] for row in rows)) == 3
    for row, (_, seconds) in zip(rows, frames):
        written = datetime.datetime.strptime(row["exposure_time_utc"], "%Y-%m-%dT%H:%M:%S.%fZ")
        exposure = int(round(COURSE.utc(seconds) * 1e9))
        moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(microseconds=exposure // 1000)
        assert abs((written - moment).total_seconds()) <= 1e-6, (row, seconds)


@pytest.mark.parametrize("change, kept", [
    ({"h_acc": float("inf"), "hmsl": float("nan"), "speed": float("-inf")}, "position"),
    ({"utc": 1e12}, "position"),  # past year 9999: no time tags, the place stays
    ({"lat": 200.0}, None),
    ({"lon": 500.0}, None),
    ({"lat": float("nan")}, None),
])
def test_exif_never_holds_an_impossible_value(change, kept):
    position = Position(1778751007.25, 48.1, 11.5, 520.0, 20.0, 90.0, 1.5, 0.05, 0.05)._replace(**change)
    if kept is None:
        with pytest.raises(ValueError):
            with_gps_exif(jpeg_of("as the camera modules encode it"), position)
        return
    tags = gps_ifd(with_gps_exif(jpeg_of("as the camera modules encode it"), position))
    assert degrees(tags[2], tags[1]) == pytest.approx(48.1) and degrees(tags[4], tags[3]) == pytest.approx(11.5)
    for name, tag in (("h_acc", 31), ("hmsl", 6), ("speed", 13), ("utc", 7), ("utc", 29)):
        assert (tag in tags) == (name not in change), (name, tags)
