"""What the device modules' tests share: waiting for a background thread and
reading the lines a module logged since a test began."""
import os
import time

# Generous: the suite may run on a loaded machine or under emulation.
WAIT = 30.0


def wait_until(predicate, seconds=WAIT):
    """Polls `predicate` until it holds; False if it still does not after `seconds`."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def new_log_lines(module):
    """A callable giving (level, message) of every line `module` logged from now on."""
    path = module.logfile
    start = os.path.getsize(path)

    def read():
        for handler in module.l.handlers:
            handler.flush()
        with open(path) as log:
            log.seek(start)
            text = log.read()
        return [tuple(line.split(" - ", 3)[2:]) for line in text.splitlines()]

    return read


class UnprintableError(Exception):
    """An error whose text cannot be made: error handling that reports it must not fail."""

    def __str__(self):
        raise RuntimeError("this error has no text")


def messages(lines, prefix=""):
    return [message for _, message in lines if message.startswith(prefix)]
