"""Device time with each frame: getFrameAndInfo, the camera's counter mapped
onto the host's clocks, and SDK objects that cannot say.

The goal is checked in compressed time: the simulated camera's host clock
(simulated_devices.device_time.VirtualHost) stands in for the module's
`time`, frame n is exposed at n / 30 s of it and reaches the host 1-30 ms
later, and the camera's counter drifts by 50 ppm; a minute of frames then
takes as long as the module needs to publish them.
"""
import os
import threading
import time

import pytest

import libs.kx_camera_basler as basler
from simulated_devices import allied_vimba, basler_pylon
from simulated_devices.device_time import DeviceTime, VirtualHost
from tests.alliedvision_helpers import av
from tests.device_helpers import WAIT, wait_until

# The goal: every frame exposed after the first 10 s is mapped within 2 ms.
SETTLE = 10.0
GOAL = 0.002
FPS = 30.0
SECONDS = 60.0
KEYS = {"frame_id", "timestamp", "host_time", "host_monotonic", "exposure_time", "exposure_monotonic"}


@pytest.fixture
def world(monkeypatch):
    world = basler_pylon.World(timeout_scale=0.01)
    monkeypatch.setattr(basler, "pylon", world.activate())
    yield world
    basler_pylon.World().activate()


@pytest.fixture
def system():
    sim = allied_vimba.reset()
    yield sim
    allied_vimba.reset()


class Collector(object):
    """A frame source that, for each new frame, keeps what getFrameAndInfo gave for the
    frame before (published by then), until the virtual host has run `seconds`."""

    def __init__(self, host, seconds, frames, power_cycle_at=None, uptime_after=0.5):
        self.host = host
        self.seconds = seconds
        self.frames = frames
        self.power_cycle_at = power_cycle_at
        self.uptime_after = uptime_after
        self.cam = None
        self.device_time = None
        self.ready = threading.Event()
        self.done = threading.Event()
        self.infos = {}

    def __call__(self, index):
        # Time stands still until the test holds the camera object.
        self.ready.wait(WAIT)
        if not self.done.is_set():
            _, info = self.cam.getFrameAndInfo()
            if info is not None:
                self.infos[info["frame_id"]] = info
            elapsed = self.host.monotonic() - self.host.start
            if self.power_cycle_at is not None and elapsed >= self.power_cycle_at:
                self.power_cycle_at = None
                self.device_time.power_cycle(self.uptime_after)
            if elapsed >= self.seconds:
                self.done.set()
        return self.frames[index % len(self.frames)]


def start_basler(world, monkeypatch, collector, device_time, device_class):
    monkeypatch.setattr(basler, "time", collector.host)
    sim = world.add_camera("40000001", device_class=device_class, width=32, height=24,
                           frame_source=collector, device_time=device_time)
    return basler.kx_camera("40000001"), sim


def start_alliedvision(system, monkeypatch, collector, device_time, device_class):
    monkeypatch.setattr(av, "time", collector.host)
    device = system.add_camera("50-0536", width=32, height=24, fps=None, device_time=device_time)
    device.frame_source = collector
    return av.kx_camera("50-0536"), device


@pytest.mark.parametrize("kind, device_class, tick_rate, drift, power_cycle_at, uptime_after", [
    ("basler", "BaslerUsb", 1e9, 50e-6, None, None),
    ("basler", "BaslerGigE", 125e6, -50e-6, None, None),
    ("alliedvision", None, 1e9, 50e-6, None, None),
    # The counter starts again from zero (it goes back), or jumps ahead: the
    # estimate starts afresh.
    ("basler", "BaslerUsb", 1e9, 50e-6, 25.0, 0.5),
    ("alliedvision", None, 1e9, -50e-6, 25.0, 0.5),
    ("alliedvision", None, 1e9, 50e-6, 25.0, 5000.0),
])
def test_mapped_exposure_within_2_ms_after_10_s(world, system, monkeypatch, kind, device_class, tick_rate, drift,
                                                power_cycle_at, uptime_after):
    host = VirtualHost(fps=FPS)
    device_time = DeviceTime(tick_rate=tick_rate, drift=drift, uptime=1234.5, seed=7, virtual=host)
    frames = basler_pylon.ready_frames(32, 24)
    seconds = SECONDS + (power_cycle_at or 0)
    collector = Collector(host, seconds, frames, power_cycle_at, uptime_after)
    collector.device_time = device_time
    start = start_basler if kind == "basler" else start_alliedvision
    cam, _ = start(world if kind == "basler" else system, monkeypatch, collector, device_time, device_class)
    try:
        collector.cam = cam
        collector.ready.set()
        assert collector.done.wait(120), "the virtual minute did not pass"
    finally:
        cam.stop()
        cam.t1.join(WAIT)
    restart = host.start + power_cycle_at if power_cycle_at else host.start
    errors = []
    for frame_id, info in collector.infos.items():
        truth = device_time.truth[frame_id]
        assert set(info) >= KEYS and info["timestamp"] is not None
        # The UTC exposure is the monotonic one, read on the host's UTC clock of that moment.
        assert info["exposure_time"] == pytest.approx(
            info["host_time"] - (info["host_monotonic"] - info["exposure_monotonic"]), abs=1e-6)
        if truth > restart + SETTLE:
            errors.append(abs(info["exposure_monotonic"] - truth))
    assert len(errors) > (SECONDS - SETTLE) * FPS * 0.9
    print("%s %s: max |mapped - truth| %.3f ms over %d frames" % (kind, device_class, max(errors) * 1e3,
                                                                   len(errors)))
    assert max(errors) < GOAL


