"""kx simulate gnss: the simulated receiver on a pseudo-terminal, read by kx gps
as a real receiver is read."""
import csv
import datetime
import json
import math
import os
import select
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

from simulated_devices.gnss_drive import HOST_CLOCK, Course
from simulated_devices.ubx_receiver import SimulatedReceiver, epochs, nav_pvt, nmea
from tests.kx_helpers import (ROOT, SIMULATORS, assert_one_line_error, interrupt, kx_env, read_line, run_kx,
                              start_kx)
from tests.shared_data import RECEIVER_CAPTURES as CAPTURES

if not any(os.path.exists(os.path.join(ROOT, "libs", "kx_gps" + suffix)) for suffix in EXTENSION_SUFFIXES):
    pytest.skip("the GNSS module is not built", allow_module_level=True)

CAPTURE = os.path.join(CAPTURES, "receiver-capture-mixed.ubx")


@pytest.fixture
def serve(tmp_path):
    """Starts `kx simulate gnss ...`; gives its port once it has printed it. Interrupted afterwards."""
    started = []

    def start(*args):
        process = start_kx("simulate", "gnss", *args, root_path=tmp_path, launcher=SIMULATORS)
        started.append(process)
        port = read_line(process).strip()
        assert port.endswith("ttyACM0") and os.path.exists(port), port
        return port

    yield start
    for process in started:
        if process.poll() is None:
            status, out, err = interrupt(process)
            assert status == 130 and "Traceback" not in err, err


