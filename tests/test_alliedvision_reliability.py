"""Allied Vision camera objects over many lives: nothing left behind, and
stop requests that meet the streaming thread at any point."""
import collections
import gc
import os
import threading
import weakref

import pytest

from simulated_devices import allied_vimba

from tests.alliedvision_helpers import WAIT, av, bare_camera, clock, finish, system, wait_until  # noqa: F401

SANITIZED = bool(os.environ.get("KX_SANITIZED"))


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def kinds():
    """How many objects of each type the collector tracks."""
    return collections.Counter(type(obj).__name__ for obj in gc.get_objects())


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_construct_and_stop_cycles_leave_nothing_behind(clock, system, capsys, monkeypatch):
    # pytest keeps every log record it sees; the module's own log file is enough here.
    monkeypatch.setattr(av.l, "propagate", False)
    device = system.add_camera("40-0002", fps=200)

    def cycle():
        cam = av.kx_camera("40-0002")
        assert wait_until(lambda: cam.getFlagAndFrame()[0])
        cam.stop()
        finish(cam)
        del device.writes[:]  # the simulation's own record
        return weakref.ref(cam), weakref.ref(cam.handler), weakref.ref(cam.handler.frame)

    for _ in range(5):  # the allocator's and the logger's first steps
        cycle()
    capsys.readouterr()
    gc.collect()
    threads, fds, objects, rss = threading.enumerate(), open_fds(), kinds(), rss_kib()
    entries, opens = system.api_entries, device.opens

    left = [cycle() for _ in range(200)]
    capsys.readouterr()
    gc.collect()

    assert [ref for refs in left for ref in refs if ref() is not None] == []
    del left
    assert threading.enumerate() == threads
    assert open_fds() == fds
    grown = kinds() - objects
    assert sum(grown.values()) < 200, grown.most_common(5)
    if not SANITIZED:
        assert rss_kib() - rss < 16 * 1024
    # Search, set-up, streaming thread and stop: four API contexts a cycle,
    # and the camera opened twice (set-up, streaming); every one left again.
    assert (system.api_entries - entries, device.opens - opens) == (4 * 200, 2 * 200)
    assert system.api_depth == 0 and device.open_depth == 0 and not device.streaming


@pytest.mark.parametrize("delay", [0.0, 0.001, 0.01])
def test_stop_meets_the_streaming_thread_at_any_point(system, delay):
    """stop right after run: before the handler exists, while the camera opens,
    while streaming starts; the thread always ends and leaves the camera."""
    device = system.add_camera("40-0002", fps=None)
    device.pixel_format = allied_vimba.PixelFormat.Bgr8
    with av.Vimba.get_instance() as vimba:
        api_camera = vimba.get_camera_by_id("40-0002")
    ended = threading.Event()
    for _ in range(30):
        cam = bare_camera(stopCam=False, serial="40-0002", cam=api_camera)
        cam.run()
        ended.wait(delay)
        cam.stop()
        finish(cam)
        assert (cam.stopCam, cam.flag) == (True, False)
    assert device.handler_errors == [] and not device.streaming
    assert system.api_depth == 0 and device.open_depth == 0


def test_stop_from_several_threads_at_once(clock, system):
    device = system.add_camera("40-0002", fps=None)
    cam = av.kx_camera("40-0002")
    assert wait_until(lambda: device.delivered > 10)
    go = threading.Event()
    failures = []

    def stopper():
        go.wait(WAIT)
        try:
            cam.stop()
        except Exception as error:  # pragma: no cover - the failure this test looks for
            failures.append(error)

    stoppers = [threading.Thread(target=stopper) for _ in range(4)]
    for thread in stoppers:
        thread.start()
    go.set()
    for thread in stoppers:
        thread.join(WAIT)
    finish(cam)
    assert failures == [] and not device.streaming and system.api_depth == 0