EMULATION = os.environ.get("PYLON_CAMEMU", "0") not in ("", "0")


def live_basler_standin(world, system, device_class):
    sim = world.add_camera("40000001", device_class=device_class, width=32, height=24, fps=60)
    return basler.kx_camera("40000001"), sim.device_time


def live_basler_emulation(world, system, device_class):
    if not EMULATION:
        pytest.fail("needs the SDK's camera emulation (PYLON_CAMEMU)")
    basler_pylon.World().activate()
    from pypylon import pylon
    basler.pylon = pylon
    return basler.kx_camera("0815-0000"), None


def live_alliedvision(world, system, device_class):
    device = system.add_camera("50-0536", width=32, height=24, fps=60)
    return av.kx_camera("50-0536"), device.device_time


@pytest.mark.parametrize("start, device_class", [
    (live_basler_standin, "BaslerUsb"),
    (live_basler_standin, "BaslerGigE"),
    (live_basler_emulation, None),
    (live_alliedvision, None),
], ids=["basler-standin-usb", "basler-standin-gige", "basler-emulation", "alliedvision"])
def test_info_comes_with_each_frame(world, system, monkeypatch, start, device_class):
    """IDs rise, the info belongs to the frame beside it, exposures lie just before their host times.
    The SDK's emulation stamps every frame 0, which says it has no time stamp: None."""
    monkeypatch.setattr(basler, "pylon", basler.pylon)  # restored after the emulation's case
    cam, device_time = start(world, system, device_class)
    seen = []
    try:
        assert wait_until(lambda: cam.getFlagAndFrame()[0])
        deadline = time.monotonic() + WAIT
        while len(seen) < 5 and time.monotonic() < deadline:
            frame, info = cam.getFrameAndInfo()
            if not seen or info["frame_id"] != seen[-1][1]["frame_id"]:
                seen.append((frame, info))
            time.sleep(0.005)
    finally:
        cam.stop()
        cam.t1.join(WAIT)
    assert len(seen) == 5
    ids = [info["frame_id"] for _, info in seen]
    assert ids == sorted(set(ids))
    for frame, info in seen:
        assert set(info) >= KEYS and frame is not None and frame.ndim == 3
        assert 0 <= time.time() - info["host_time"] < 120 and 0 <= time.monotonic() - info["host_monotonic"] < 120
        if device_time is None:
            assert (info["timestamp"], info["exposure_time"], info["exposure_monotonic"]) == (None, None, None)
            continue
        assert isinstance(info["timestamp"], int)
        # Exposed before the host took it (delays up to 30 ms; a young estimate on a
        # loaded machine may be later, never much).
        assert -1e-6 <= info["host_time"] - info["exposure_time"] < 1.0
        assert -1e-6 <= info["host_monotonic"] - info["exposure_monotonic"] < 1.0
        assert abs(info["exposure_monotonic"] - device_time.truth[info["frame_id"]]) < 0.5
    # The caller's own copy: changing it changes nothing published.
    _, info = cam.getFrameAndInfo()
    info["frame_id"] = "changed"
    assert cam.getFrameAndInfo()[1]["frame_id"] != "changed"


