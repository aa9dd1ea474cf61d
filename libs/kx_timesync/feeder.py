"""The observer that hands a receiver's fixes to chrony, beside whatever
else reads the receiver (the recorder, the status page): it only reads the
module's numbered ring of accepted messages, so it needs the port no more
than they do."""
import errno
import logging
import socket
import threading

from libs.kx_timesync.sample import LINE_BAUD, RECEIVER_LATENCY, line_delay, sample_of, time_is_resolved
from libs.kx_timesync.wakeup import WINDOW, ArrivalFloor
from libs.observed import accepted_after

log = logging.getLogger("kx.timesync")
log.addHandler(logging.NullHandler())  # the application's logging decides; kx timesync prints its counts

POLL_INTERVAL = 0.1  # a sample's time travels with it; this only bounds how old it is when chrony gets it
# chronyd not (yet) running, or not taking more just now: the sample is lost, the next one may get through.
_NOT_THERE = (errno.ENOENT, errno.ECONNREFUSED, errno.ENOTDIR, errno.EAGAIN, errno.ENOBUFS)


class TimeSync(object):
    """Sends each accepted NAV-PVT with a valid, fully resolved time to
    chrony's SOCK reference clock at `socket_path`.

        sync = TimeSync(gps, "/run/chrony/gnss.sock", baud=9600)
        sync.start()                 # looks every 0.1 s on a thread of its own; or call poll()
        ...
        sync.stop()                  # also: with TimeSync(...) as sync: ...

    Each sample's arrival is taken back by the reader's wake-up, the part
    of its lateness beyond the least late fix of the last `window` seconds
    (see wakeup.py).

    Counts: `sent`, `skipped` (time not valid or not fully resolved),
    `undelivered` (chronyd not there or busy), `dropped` (messages the ring
    had let go before a late look); `error` is the last failure to send."""

    def __init__(self, receiver, socket_path, baud=LINE_BAUD, latency=RECEIVER_LATENCY, interval=POLL_INTERVAL,
                 window=WINDOW):
        if baud <= 0:
            raise ValueError("baud must be above 0, not %r" % (baud,))
        if latency < 0:
            raise ValueError("latency must be 0 or more, not %r" % (latency,))
        self.receiver = receiver
        self.socket_path = socket_path
        self.delay = line_delay(baud, latency)
        self.interval = float(interval)
        self._floor = ArrivalFloor(window)  # window 0: each sample as read, wake-up and all
        self.sent = self.skipped = self.undelivered = self.dropped = 0
        self.error = None
        self._seq = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.setblocking(False)  # a stalled chronyd never holds up the observer

    def poll(self):
        """Sends what the receiver accepted since the last look; the number sent."""
        with self._lock:
            records, lost = accepted_after(self.receiver, self._seq)
            if not records:
                return 0
            self.dropped += lost
            self._seq = records[-1].seq
            sent = 0
            for record in records:
                wake_up = 0.0
                if record.utc is not None and time_is_resolved(record.message):
                    wake_up = self._floor.wake_up(record.host_monotonic, record.utc)
                datagram = sample_of(record, self.delay, wake_up)
                if datagram is None:
                    self.skipped += 1
                elif self._send(datagram):
                    sent += 1
                    self.sent += 1
            return sent

    def _send(self, datagram):
        try:
            self._socket.sendto(datagram, self.socket_path)
        except OSError as error:
            if error.errno not in _NOT_THERE:
                raise
            if self.error is None:
                log.warning("chrony's socket %s takes no samples: %s", self.socket_path, error.strerror)
            self.error = error
            self.undelivered += 1
            return False
        if self.error is not None:
            log.info("chrony's socket %s takes samples again", self.socket_path)
            self.error = None
        return True

    def start(self):
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="kx-timesync", daemon=True)
            self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(self.interval):
            try:
                self.poll()
            except Exception as error:  # the observer never takes the receiver's reader down with it
                self.error = error
                log.error("time samples for chrony stopped: %s", error)
                return

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5.0)
        self._socket.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
