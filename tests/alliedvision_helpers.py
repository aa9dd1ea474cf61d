"""What the Allied Vision camera tests share: the simulated Vimba API in place
of the vendor's binding, quick pauses, the module's new log lines, and
cameras that are stopped and joined after each test."""
import os
import sys
import threading
import time
import types

import pytest

from simulated_devices import allied_vimba

# The module imports every public name of `vimba` while it is imported.
allied_vimba.install()
import libs.kx_camera_alliedvision as av  # noqa: E402

from tests.device_helpers import WAIT, messages, new_log_lines, wait_until  # noqa: E402,F401




class QuickClock(object):
    """The module's `time` with pauses cut short and recorded; the clocks are real."""

    def __init__(self):
        self.sleeps = []
        self.time = time.time
        self.monotonic = time.monotonic

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        time.sleep(min(seconds, 0.01))


@pytest.fixture
def clock(monkeypatch):
    quick = QuickClock()
    monkeypatch.setattr(av, "time", quick)
    return quick


@pytest.fixture
def system():
    """A fresh simulated machine; afterwards every context the module entered must have been left."""
    sim = allied_vimba.reset()
    yield sim
    for device in sim.devices:
        device._camera.stop_streaming()


@pytest.fixture
def log_lines():
    """(level, message) of every line the module logged since the test began."""
    return new_log_lines(av)




def finish(cam):
    cam.t1.join(timeout=WAIT)
    assert not cam.t1.is_alive(), "streaming thread still running"


@pytest.fixture
def cameras(clock, system):
    """Constructs kx_camera objects; each is stopped and its thread joined afterwards."""
    made = []

    def make(*args, **kwargs):
        cam = av.kx_camera(*args, **kwargs)
        made.append(cam)
        return cam

    yield make
    for cam in made:
        cam.stop()
        finish(cam)
    assert system.api_depth == 0
    assert all(device.open_depth == 0 and not device.streaming for device in system.devices)


def bare_camera(**attributes):
    """A kx_camera object that was never constructed, with the given attributes."""
    cam = av.kx_camera.__new__(av.kx_camera)
    for name, value in attributes.items():
        setattr(cam, name, value)
    return cam


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Runs a script in a fresh interpreter with the simulated API installed.
SCRIPT_PREAMBLE = """
import sys, time
sys.path.insert(0, {root!r})
from simulated_devices import allied_vimba
allied_vimba.install()
system = allied_vimba.system()
"""


def run_script(body, tmp_path, timeout=120):
    import subprocess
    env = dict(os.environ, ROOT_PATH=str(tmp_path))
    script = SCRIPT_PREAMBLE.format(root=ROOT) + body
    return subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def thread_names():
    return sorted(thread.name for thread in threading.enumerate())


def namespace(**kwargs):
    return types.SimpleNamespace(**kwargs)
