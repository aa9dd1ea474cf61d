"""From exposure to position, end to end: the simulated receiver drives the
known path at 20 m/s on the host's UTC clock (`kx simulate gnss --drive
--host-clock`, NAV-PVT at 10 Hz over a pseudo-terminal, read by kx_gps),
simulated cameras of each kind stamp their frames with their own drifting
counters (delivered 1-30 ms after the exposure), the recorder records a few
seconds, and `kx export` places every frame within 0.5 m of where the car
truly was at the frame's true exposure (the simulation's truth, not the
mapped time).

The receiver's UTC is also set off the host's wall clock (a box whose clock
is wrong): the frames are placed by the receiver's UTC mapped onto the
monotonic clock from the fixes' arrivals, so the wall clock's error plays
no part.

The cameras run a little before the recording starts, as on a box, so that
the mapping of their counters has seen enough frames to have settled."""
import bisect
import csv
import math
import os
import time

import pytest

import libs.kx_camera_basler as basler
from libs.kx_cli.export_command import _Reading, frames, open_recording, read_recording
from libs.kx_geotag import interpolate
from libs.kx_record import Recorder
from simulated_devices import basler_pylon
from simulated_devices.device_time import DeviceTime
from simulated_devices.gnss_drive import HOST_CLOCK, Course
from tests.alliedvision_helpers import av, system  # noqa: F401
from tests.gps_helpers import receivers  # noqa: F401
from tests.device_helpers import WAIT, wait_until
from tests.kx_helpers import SIMULATORS, interrupt, read_line, run_kx, start_kx

COURSE = Course(start=HOST_CLOCK)  # its seconds are POSIX seconds
GOAL_M = 0.5
FPS = 30
# Frames each camera delivers before the recording starts: the mapping of
# its counter is held to its goal from 10 s on.
WARM_UP_FRAMES = 10 * FPS
# Fixes to record: a few seconds.
RECORD_FIXES = 40
SIM_BAUD = 115200  # the simulated receiver's wire (kx simulate gnss's default)

# (maker, device class, serial, tick rate, drift): a table over the camera
# kinds, all in one recording, each with its own delays.
KINDS = [("basler", "BaslerUsb", "40000001", 1e9, 50e-6),
         ("basler", "BaslerGigE", "40000002", 125e6, -50e-6),
         ("alliedvision", None, "50-0536", 1e9, 50e-6)]


def metres(a, b):
    north = math.radians(b[0] - a[0]) * 6371008.8
    east = math.radians(b[1] - a[1]) * 6371008.8 * math.cos(math.radians(a[0]))
    return math.hypot(north, east)


@pytest.fixture
def world(monkeypatch):
    world = basler_pylon.World()
    monkeypatch.setattr(basler, "pylon", world.activate())
    yield world
    basler_pylon.World().activate()


# The receiver's UTC less the host's wall clock: none, a few seconds, an hour behind.
UTC_OFFSETS = [0.0, 3.0, -3600.0]


@pytest.fixture(params=UTC_OFFSETS, ids=["utc-on-time", "utc+3s", "utc-1h"])
def utc_offset(request):
    return request.param


@pytest.fixture
def drive(tmp_path, utc_offset):
    """The port of `kx simulate gnss --drive --host-clock --utc-offset S`; interrupted afterwards."""
    process = start_kx("simulate", "gnss", "--drive", "--host-clock", "--utc-offset", repr(utc_offset),
                       root_path=tmp_path, launcher=SIMULATORS)
    try:
        port = read_line(process).strip()
        assert os.path.exists(port), (port, process.stderr.read() if process.poll() is not None else "")
        yield port
    finally:
        if process.poll() is None:
            status, _, err = interrupt(process)
            assert status == 130 and "Traceback" not in err, err


def start_camera(world, system, seed, maker, device_class, serial, tick_rate, drift):  # noqa: F811
    clock = DeviceTime(tick_rate=tick_rate, drift=drift, uptime=1234.5, seed=seed)
    if maker == "basler":
        world.add_camera(serial, device_class=device_class, width=32, height=24, fps=FPS, device_time=clock)
        return basler.kx_camera(serial), clock
    system.add_camera(serial, width=32, height=24, fps=FPS, device_time=clock)
    return av.kx_camera(serial), clock