def test_no_frame_no_info(world, system):
    world.add_camera("40000001", width=32, height=24).script(then="timeout")
    cam = basler.kx_camera("40000001")
    try:
        assert cam.getFrameAndInfo() == (None, None)
    finally:
        cam.stop()
        cam.t1.join(WAIT)
    bare = av.kx_camera.__new__(av.kx_camera)
    assert bare.getFrameAndInfo() == (None, None)


class Refuses(Exception):
    pass


def refusing(*args):
    raise Refuses("the SDK cannot say")


@pytest.mark.parametrize("kind", ["basler", "alliedvision"])
@pytest.mark.parametrize("fault", ["missing", "raises", "not a number"])
def test_sdk_without_ids_or_time_stamps_changes_nothing_for_the_frame(world, system, monkeypatch, kind, fault):
    replacement = {"missing": None, "raises": refusing, "not a number": lambda self: "n/a"}[fault]
    if kind == "basler":
        names = ["GetID", "GetBlockID", "GetImageNumber", "GetTimeStamp"]
        owner = basler_pylon._GrabResult
    else:
        names = ["get_id", "get_timestamp"]
        owner = allied_vimba.Frame
    for name in names:
        if replacement is None:
            monkeypatch.delattr(owner, name)
        else:
            monkeypatch.setattr(owner, name, replacement)
    if kind == "basler":
        sim = world.add_camera("40000001", width=32, height=24, fps=200)
        cam = basler.kx_camera("40000001")
        published = lambda: sim.converted  # noqa: E731
    else:
        device = system.add_camera("50-0536", width=32, height=24, fps=200)
        cam = av.kx_camera("50-0536")
        published = lambda: cam.handler.published  # noqa: E731
    try:
        assert wait_until(lambda: published() >= 5)
        flag, frame = cam.getFlagAndFrame()
        _, info = cam.getFrameAndInfo()
    finally:
        cam.stop()
        cam.t1.join(WAIT)
    assert flag is True and frame is not None
    assert all(info[key] is None for key in ("frame_id", "timestamp", "exposure_time", "exposure_monotonic"))
    assert info["host_time"] is not None
    if kind == "alliedvision":
        assert device.handler_errors == [] and cam.handler.deliveries >= cam.handler.published >= 5


def test_a_simulated_camera_exposes_its_frames_in_order_when_they_are_handed_over_back_to_back(monkeypatch):
    """A loaded host hands frames over late, then several at once: each was
    still exposed after the one before, so the counter never goes back (the
    module would take that for a power cycle and start its mapping afresh)."""
    from simulated_devices import device_time

    arrivals = iter([100.0] + [100.2 + n * 1e-4 for n in range(60)])
    monkeypatch.setattr(device_time, "time", type("Host", (), {"monotonic": staticmethod(lambda: next(arrivals))}))
    clock = DeviceTime(tick_rate=125e6, seed=3)
    frames = [clock.next_frame(frame_id) for frame_id in range(60)]
    assert all(earlier[0] < later[0] and earlier[1] <= later[1] for earlier, later in zip(frames, frames[1:]))
    assert all(exposure <= arrival for exposure, _, arrival in frames)


class ScriptedShares(object):
    """random.Random's place in a DeviceTime: each frame's share of the delay range, as listed."""

    def __init__(self, shares):
        self._shares = iter(shares)

    def random(self):
        return next(self._shares)


def test_a_young_estimate_never_puts_an_exposure_after_the_host_took_the_frame(system, monkeypatch):
    """A second of frames 1 ms late, then frames 30 ms late: over so short a span
    the envelope's slope is steep, and a frame that is not the earliest of its
    second would be mapped after its own arrival, which no delay allows."""
    host = VirtualHost(fps=FPS)
    device_time = DeviceTime(tick_rate=1e9, drift=0.0, uptime=10.0, virtual=host)
    device_time._random = ScriptedShares([0.0] * int(FPS) + [1.0] * int(4 * FPS))
    collector = Collector(host, 3.0, basler_pylon.ready_frames(32, 24))
    collector.device_time = device_time
    cam, _ = start_alliedvision(system, monkeypatch, collector, device_time, None)
    try:
        collector.cam = cam
        collector.ready.set()
        assert collector.done.wait(120), "the virtual seconds did not pass"
    finally:
        cam.stop()
        cam.t1.join(WAIT)
    mapped = [info for info in collector.infos.values() if info["exposure_monotonic"] is not None]
    assert len(mapped) > 2 * FPS
    assert all(info["exposure_monotonic"] <= info["host_monotonic"] for info in mapped)
