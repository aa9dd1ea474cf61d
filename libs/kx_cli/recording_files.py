"""What kx record, info and replay share: telling a recording from a container,
and the recorder's packages, named by their extra when missing."""
import os

from libs.kx_cli.errors import PROBLEM, CommandError

# which a container's `kx info` must not need.
MCAP_MAGIC = b"\x89MCAP0\r\n"


def needs_recorder_packages():
    """The recorder's packages, or one line that names the extra."""
    try:
        import mcap  # noqa: F401
    except ImportError as error:
        raise CommandError("recordings need %s, which is not installed (pip install 'kx-libs[record]')"
                           % (error.name or "mcap"), PROBLEM)


def is_recording(path):
    if path.lower().endswith(".mcap"):
        return True
    if os.path.isdir(path):
        try:
            return any(name.lower().endswith(".mcap") for name in os.listdir(path))
        except OSError:
            return False
    try:
        with open(path, "rb") as f:
            return f.read(len(MCAP_MAGIC)) == MCAP_MAGIC
    except OSError:
        return False
