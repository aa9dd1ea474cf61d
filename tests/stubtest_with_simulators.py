"""mypy's stubtest, with the simulated Vimba API standing in for the vendor's
binding (which ships only with its SDK), so the Allied Vision module imports."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from simulated_devices import allied_vimba  # noqa: E402

allied_vimba.install()

from mypy.stubtest import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
