"""`python -m libs.kx_cli`: the `kx` command."""
import sys

from libs.kx_cli.main import main

if __name__ == "__main__":
    sys.exit(main())
