"""A one-line progress bar fed by the container's copy of the weights.

kx_container calls its `progress` attribute with (done_bytes, total_bytes)
about every 100 ms and once at the end; total is None when the size is not
known in advance.
"""
import time

MiB = 1024 * 1024
# Smaller weights are copied in well under a second: no bar for them.
THRESHOLD = 64 * MiB


def wanted(size, stream):
    """A bar only for big weights, and only on a terminal."""
    isatty = getattr(stream, "isatty", None)
    return size is not None and size > THRESHOLD and bool(isatty and isatty())


class ProgressBar(object):
    WIDTH = 30

    def __init__(self, label, stream):
        self._label = label
        self._stream = stream
        self._started = time.monotonic()
        self._drawn = False

    def __call__(self, done, total):
        elapsed = max(time.monotonic() - self._started, 1e-6)
        rate = "%6.1f MiB/s" % (done / MiB / elapsed)
        if total:
            share = min(max(done / float(total), 0.0), 1.0)
            filled = int(round(share * self.WIDTH))
            line = "%s [%s%s] %3d%%  %7.1f / %.1f MiB  %s" % (
                self._label, "#" * filled, "." * (self.WIDTH - filled), share * 100,
                done / float(MiB), total / float(MiB), rate)
        else:
            line = "%s  %7.1f MiB  %s" % (self._label, done / float(MiB), rate)
        self._stream.write("\r" + line)
        self._stream.flush()
        self._drawn = True

    def finish(self):
        """Ends the bar's line, so later output starts on a line of its own."""
        if self._drawn:
            self._stream.write("\n")
            self._stream.flush()
            self._drawn = False