@pytest.mark.parametrize("host_clock", [False, True], ids=["its own time", "the host's clock"])
def test_the_drive_is_read_by_kx_gps(tmp_path, serve, host_clock):
    port = serve("--drive", "--rate", "20", *(["--host-clock"] if host_clock else []))
    result = run_kx("gps", "--port", port, "--json", "--count", "10", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    fixes = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(fixes) == 10
    # The drive through town at 20 m/s: a fix every 1/20 s of its own time
    # (or of the host's UTC clock), each where the course says the car is then.
    course = Course(start=HOST_CLOCK) if host_clock else Course()
    for fix in fixes:
        moment = datetime.datetime.strptime(fix["time"][:26], "%Y-%m-%dT%H:%M:%S.%f")
        if host_clock:
            assert abs(moment - datetime.datetime.utcnow()) < datetime.timedelta(seconds=120)
        else:
            assert fix["time"].startswith("2026-05-14T09:3")
        assert fix["gSpeed"] == 20.0
        when = moment - course.start
        lat, lon, _ = course.position(when.total_seconds())
        assert abs(fix["lat"] - lat) < 2e-7 and abs(fix["lon"] - lon) < 2e-7
        assert round(when.total_seconds() * 20, 6) == int(round(when.total_seconds() * 20))


def test_a_capture_is_replayed(tmp_path, serve):
    port = serve("--replay", CAPTURE, "--rate", "10")
    result = run_kx("gps", "--port", port, "--json", "--count", "3", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    for fix in (json.loads(line) for line in result.stdout.splitlines()):
        # The capture's receiver stood still near 53.45067 N, 2.24030 W.
        assert abs(fix["lat"] - 53.45067) < 1e-3 and abs(fix["lon"] + 2.24030) < 1e-3
        assert 13 <= fix["numSV"] <= 15 and fix["fixType"] == 3


def test_ctrl_c_removes_the_port(tmp_path):
    process = start_kx("simulate", "gnss", root_path=tmp_path, launcher=SIMULATORS)
    port = read_line(process).strip()
    assert os.path.islink(port)
    status, _, err = interrupt(process)
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted"
    assert not os.path.lexists(port) and not os.path.exists(os.path.dirname(port))


def test_a_capture_is_cut_into_one_piece_per_solution():
    first, second = nav_pvt(lat=1), nav_pvt(lat=2)
    text = nmea("GPGGA,120000.00,,,,,0,00,99.99,,,,,,")
    # Noise that looks like the start of a frame stays with the piece it is in.
    data = text + first + b"\xb5\x62\x01\x07" + text + second + text
    pieces = epochs(data)
    assert pieces == [text + first + b"\xb5\x62\x01\x07" + text, second + text]
    assert epochs(text) == [text] and epochs(b"") == []


def first_byte(port):
    """The first byte on the terminal, read as it is (pyserial would flush what waits)."""
    fd = os.open(port, os.O_RDONLY | os.O_NOCTTY)
    try:
        assert select.select([fd], [], [], 120)[0], "nothing on the wire"
        return os.read(fd, 1)
    finally:
        os.close(fd)


@pytest.mark.parametrize("rate", ["1e-300", "0", "-1", "nan", "inf", "1001", "ten"])
def test_a_rate_out_of_range_is_a_usage_error(tmp_path, rate):
    result = run_kx("simulate", "gnss", "--rate", rate, root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result, status=2)
    assert "rate" in result.stderr and "0.01 and 1000" in result.stderr


def test_ctrl_c_ends_it_while_the_wire_is_busy(tmp_path):
    # At 1 baud the first frame's second chunk is minutes away: the wire
    # thread is waiting when Ctrl-C comes, and must not hold up the end.
    process = start_kx("simulate", "gnss", "--baud", "1", root_path=tmp_path, launcher=SIMULATORS)
    port = read_line(process).strip()
    assert first_byte(port) == b"\xb5"  # the wire has begun its first frame
    status, _, err = interrupt(process)
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted", err
    assert "Traceback" not in err and not os.path.lexists(port)


def test_closing_the_receiver_ends_its_wire_thread_at_once():
    # A terminal nobody reads fills up; a slow wire waits between chunks.
    # Either way close() leaves no thread behind.
    for baudrate, data in ((None, nav_pvt() * 20000), (1, nav_pvt())):
        receiver = SimulatedReceiver(baudrate=baudrate)
        transfer = receiver.send(data)
        assert first_byte(receiver.port) == b"\xb5"
        receiver.close()
        assert not receiver._writer.is_alive() and transfer.dropped


def exported(tmp_path, recording):
    """`kx export` of the recording: its output lines, and (camera, exposure UTC, lat, lon or None) of each frame."""
    from libs.kx_cli.export_command import read_recording

    out = tmp_path / "frames"
    result = run_kx("export", recording, "--frames", out, root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stdout + result.stderr
    with open(str(out / "index.csv")) as f:
        rows = list(csv.DictReader(f))
    frames = read_recording(str(recording))[1]
    assert len(rows) == len(frames) > 0
    return result.stdout.splitlines(), [(row["camera"], frame[2], float(row["lat"]) if row["lat"] else None,
                                         float(row["lon"]) if row["lon"] else None)
                                        for row, frame in zip(rows, frames)]


def test_a_simulated_recording_is_geotagged_on_the_drive(tmp_path):
    """kx record --simulated drives on the host's clock: its frames lie on the track, where the car was."""
    recording = tmp_path / "sim.mcap"
    result = run_kx("record", "--simulated", "-o", recording, "--seconds", "3", root_path=tmp_path,
                    env=kx_env(tmp_path, KX_RUN_DIR=str(tmp_path / "run")))
    assert result.returncode == 0, result.stdout + result.stderr
    lines, frames = exported(tmp_path, recording)
    assert len(lines) == 1, lines
    course = Course(start=HOST_CLOCK)
    for camera in ("basler/40000001", "alliedvision/50-0536"):
        placed = [frame for frame in frames if frame[0] == camera and frame[2] is not None]
        assert placed, (camera, lines)
        for _, utc, lat, lon in placed:
            true_lat, true_lon, _ = course.position(utc)
            north = math.radians(lat - true_lat) * 6371008.8
            east = math.radians(lon - true_lon) * 6371008.8 * math.cos(math.radians(lat))
            assert math.hypot(north, east) < 10.0, (camera, utc)


def test_frames_on_another_clock_than_the_fixes_are_placed_by_the_receivers_time(tmp_path, serve):
    """The drive on its own clock (2026-05-14), the camera on the host's: the
    recording maps the receiver's time onto the host's monotonic clock, so
    the frames meet the fixes, on the receiver's day. A recording that does
    not log its fixes at their arrival still has its frames apart, said in
    one line (tests/test_gnss_clock.py)."""
    port = serve("--drive")
    recording = tmp_path / "apart.mcap"
    result = run_kx("record", "--alliedvision", "50-0536", "--gps", port, "-o", recording, "--seconds", "3",
                    root_path=tmp_path, launcher=SIMULATORS, env=kx_env(tmp_path, KX_RUN_DIR=str(tmp_path / "run")))
    assert result.returncode == 0, result.stdout + result.stderr
    lines, frames = exported(tmp_path, recording)
    assert len(lines) == 1 and not any(line.startswith("no frame lies within the fixes") for line in lines), lines
    assert any(lat is not None for _, _, lat, _ in frames), lines
    with open(str(tmp_path / "frames" / "index.csv")) as f:
        assert all(row["exposure_time_utc"].startswith("2026-05-14T") for row in csv.DictReader(f))
