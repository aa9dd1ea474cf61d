"""kx with the Basler stand-in in place of the SDK: a USB camera that knows
its temperature, a GigE camera, and (with KX_STANDIN_SILENT=1) a camera that
never delivers a frame."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import libs.kx_camera_basler as basler  # noqa: E402
from libs.kx_cli.main import main  # noqa: E402
from simulated_devices import basler_pylon  # noqa: E402

world = basler_pylon.World(timeout_scale=1.0)
world.add_camera("40000001", device_class="BaslerUsb", model="acA1920-40uc", temperature=41.5)
world.add_camera("21000002", device_class="BaslerGigE", model="acA1300-60gc", ip="192.168.3.7", temperature=None)
if os.environ.get("KX_STANDIN_SILENT"):
    world.add_camera("40000003", device_class="BaslerUsb", model="acA1920-40uc").script(then="timeout")
basler.pylon = world.activate()

if __name__ == "__main__":
    sys.exit(main())
