"""kx with simulated cameras: two Allied Vision cameras on the simulated Vimba
API and, with KX_BASLER_STANDIN set, the Basler stand-in in place of the SDK
(a USB camera that knows its temperature and a GigE camera; with
KX_BASLER_STANDIN=silent also a camera that never delivers a frame).
KX_AV_STALL=1 makes the second Allied Vision camera deliver nothing;
KX_BASLER_TEMPERATURE sets the USB camera's reading (nan, inf, ...).
KX_DISK_HANGS_AFTER=S makes every sync hang S seconds after start;
KX_SIGNAL_AT_START=INT or TERM signals kx as the recording's file is made.
Where pyubx2 has no release (Python 3.7), the tests' UBX stand-in takes
the place of libs.pyubx2, as in the GNSS module's own tests."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from simulated_devices import allied_vimba  # noqa: E402

try:
    import pyubx2  # noqa: F401
except ImportError:
    from simulated_devices import ubx_standin

    sys.modules["libs.pyubx2"] = ubx_standin

allied_vimba.install()
allied_vimba.system().add_camera("50-0536", model="1800 U-240c", width=640, height=480, fps=30)
stalled = allied_vimba.system().add_camera("50-0537", model="1800 U-500c", width=320, height=240, fps=30)
if os.environ.get("KX_AV_STALL"):
    stalled.mode = "stall"

if os.environ.get("KX_BASLER_STANDIN"):
    import libs.kx_camera_basler as basler  # noqa: E402
    from simulated_devices import basler_pylon  # noqa: E402

    world = basler_pylon.World(timeout_scale=1.0)
    world.add_camera("40000001", device_class="BaslerUsb", model="acA1920-40uc",
                     temperature=float(os.environ.get("KX_BASLER_TEMPERATURE", "41.5")))
    world.add_camera("21000002", device_class="BaslerGigE", model="acA1300-60gc", ip="192.168.3.7", temperature=None)
    if os.environ["KX_BASLER_STANDIN"] == "silent":
        world.add_camera("40000003", device_class="BaslerUsb", model="acA1920-40uc").script(then="timeout")
    basler.pylon = world.activate()

if os.environ.get("KX_DISK_HANGS_AFTER"):
    # A disk that stops answering: every sync from then on waits for ever;
    # kx record gives the end of the recording 2 s.
    import threading
    import time

    from libs.kx_cli import record_command  # noqa: E402

    record_command.STOP_SECONDS = 2.0
    hangs_at = time.monotonic() + float(os.environ["KX_DISK_HANGS_AFTER"])
    def hanging(real_sync):
        def sync(fd):
            if time.monotonic() >= hangs_at:
                threading.Event().wait()
            return real_sync(fd)
        return sync

    os.fsync, os.fdatasync = hanging(os.fsync), hanging(os.fdatasync)

if os.environ.get("KX_SIGNAL_AT_START"):
    # Ctrl-C (INT) or SIGTERM a moment after the recording's file was created.
    import signal

    from libs.kx_record import mcap_writer  # noqa: E402

    real_start = mcap_writer.McapWriter.start

    def start(self, *args, **kwargs):
        os.kill(os.getpid(), getattr(signal, "SIG" + os.environ["KX_SIGNAL_AT_START"]))
        return real_start(self, *args, **kwargs)

    mcap_writer.McapWriter.start = start

from libs.kx_cli.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
