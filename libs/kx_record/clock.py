"""The recording's clock: the monotonic clock, anchored to UTC once at the start.

Times in the files never jump: a step of the wall clock (NTP, or the GNSS
receiver setting a clock that had no battery) is noticed by check() and
kept in `steps`, for an event on /log and the file's kx.clock.steps record.
Both clocks are read through this module's `time`, so a test can fake them.
"""
import threading
import time

from libs.kx_geotag.gnss_clock import GnssClock
from libs.kx_timesync.sample import LINE_BAUD, line_delay

# A change of the wall clock against the monotonic one larger than this is a
# step; NTP's slewing stays far below it.
CLOCK_STEP_SECONDS = 0.5


def utc_text(ns):
    """ns since the epoch as ISO UTC to the nanosecond."""
    return "%s.%09dZ" % (time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 1000000000)), ns % 1000000000)


def wall_ns():
    """The wall clock now, ns since the epoch."""
    return int(round(time.time() * 1e9))


class Clock(object):
    """The monotonic clock anchored to UTC now; ns() reads it, check() looks
    for steps of the wall clock."""

    def __init__(self, gnss_baud=None):
        """gnss_baud: the receiver's line rate, for the fixes' least delay (see GnssClock)."""
        self.anchor_monotonic = time.monotonic()
        self.anchor_ns = int(round(time.time() * 1e9))
        self.offset = 0.0  # the wall clock less ours at the last check, seconds
        self.steps = []  # (recording time ns, step s)
        # The receiver's UTC on this clock, from the fixes' arrivals (their log times).
        self.gnss = GnssClock(line_delay(gnss_baud or LINE_BAUD))
        self._gnss_lock = threading.Lock()

    def ns(self, monotonic=None):
        """A moment of the monotonic clock (now unless given) as ns since the epoch."""
        if monotonic is None:
            monotonic = time.monotonic()
        return self.anchor_ns + int(round((monotonic - self.anchor_monotonic) * 1e9))

    def check(self):
        """The wall clock's step since the last check in seconds (and when, in
        ns), or None; slow drift is followed without a word."""
        monotonic = time.monotonic()
        offset = time.time() - self.anchor_ns / 1e9 - (monotonic - self.anchor_monotonic)
        step = offset - self.offset
        self.offset = offset
        if abs(step) < CLOCK_STEP_SECONDS:
            return None
        at = self.ns(monotonic)
        self.steps.append((at, step))
        return step, at

    def add_fix(self, utc_ns, arrival_ns):
        """A fix's UTC and its arrival on this clock (both ns), for the mapping."""
        with self._gnss_lock:
            self.gnss.add(utc_ns / 1e9, arrival_ns / 1e9)

    def gnss_offset(self):
        """The wall clock less GNSS time (seconds) at the newest fix, None before one."""
        with self._gnss_lock:
            if not self.gnss.ready:
                return None
            utc = float(self.gnss.state()["utc_s"])
            return self.gnss.arrival_clock_at(utc) + self.offset - utc

    def gnss_metadata(self):
        """The file's kx.clock.gnss record: the mapping's state at the file's close, None without fixes."""
        with self._gnss_lock:
            if not self.gnss.ready:
                return None
            record = self.gnss.state()
        record["wall_clock_offset_from_gnss_s"] = "%.6f" % self.gnss_offset()
        record["maps"] = "receiver UTC onto this clock: arrival - UTC, lower envelope, less delay_s"
        return record

    def step_text(self, step):
        """The /log line of a step that check() found."""
        return ("clock step: the wall clock jumped %s by %.3f s (it now reads %s UTC); the recording's "
                "times stay on the monotonic clock anchored at %s UTC" % (
                    "forward" if step > 0 else "back", abs(step), utc_text(wall_ns()), utc_text(self.anchor_ns)))

    def metadata(self):
        """The file's kx.clock record: the anchoring."""
        return {
            "times": "monotonic clock anchored to UTC at the start; never stepped",
            "anchor_utc": utc_text(self.anchor_ns),
            "anchor_utc_ns": str(self.anchor_ns),
            "anchor_monotonic_s": "%.9f" % self.anchor_monotonic,
            "step_threshold_s": str(CLOCK_STEP_SECONDS),
            "steps": str(len(self.steps)),
            "wall_clock_offset_s": "%.6f" % self.offset,
            # Frames are placed by the receiver's UTC mapped onto this clock
            # from these arrivals, not by the wall clock's anchoring.
            "fix_log_time": "arrival",
            "fix_delay_s": "%.6f" % self.gnss.delay,
        }

    def steps_metadata(self):
        """The kx.clock.steps record written at a file's close, or None without steps."""
        if not self.steps:
            return None
        record = self.metadata()
        for number, (at, step) in enumerate(self.steps, 1):
            record["step_%d" % number] = "%+.6f s at %s" % (step, utc_text(at))
        return record
