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


def _argument_type(name, convert, fits, message):
    """An argument type: `convert` the text and check that it `fits`, else
    argparse's one-line usage error, `message` with the text given."""
    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not fits(value):
            raise argparse.ArgumentTypeError(message % (text,))
        return value
    parse.__name__ = name
    return parse


positive_seconds = _argument_type("positive_seconds", float, lambda v: v > 0,
                                  "%r is not a positive number of seconds")
positive_count = _argument_type("positive_count", int, lambda v: v >= 1, "%r is not a whole number above 0")
positive_rate = _argument_type("positive_rate", float, lambda v: 0 < v <= 1000,
                               "%r is not a rate between 0 and 1000 a second")
positive_number = _argument_type("positive_number", float, lambda v: 0 < v < float("inf"),
                                 "%r is not a positive number")
non_negative_number = _argument_type("non_negative_number", float, lambda v: 0 <= v < float("inf"),
                                     "%r is not a number of 0 or more")
jpeg_quality = _argument_type("jpeg_quality", int, lambda v: 1 <= v <= 100,
                              "%r is not a JPEG quality from 1 to 100")