def host_utc_offset():
    """time.time() less time.monotonic(), read between two monotonic readings."""
    best = None
    for _ in range(20):
        before = time.monotonic()
        wall = time.time()
        after = time.monotonic()
        if best is None or after - before < best[0]:
            best = (after - before, wall - (before + after) / 2)
    return best[1]


def test_every_exported_position_is_within_half_a_metre_of_the_truth_at_exposure(
        tmp_path, world, system, receivers, drive, utc_offset):  # noqa: F811
    receiver = receivers(port=drive)
    cams = []
    try:
        for seed, kind in enumerate(KINDS):
            cams.append((kind,) + start_camera(world, system, seed, *kind))
        assert wait_until(lambda: all(len(clock.truth) >= WARM_UP_FRAMES for _, _, clock in cams), 180)
        assert wait_until(lambda: receiver.accepted_seq > 0, 120)
        path = str(tmp_path / "drive.mcap")
        recorder = Recorder(path, max_fps=FPS, gnss_baud=SIM_BAUD)
        for _, cam, _ in cams:
            recorder.add_camera(cam)
        recorder.add_receiver(receiver)
        recorder.start()
        try:
            assert wait_until(lambda: recorder.fixes_written >= RECORD_FIXES, 120)
        finally:
            recorder.stop()
        assert recorder.error is None
        # The wall clock less GNSS time: the receiver's offset, turned round.
        assert recorder.status()["clock_offset"] == pytest.approx(-utc_offset, abs=0.1)
    finally:
        for _, cam, _ in cams:
            cam.stop()
            cam.t1.join(WAIT)
    # The true exposure on the receiver's UTC clock: the course is driven on it.
    offset = host_utc_offset() + utc_offset

    info = run_kx("info", path, root_path=tmp_path, launcher=SIMULATORS)
    said = [line for line in info.stdout.splitlines() if line.startswith("clock: the wall clock was ")]
    assert len(said) == 1 and said[0].endswith(" s off GNSS time"), info.stdout
    assert float(said[0].split()[5]) == pytest.approx(-utc_offset, abs=0.1)

    out = tmp_path / "frames"
    result = run_kx("export", path, "--frames", str(out), root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    with open(str(out / "index.csv")) as f:
        rows = list(csv.DictReader(f))
    fixes, _, _ = read_recording(path)
    times = [fix.utc for fix in fixes]
    truths = dict(("%s/%s" % (maker, serial), clock.truth) for (maker, _, serial, _, _), _, clock in cams)
    placed = dict((camera, []) for camera in truths)
    for row in rows:
        # The frame's true exposure on the receiver's UTC clock, where the course says the car was.
        exposure = truths[row["camera"]][int(row["frame_id"])] + offset
        if row["lat"] == "":
            # Only a frame with no fix within 1 s on one side (after the last
            # recorded, or in a gap a starved simulator left) goes without a position.
            i = bisect.bisect_left(times, exposure)
            assert (exposure < times[0] + 0.02 or exposure > times[-1] - 0.02
                    or times[i] - times[i - 1] > 1.0 - 0.02), row
            continue
        lat, lon, _ = COURSE.position(exposure)
        error = metres((lat, lon), (float(row["lat"]), float(row["lon"])))
        assert error < GOAL_M, (row, error)
        placed[row["camera"]].append(error)
    # Today's way, for the figures: the frame's time on the wall clock (the
    # recording's anchoring) against the fixes' UTC.
    wall_errors = []
    for camera, _, utc, _, _ in frames(_Reading(open_recording([path]), lambda text: None)):
        position = interpolate(fixes, utc, times=times)
        if position is not None:
            wall_errors.append(metres((position.lat, position.lon), COURSE.position(utc + utc_offset)[:2]))
    print("by the wall clock: %d frames placed, max error %s m" % (
        len(wall_errors), "%.1f" % max(wall_errors) if wall_errors else "-"))
    for camera, errors in placed.items():
        assert len(errors) >= RECORD_FIXES, camera  # a few seconds of frames from every camera
        print("%s: %d frames, max error %.3f m" % (camera, len(errors), max(errors)))
