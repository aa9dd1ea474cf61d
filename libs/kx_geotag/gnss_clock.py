"""The receiver's UTC on the host's monotonic clock, so that a frame's
position does not depend on the host's wall clock.

Each fix reaches the host some time after its epoch: the receiver's output
latency, the frame's time on the serial line, the reader's wake-up. Those
delays are only ever positive, so the least delayed fixes bound
(arrival - UTC) from below: the mapping is the lower envelope of
(UTC, arrival - UTC) over a few minutes, a line whose slope is the drift
between the two clocks, as the camera modules map their tick counters.
The envelope's floor still holds the smallest delay, which the line's
delay estimate (libs.kx_timesync) takes off.

Arrivals and UTC in seconds; arrivals on any clock that never steps (the
monotonic clock, or a recording's clock, which is it anchored once).
"""
import bisect
import math
import time

from libs.kx_timesync.sample import line_delay

BIN_SECONDS = 1.0  # the lowest point of each second of UTC is kept
WINDOW_SECONDS = 300.0  # the envelope is fitted over this much around the moment asked for
# A slope fitted over a short span is shrunk towards 0 (none): span^2 / (span^2 + SLOPE_SPAN^2).
SLOPE_SPAN = 30.0
# A drift beyond this (1000 ppm) is no clock's: the slope is left at 0.
WILD_SLOPE = 1e-3


def fit(points):
    """(slope, intercept) of the lower envelope of points (x, y) sorted by x:
    the hull's edge under the points' mean x, so that the line lies under
    every point and touches the lowest."""
    hull = []
    for p in points:
        while len(hull) >= 2:
            a, b = hull[-2], hull[-1]
            if (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) <= 0:
                hull.pop()
            else:
                break
        hull.append(p)
    slope = 0.0
    span = points[-1][0] - points[0][0]
    if len(hull) >= 2 and span > 0:
        mean = sum(p[0] for p in points) / len(points)
        i = 1
        while i + 1 < len(hull) and hull[i][0] < mean:
            i += 1
        slope = (hull[i][1] - hull[i - 1][1]) / (hull[i][0] - hull[i - 1][0])
        slope = slope * span * span / (span * span + SLOPE_SPAN * SLOPE_SPAN) if abs(slope) < WILD_SLOPE else 0.0
    intercept = min(p[1] - slope * p[0] for p in points)
    return slope, intercept


class GnssClock(object):
    """The receiver's UTC mapped onto the clock the fixes' arrivals are on.

        clock = GnssClock()
        clock.add(record.utc, record.host_monotonic)    # each fix as it arrives
        utc = clock.utc_at(info["exposure_monotonic"])  # a frame's exposure in GNSS time

    `delay`: the fixes' least delay from epoch to arrival (seconds), taken off
    the envelope."""

    def __init__(self, delay=None, window=WINDOW_SECONDS):
        self.delay = line_delay() if delay is None else float(delay)
        self.window = float(window)
        self.fixes = 0
        self._x = []  # the bins' UTC, sorted
        self._y = []  # their lowest arrival - UTC
        self._fits = {}

    @property
    def ready(self):
        return bool(self._x)

    def add(self, utc, arrival):
        """One fix: its UTC and when it arrived."""
        if utc is None or arrival is None or not (math.isfinite(utc) and math.isfinite(arrival)):
            return
        self.fixes += 1
        offset = arrival - utc
        at = bisect.bisect_left(self._x, utc)
        for i in (at - 1, at):
            if 0 <= i < len(self._x) and math.floor(self._x[i] / BIN_SECONDS) == math.floor(utc / BIN_SECONDS):
                if offset < self._y[i]:
                    del self._x[i], self._y[i]
                    break
                return
        at = bisect.bisect_left(self._x, utc)
        self._x.insert(at, utc)
        self._y.insert(at, offset)
        self._fits = {}

    def forget_before(self, utc):
        """Drops what lies before `utc` (a long-running history)."""
        cut = bisect.bisect_left(self._x, utc - self.window)
        if cut:
            del self._x[:cut], self._y[:cut]
            self._fits = {}

    def offset_at(self, utc):
        """The envelope of (arrival - UTC) at `utc`, fitted over the fixes
        within half the window of it (the nearest window's worth at the ends);
        None before any fix."""
        if not self._x:
            return None
        key = int(math.floor(utc / 10.0))  # one fit serves each ten seconds
        found = self._fits.get(key)
        if found is None:
            centre = min(max(key * 10.0 + 5.0, self._x[0] + self.window / 2), self._x[-1] - self.window / 2)
            low = bisect.bisect_left(self._x, centre - self.window / 2)
            high = bisect.bisect_right(self._x, centre + self.window / 2)
            low, high = (low, high) if high > low else (0, len(self._x))
            base = self._x[low]
            slope, intercept = fit([(x - base, y) for x, y in zip(self._x[low:high], self._y[low:high])])
            found = self._fits[key] = (base, slope, intercept)
        base, slope, intercept = found
        return intercept + slope * (utc - base)

    def arrival_clock_at(self, utc):
        """The moment of UTC `utc` on the arrivals' clock, None before any fix."""
        offset = self.offset_at(utc)
        return None if offset is None else utc + offset - self.delay

    def utc_at(self, moment):
        """The UTC of a moment of the arrivals' clock, None before any fix."""
        if not self._x:
            return None
        utc = moment - self._y[len(self._y) // 2] + self.delay
        for _ in range(3):  # the slope is tiny: this settles at once
            utc = moment - self.offset_at(utc) + self.delay
        return utc

    def state(self):
        """The mapping at its newest fix, as texts (a recording's metadata)."""
        if not self._x:
            return {"fixes": str(self.fixes)}
        newest = self._x[-1]
        base, slope, _ = self._fits.get(int(math.floor(newest / 10.0))) or (None, 0.0, None)
        if base is None:
            self.offset_at(newest)
            base, slope, _ = self._fits[int(math.floor(newest / 10.0))]
        return {
            "fixes": str(self.fixes),
            "utc_s": "%.6f" % newest,
            "arrival_minus_utc_s": "%.6f" % self.offset_at(newest),
            "drift_ppm": "%.3f" % (slope * 1e6),
            "delay_s": "%.6f" % self.delay,
            "span_s": "%.3f" % (newest - self._x[0]),
        }


def wall_clock_offset(clock):
    """The host's wall clock less GNSS time now (seconds), from a GnssClock
    fed with arrivals on the monotonic clock; None before any fix."""
    if not clock.ready:
        return None
    before = time.monotonic()
    wall = time.time()
    after = time.monotonic()
    moment = (before + after) / 2
    return wall - clock.utc_at(moment)
