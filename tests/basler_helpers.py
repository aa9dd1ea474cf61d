"""What the Basler camera tests share: the module's new log lines, waiting for
the grab thread, and cameras that are stopped and joined after each test."""
import pytest

import libs.kx_camera_basler as basler
from tests.device_helpers import new_log_lines, wait_until  # noqa: F401




@pytest.fixture
def log_lines():
    """(level, message) of every line the module logged since the test began."""
    return new_log_lines(basler)


@pytest.fixture
def cameras():
    """Constructs kx_camera objects; each is stopped and its grab thread joined afterwards."""
    made = []

    def make(*args, **kwargs):
        cam = basler.kx_camera(*args, **kwargs)
        made.append(cam)
        return cam

    yield make
    for cam in made:
        cam.stop()
        cam.t1.join(timeout=15)
        assert not cam.t1.is_alive(), "grab thread still running"
        # The module leaves its camera open for the life of the process; a
        # test gives it back so the next one starts from a closed device.
        cam.cam.Close()
