"""How late the reader took a fix beyond the least late of its neighbours.

A fix is only ever read late: after the receiver's latency and the line
(the delay estimate), the reader thread still has to wake up, and on a
loaded box that takes milliseconds to tens of them.  chrony's median filter
would keep the typical wake-up as an offset.  Arrival less UTC on the
monotonic clock, over the last `window` seconds (or MIN_FIXES fixes where
those reach further back), has its floor at the least delayed fix; each
fix's height above that floor is its own wake-up, taken off its sample.

The window is short because the floor is only flat while the host clock's
rate holds: chrony slewing at its fastest (83 ms/s) tilts it by that much
per second of window (3 s at 1 Hz); at the rate errors of a running box
(ppm) it is flat.
"""
import collections

WINDOW = 1.0  # seconds of fixes the floor is taken over ...
MIN_FIXES = 4  # ... and at least this many, so that a receiver at 1 Hz has a floor too (over 3 s)
# Above the floor by more than this is no wake-up but a receiver whose time
# moved (a restart, a re-resolved second): the floor starts afresh there.
MAX_WAKE_UP = 0.5


class ArrivalFloor(object):
    def __init__(self, window=WINDOW):
        self.window = float(window)
        self._arrivals = collections.deque()  # (host_monotonic, host_monotonic - utc)

    def wake_up(self, host_monotonic, utc):
        """Seconds the fix read at `host_monotonic` came later than the floor; 0 for the floor itself."""
        if self.window <= 0:
            return 0.0
        late = host_monotonic - utc
        arrivals = self._arrivals
        if arrivals and arrivals[-1][0] > host_monotonic:  # not in the order read: start afresh
            arrivals.clear()
        while len(arrivals) >= MIN_FIXES and arrivals[0][0] < host_monotonic - self.window:
            arrivals.popleft()
        arrivals.append((host_monotonic, late))
        floor = min(a for _, a in arrivals)
        if late - floor > MAX_WAKE_UP:
            arrivals.clear()
            arrivals.append((host_monotonic, late))
            return 0.0
        return late - floor
