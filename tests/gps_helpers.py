"""What the GNSS module's tests share: libs.kx_gps itself (with the UBX
stand-in where pyubx2 cannot be installed), the simulated receiver, receiver
objects that are stopped and joined after each test, and the module's log."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

try:
    import libs.pyubx2  # noqa: F401
    PYUBX2_MISSING = None
except ImportError as error:
    PYUBX2_MISSING = ("pyubx2 is not installed here (no release for Python %d.%d: %s); the module's own "
                      "tests run on simulated_devices.ubx_standin" % (sys.version_info[:2] + (error,)))
    from simulated_devices import ubx_standin
    sys.modules["libs.pyubx2"] = ubx_standin

import libs.kx_gps as gps  # noqa: E402
from simulated_devices.ubx_receiver import SimulatedReceiver  # noqa: E402

needs_pyubx2 = pytest.mark.skipif(PYUBX2_MISSING is not None, reason=PYUBX2_MISSING or "")

from tests.device_helpers import WAIT, new_log_lines, wait_until  # noqa: E402,F401

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A child interpreter's first lines: the checkout on the path and, where
# pyubx2 is missing, the UBX stand-in in place of libs.pyubx2.
PRELUDE = textwrap.dedent("""
    import sys
    sys.path.insert(0, %r)
    try:
        import libs.pyubx2
    except ImportError:
        from simulated_devices import ubx_standin
        sys.modules["libs.pyubx2"] = ubx_standin
""") % ROOT


def run_script(body, timeout=120, **kwargs):
    """Runs PRELUDE and `body` in a fresh interpreter; the completed process."""
    script = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout, **kwargs)


def finish(receiver_object):
    receiver_object.t1.join(timeout=WAIT)
    assert not receiver_object.t1.is_alive(), "reader thread still running"


@pytest.fixture
def receiver():
    """A simulated receiver at 9600 baud."""
    with SimulatedReceiver() as simulated:
        yield simulated


@pytest.fixture
def receivers():
    """Constructs kx_gps objects; each is stopped and its reader thread joined afterwards."""
    made = []

    def make(*args, **kwargs):
        obj = gps.kx_gps(*args, **kwargs)
        made.append(obj)
        return obj

    yield make
    for obj in made:
        if obj.t1.is_alive():
            obj.stop()
        finish(obj)


@pytest.fixture
def log_lines():
    """(level, message) of every line the module logged since the test began."""
    return new_log_lines(gps)


def reader_threads():
    return [thread for thread in threading.enumerate() if getattr(thread, "_target", None) is not None
            and getattr(thread._target, "__name__", "") == "loop_gps"]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))
