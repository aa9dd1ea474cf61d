"""One simulated box of the fleet demo: an Allied Vision camera on the
simulated Vimba API, a u-blox receiver on a pseudo-terminal read by kx_gps,
and the status server on a loopback port.

Prints "ready PORT" once it serves. Reads commands on standard input:
"unplug" (the camera delivers nothing more), "quit" (or end of input).
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from simulated_devices import allied_vimba  # noqa: E402
from simulated_devices.gnss_drive import Drive  # noqa: E402
from simulated_devices.ubx_receiver import SimulatedReceiver  # noqa: E402

try:
    import libs.pyubx2  # noqa: F401
except ImportError:
    from simulated_devices import ubx_standin

    sys.modules["libs.pyubx2"] = ubx_standin


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--serial", default="50-0536")
    parser.add_argument("--fps", type=float, default=10.0, help="the camera's frame rate")
    parser.add_argument("--size", default="160x120", help="the camera's frame size")
    parser.add_argument("--fix-rate", type=float, default=1.0, help="solutions a second")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    allied_vimba.install()
    device = allied_vimba.system().add_camera(args.serial, width=width, height=height, fps=args.fps)
    import libs.kx_camera_alliedvision as av
    import libs.kx_gps as kx_gps
    from libs.kx_status import StatusServer

    drive = [s.values() for s in Drive(rate_hz=args.fix_rate).solutions()]
    with SimulatedReceiver(baudrate=115200) as wire:
        wire.stream(rate_hz=args.fix_rate, values=lambda i: drive[i % len(drive)])
        cam = av.kx_camera(args.serial)
        rx = kx_gps.kx_gps("NAV-PVT", wire.port)
        server = StatusServer(cameras=[cam], receivers=[rx], port=args.port).start()
        try:
            sys.stdout.write("ready %d\n" % server.port)
            sys.stdout.flush()
            for line in sys.stdin:
                command = line.strip()
                if command == "unplug":
                    device.mode = "stall"
                elif command == "quit":
                    break
        finally:
            server.stop()
            cam.stop()
            rx.stop()
            cam.t1.join(30)
            rx.t1.join(30)
            wire.stop_streams()


if __name__ == "__main__":
    main()
