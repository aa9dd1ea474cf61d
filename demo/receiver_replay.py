"""UBX frames written to a pseudo-terminal at the receiver's pace.

The GNSS module opens the terminal's device path as if it were the
receiver's serial port.
"""
import os
import threading
import time
import tty


class ReceiverReplay(object):
    def __init__(self, frames, rate_hz=10):
        self._frames = frames
        self._period = 1.0 / rate_hz
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)  # bytes pass unchanged: no echo, no line editing
        self.port = os.ttyname(self._slave)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="receiver-replay", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        due = time.monotonic()
        for frame in self._frames:
            if self._stop.wait(max(0.0, due - time.monotonic())):
                return
            try:
                os.write(self._master, frame)
            except OSError:
                return
            due += self._period

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
