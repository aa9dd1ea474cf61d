"""A camera's own clock, as the simulated cameras give it with each frame.

A real camera stamps each frame with a tick counter that starts at its
power-up and runs at its own rate, off by the drift of its crystal; the frame
reaches the host some milliseconds after the exposure. `DeviceTime` plays
that for one camera and keeps the truth, so tests can check what the camera
modules make of it:

    clock = DeviceTime(tick_rate=125e6, drift=50e-6, seed=1)
    exposure, ticks, arrival = clock.next_frame(frame_id)   # host monotonic s, ticks, s
    clock.truth[frame_id]                                   # the exposure, host monotonic

`truth` and `arrivals` keep the last `keep` frames (FRAMES_KEPT, about five
minutes at 30 frames a second), so a camera that runs for hours does not
grow; `keep=None` keeps every frame for a test that asks for them all.

In real time (the default) a frame handed over now was exposed `delay`
earlier (1-30 ms, jittered), and after the frame before it. With
`virtual=VirtualHost(fps)` time is compressed instead: frame n is exposed at n / fps seconds of the virtual host
clock and arrives `delay` later; the host clock jumps to that arrival when
the frame is handed over. Put the VirtualHost in place of a camera module's
`time`, and a minute of frames takes as long as the module needs for them.
"""
import random
import threading
import time

from simulated_devices.history import RecentMap

# Frames whose truth a clock keeps by default: minutes of frames, a few MB.
FRAMES_KEPT = 10000
# The least time between two exposures, when frames are handed over back to back.
EXPOSURE_SPACING = 1e-4


class VirtualHost(object):
    """A host clock that stands still between frames: `time()`, `monotonic()`, `sleep()`."""

    def __init__(self, fps=30.0, monotonic_start=1000.0, utc_start=1.8e9):
        self.fps = fps
        self.now = monotonic_start
        self.start = monotonic_start
        self.utc_offset = utc_start - monotonic_start
        self._lock = threading.Lock()

    def monotonic(self):
        return self.now

    def time(self):
        return self.now + self.utc_offset

    def sleep(self, seconds):
        time.sleep(min(seconds, 0.001))

    def exposure_of(self, index):
        return self.start + index / self.fps

    def arrive(self, when):
        with self._lock:
            self.now = max(self.now, when)


class DeviceTime(object):
    """Tick counter, delivery delays and the truth for one simulated camera.

    tick_rate      nominal ticks per second (1e9 for nanosecond stamps)
    drift          the counter's rate error (50e-6: 50 ppm fast)
    uptime         seconds the camera has been powered at the first frame
    delay          (low, high) seconds from exposure to the host, uniformly jittered
    virtual        a VirtualHost for compressed time, or None for real time
    keep           frames whose truth and arrival are kept (the last ones), None for all
    """

    def __init__(self, tick_rate=1e9, drift=50e-6, uptime=7.0, delay=(0.001, 0.030), seed=0, virtual=None,
                 keep=FRAMES_KEPT):
        self.tick_rate = tick_rate
        self.drift = drift
        self.delay = delay
        self.virtual = virtual
        self._random = random.Random(seed)
        self._frames = 0
        self._last_exposure = None
        now = virtual.monotonic() if virtual is not None else time.monotonic()
        self.power_up = now - uptime  # host monotonic time of the counter's zero
        self.truth = RecentMap(keep)     # frame ID -> exposure, host monotonic seconds
        self.arrivals = RecentMap(keep)  # frame ID -> when the host got it, host monotonic seconds

    def ticks_at(self, host_monotonic):
        return int((host_monotonic - self.power_up) * self.tick_rate * (1.0 + self.drift))

    def power_cycle(self, uptime=0.5):
        """The counter starts again from zero (power cycle, USB reset)."""
        now = self.virtual.monotonic() if self.virtual is not None else time.monotonic()
        self.power_up = now - uptime

    def next_frame(self, frame_id):
        """(exposure, ticks, arrival) of the frame about to be handed over; the virtual
        host clock, if any, moves on to its arrival."""
        low, high = self.delay
        share = self._random.random()
        if self.virtual is not None:
            exposure = self.virtual.exposure_of(self._frames)
            arrival = exposure + low + (high - low) * share
            self.virtual.arrive(arrival)
        else:
            arrival = time.monotonic()
            # A camera exposes its frames in order: a frame handed over just
            # after another (a loaded host, the delivery catching up) was
            # exposed after it all the same, so its delay is at most the time
            # since that exposure. The counter never goes back between frames.
            if self._last_exposure is not None:
                high = max(low, min(high, arrival - self._last_exposure - EXPOSURE_SPACING))
            exposure = arrival - (low + (high - low) * share)
            if self._last_exposure is not None and exposure <= self._last_exposure:  # handed over at once
                exposure = min(arrival, self._last_exposure + EXPOSURE_SPACING)
        self._last_exposure = exposure
        self._frames += 1
        self.truth[frame_id] = exposure
        self.arrivals[frame_id] = arrival
        return exposure, self.ticks_at(exposure), arrival
