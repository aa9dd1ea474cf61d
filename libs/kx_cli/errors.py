"""How a command fails: one line on standard error and an exit status."""
import argparse

# Exit statuses of the kx command; each means one thing, so scripts can act on it.
OK = 0
PROBLEM = 1  # the command ran and found something wrong: a damaged container, no camera,
#              no frame in time, no fix, a missing SDK or package
BAD_INPUT = 2  # usage and bad arguments only
INTERRUPTED = 130  # Ctrl-C, as shells report it

STATUS_HELP = ("exit status: 0 done; 1 the command ran and found a problem (a damaged container, no camera, "
               "no frame in time, no fix, a missing SDK); 2 usage or bad arguments; 130 Ctrl-C")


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


def positive_count(text):
    """An argument type: a whole number above 0."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("%r is not a whole number above 0" % text)
    return value


def positive_rate(text):
    """An argument type: a positive number of times a second."""
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0 < value <= 1000:
        raise argparse.ArgumentTypeError("%r is not a rate between 0 and 1000 a second" % text)
    return value
