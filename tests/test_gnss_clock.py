"""The receiver's UTC on the host's monotonic clock (libs.kx_geotag.gnss_clock):
from the fixes' arrivals, whatever the host's wall clock says; FixHistory
placing a moment of the monotonic clock by it; kx export falling back, with
one line, for a recording that does not log its fixes at their arrival."""
import random

import pytest

import libs.kx_gps as gps
from libs.kx_geotag import FixHistory
from libs.kx_geotag.gnss_clock import GnssClock, wall_clock_offset
from simulated_devices.gnss_drive import Course
from tests.kx_helpers import SIMULATORS, run_kx
from tests.test_geotag import metres, write_recording

COURSE = Course()
DELAY = 0.06  # the least delay from a fix's epoch to its arrival


def arrivals(monotonic_minus_utc, drift, seconds=120.0, rate=10, seed=1):
    """(utc, arrival) of fixes whose arrival is DELAY plus a random lateness
    after their epoch, on a clock `drift` fast against UTC."""
    rng = random.Random(seed)
    start = COURSE.utc(0.0)
    out = []
    for n in range(int(seconds * rate)):
        utc = start + n / float(rate)
        late = 0.0 if n % 37 == 0 else rng.expovariate(1 / 0.01)
        out.append((utc, utc + monotonic_minus_utc + drift * (utc - start) + DELAY + late))
    return out


@pytest.mark.parametrize("monotonic_minus_utc", [-1.79e9, -1.79e9 - 3.0, -1.79e9 + 3600.0])
@pytest.mark.parametrize("drift", [0.0, 50e-6, -50e-6])
def test_the_mapping_follows_the_least_delayed_fixes_and_the_drift(monotonic_minus_utc, drift):
    clock = GnssClock(delay=DELAY)
    fixes = arrivals(monotonic_minus_utc, drift)
    rng = random.Random(2)
    rng.shuffle(fixes)  # the order of arrival plays no part
    for utc, arrival in fixes:
        clock.add(utc, arrival)
    start = COURSE.utc(0.0)
    for utc in (start + 0.05, start + 60.0, start + 119.9):
        moment = utc + monotonic_minus_utc + drift * (utc - start)
        assert clock.utc_at(moment) == pytest.approx(utc, abs=0.002)
        assert clock.arrival_clock_at(utc) == pytest.approx(moment, abs=0.002)
    state = clock.state()
    assert float(state["drift_ppm"]) == pytest.approx(drift * 1e6, abs=5.0)
    assert state["fixes"] == str(len(fixes))


def test_no_fix_no_mapping():
    clock = GnssClock()
    clock.add(None, 5.0)
    assert not clock.ready and clock.utc_at(5.0) is None and wall_clock_offset(clock) is None
    assert clock.state() == {"fixes": "0"}


class Ring(object):
    """A receiver's numbered ring whose UTC is `utc_offset` off the host's
    wall clock; each fix arrives DELAY after its epoch on the monotonic clock."""

    def __init__(self, monotonic_minus_utc):
        self.records = []
        self.monotonic_minus_utc = monotonic_minus_utc

    def accept(self, seq, seconds):
        values = COURSE.solution(seconds).values()
        utc = COURSE.utc(seconds)
        message = type("NavPvt", (), values)()
        self.records.append(gps.kx_accepted(seq, 0.0, utc + self.monotonic_minus_utc + DELAY, values["iTOW"], utc,
                                            message))

    def accepted_since(self, seq=0):
        return [record for record in self.records[-64:] if record.seq > seq]


@pytest.mark.parametrize("monotonic_minus_utc", [-1.79e9, -1.79e9 + 3.0, -1.79e9 - 3600.0])
def test_history_places_a_moment_of_the_monotonic_clock_by_the_receivers_utc(monotonic_minus_utc):
    ring = Ring(monotonic_minus_utc)
    history = FixHistory(ring)
    history.clock.delay = DELAY
    for n in range(1, 41):
        ring.accept(n, n / 10.0)
    for seconds in (1.23, 2.5, 3.97):
        exposure = COURSE.utc(seconds) + monotonic_minus_utc
        # The wall clock's idea of the exposure, 10 s off: not used once there are fixes.
        position = history.position_at(COURSE.utc(seconds) + 10.0, monotonic=exposure)
        assert metres((position.lat, position.lon), COURSE.position(seconds)[:2]) < 0.01
    assert history.position_at(COURSE.utc(2.0), monotonic=None) is not None  # today's way still answers


@pytest.mark.parametrize("seconds, placed", [(0.55, True), (1000.0, False)])
def test_export_of_an_earlier_recording_falls_back_to_the_wall_clock_and_says_so(tmp_path, seconds, placed):
    recording = str(tmp_path / "drive.mcap")
    write_recording(recording, [("basler/40012345", seconds)])
    result = run_kx("export", recording, "--frames", str(tmp_path / "frames"), root_path=tmp_path,
                    launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    said = [line for line in result.stderr.splitlines() if "wall clock" in line]
    assert len(said) == 1 and said[0].startswith("kx export: GNSS: this recording does not say when its fixes "
                                                 "arrived"), result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("exported 1 frames") and ("(1 with a position" in lines[0]) == placed
    # Frames on another clock than the fixes: said in one line.
    apart = [line for line in lines if line.startswith("no frame lies within the fixes: the frames run ")]
    assert len(apart) == (0 if placed else 1) and lines[-1].endswith(
        "(were the cameras and the receiver on different clocks?)") != placed, lines
