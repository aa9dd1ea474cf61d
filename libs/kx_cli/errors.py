"""How a command fails: one line on standard error and an exit status."""
import argparse

# Exit statuses of the kx command.
OK = 0
PROBLEM = 1  # the command ran, and found something wrong (doctor, no fix, damaged container)
BAD_INPUT = 2  # the command could not do what was asked
INTERRUPTED = 130  # Ctrl-C, as shells report it


class CommandError(Exception):
    """A failure the operator can act on; its text is the whole message."""

    def __init__(self, message, status=BAD_INPUT):
        Exception.__init__(self, message)
        self.status = status


def describe_os_error(error):
    """`No such file or directory: 'x.cfg'` rather than `[Errno 2] ...`."""
    text = error.strerror or str(error)
    if error.filename is not None:
        text += ": %r" % (error.filename,)
    return text


def positive_seconds(text):
    """An argument type: a positive number of seconds, else argparse's one-line usage error."""
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not value > 0:
        raise argparse.ArgumentTypeError("%r is not a positive number of seconds" % text)
    return value
