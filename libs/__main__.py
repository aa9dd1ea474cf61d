"""`python -m libs`: the operator's command, the same as `kx`."""
import sys

from libs.kx_cli.main import main

if __name__ == "__main__":
    sys.exit(main())
