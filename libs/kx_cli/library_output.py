"""The library's own printed lines, held back while a command runs.

The modules print operator events ("creating container...", "Number of
detected Cameras: 2") to standard output. The command prints its own
summary instead and shows those lines only with --verbose; held-back lines
still explain a failure (`last_line`).
"""
import sys
import threading


class _Held(object):
    """A standard-output stand-in that keeps what is written to it."""

    def __init__(self, passthrough):
        self._passthrough = passthrough
        self._lock = threading.Lock()  # device threads print too
        self._text = []

    def write(self, text):
        with self._lock:
            self._text.append(text)
        if self._passthrough is not None:
            self._passthrough.write(text)
        return len(text)

    def flush(self):
        if self._passthrough is not None:
            self._passthrough.flush()

    def isatty(self):
        return False

    def lines(self):
        with self._lock:
            return "".join(self._text).splitlines()


class LibraryOutput(object):
    """While active, sys.stdout collects the library's lines; `out` is the real one."""

    def __init__(self, verbose=False):
        self.out = sys.stdout
        self._held = _Held(sys.stdout if verbose else None)

    def __enter__(self):
        self.out = sys.stdout
        sys.stdout = self._held
        return self

    def __exit__(self, *exc_info):
        sys.stdout = self.out
        return False

    def lines(self):
        return [line for line in self._held.lines() if line.strip()]

    def last_line(self, default=""):
        lines = self.lines()
        return lines[-1].strip() if lines else default
