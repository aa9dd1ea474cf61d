"""A u-blox receiver on a pseudo-terminal, for kx_gps tests and benchmarks.

The receiver opens a pseudo-terminal pair and speaks on it as a receiver on
a serial line would: the module under test opens ``receiver.port`` with
pyserial like any serial device.

    with SimulatedReceiver() as receiver:                # 9600 baud pacing
        gps = kx_gps.kx_gps(port=receiver.port)
        receiver.stream(rate_hz=5, values=lambda i: dict(lon=i), extras=[NAV_POSLLH, nmea("GPGGA,...")])
        receiver.stream_on_host_clock(10, lambda utc: course.solution(utc).values())  # on the host's time
        receiver.send(b"garbage")                        # anything, in order, at wire pace
        receiver.hang_up()                               # the far end closes ...
        receiver.plug_in()                               # ... and comes back on the same path
        receiver.written()                               # the bytes the module wrote (the last WRITTEN_KEPT)

``port`` is a symbolic link to the terminal's device node; a hang-up closes
the terminal and removes the link, as an unplug removes the device node, and
the receiver that comes back is a new terminal behind the same link, as a
USB receiver gets the same device path again.

What the receiver keeps is bounded, so that it can run for hours: a stream's
list of Transfers holds its last SENT_KEPT, ``written()`` the last
WRITTEN_KEPT bytes (``written_count`` counts them all).

Bytes go out in the order they were given, paced at ``baudrate`` (ten bit
times a byte, 8N1) or at once with ``baudrate=None``.  ``send`` returns a
Transfer whose ``time`` is the ``time.perf_counter()`` at which its last byte
was written.

The wire format helpers (``ubx_frame``, ``nav_pvt_payload``, ``nmea``) build
frames from field values; ``decode_nav_pvt`` reads a payload back in the
integer encoding and the names of the box's older UBX reader.
"""

import collections
import errno
import os
import select
import struct
import tempfile
import threading
import time
import tty

from simulated_devices.history import History

# --- wire format --------------------------------------------------------------------------------

UBX_SYNC = b"\xb5\x62"
NAV_PVT_ID = (0x01, 0x07)
NAV_PVT_LENGTH = 92

# NAV-PVT payload: (offset, struct code or None for a bit field, name,
# [(bit field name, first bit, width), ...]).  Integers as the message
# carries them: lon and lat in 1e-7 degrees, pDOP in hundredths, headings in
# 1e-5 degrees, magDec and magAcc in hundredths.
NAV_PVT_LAYOUT = (
    (0, "<I", "iTOW"),
    (4, "<H", "year"),
    (6, "<B", "month"),
    (7, "<B", "day"),
    (8, "<B", "hour"),
    (9, "<B", "min"),
    (10, "<B", "second"),
    (11, ("validDate", 0, 1), ("validTime", 1, 1), ("fullyResolved", 2, 1), ("validMag", 3, 1)),
    (12, "<I", "tAcc"),
    (16, "<i", "nano"),
    (20, "<B", "fixType"),
    (21, ("gnssFixOk", 0, 1), ("difSoln", 1, 1), ("psmState", 2, 3), ("headVehValid", 5, 1),
     ("carrSoln", 6, 2)),
    (22, ("confirmedAvai", 5, 1), ("confirmedDate", 6, 1), ("confirmedTime", 7, 1)),
    (23, "<B", "numSV"),
    (24, "<i", "lon"),
    (28, "<i", "lat"),
    (32, "<i", "height"),
    (36, "<i", "hMSL"),
    (40, "<I", "hAcc"),
    (44, "<I", "vAcc"),
    (48, "<i", "velN"),
    (52, "<i", "velE"),
    (56, "<i", "velD"),
    (60, "<i", "gSpeed"),
    (64, "<i", "headMot"),
    (68, "<I", "sAcc"),
    (72, "<I", "headAcc"),
    (76, "<H", "pDOP"),
    (78, 6, "reserved1"),  # six bytes, one unsigned little-endian integer
    (84, "<i", "headVeh"),
    (88, "<h", "magDec"),
    (90, "<H", "magAcc"),
)

NAV_PVT_FIELDS = tuple(
    name for entry in NAV_PVT_LAYOUT
    for name in ((entry[2],) if isinstance(entry[1], (str, int)) else [bits[0] for bits in entry[1:]]))

# A plausible fix, so a frame built with a few chosen values is a whole one.
NAV_PVT_DEFAULTS = dict(
    iTOW=388800000, year=2026, month=12, day=12, hour=12, min=0, second=0, validDate=1, validTime=1,
    fullyResolved=1, tAcc=20, fixType=3, gnssFixOk=1, numSV=12, lon=88015000, lat=487665000,
    height=420000, hMSL=372000, hAcc=1500, vAcc=2500, sAcc=300, headAcc=1800000, pDOP=135)


def checksum(body):
    """The UBX 8-bit Fletcher checksum over class, ID, length and payload."""
    ck_a = ck_b = 0
    for byte in bytearray(body):
        ck_a = (ck_a + byte) & 0xFF
        ck_b = (ck_b + ck_a) & 0xFF
    return bytes(bytearray((ck_a, ck_b)))


def ubx_frame(msg_class, msg_id, payload=b""):
    body = struct.pack("<BBH", msg_class, msg_id, len(payload)) + payload
    return UBX_SYNC + body + checksum(body)


def nav_pvt_payload(**values):
    """The 92-byte NAV-PVT payload; fields not given take NAV_PVT_DEFAULTS or 0."""
    unknown = set(values) - set(NAV_PVT_FIELDS)
    if unknown:
        raise TypeError("not NAV-PVT fields: %s" % ", ".join(sorted(unknown)))
    fields = dict(NAV_PVT_DEFAULTS, **values)
    payload = bytearray(NAV_PVT_LENGTH)
    for entry in NAV_PVT_LAYOUT:
        offset, kind = entry[0], entry[1]
        if isinstance(kind, str):
            struct.pack_into(kind, payload, offset, fields.get(entry[2], 0))
        elif isinstance(kind, int):
            payload[offset:offset + kind] = fields.get(entry[2], 0).to_bytes(kind, "little")
        else:
            byte = 0
            for name, first, width in entry[1:]:
                value = fields.get(name, 0)
                if not 0 <= value < (1 << width):
                    raise ValueError("%s does not fit in %d bits: %r" % (name, width, value))
                byte |= value << first
            payload[offset] = byte
    return bytes(payload)


def nav_pvt(**values):
    """A whole NAV-PVT frame."""
    return ubx_frame(NAV_PVT_ID[0], NAV_PVT_ID[1], nav_pvt_payload(**values))


def decode_nav_pvt(payload):
    """The fields of a NAV-PVT payload, as integers, under the older reader's names."""
    fields = collections.OrderedDict()
    for entry in NAV_PVT_LAYOUT:
        offset, kind = entry[0], entry[1]
        if isinstance(kind, str):
            fields[entry[2]] = struct.unpack_from(kind, payload, offset)[0]
        elif isinstance(kind, int):
            fields[entry[2]] = int.from_bytes(payload[offset:offset + kind], "little")
        else:
            for name, first, width in entry[1:]:
                fields[name] = (payload[offset] >> first) & ((1 << width) - 1)
    return fields


def epochs(data):
    """A capture cut into one piece per navigation solution: each piece
    begins with a whole NAV-PVT frame (bytes before the first one go with
    it). Frames are told by their checksums, so NMEA text and noise between
    them are carried along unchanged. A capture without NAV-PVT is one piece."""
    data = bytes(data)
    cuts = []
    i = 0
    while i + 8 <= len(data):
        if data[i:i + 2] != UBX_SYNC:
            i += 1
            continue
        length = struct.unpack_from("<H", data, i + 4)[0]
        end = i + 8 + length
        if end > len(data) or checksum(data[i + 2:end - 2]) != data[end - 2:end]:
            i += 1
            continue
        if (data[i + 2], data[i + 3]) == NAV_PVT_ID:
            cuts.append(i)
        i = end
    if not cuts:
        return [data] if data else []
    cuts[0] = 0
    return [data[begin:end] for begin, end in zip(cuts, cuts[1:] + [len(data)])]


def nmea(body):
    """An NMEA sentence with its checksum, e.g. nmea("GPGGA,...")."""
    text = body.encode("ascii")
    total = 0
    for byte in bytearray(text):
        total ^= byte
    return b"$" + text + b"*" + ("%02X" % total).encode("ascii") + b"\r\n"


# Other traffic a receiver sends between its NAV-PVT messages.
NAV_POSLLH = ubx_frame(0x01, 0x02, struct.pack("<IiiiiII", 388800000, 88015000, 487665000, 420000, 372000,
                                                1500, 2500))
NAV_STATUS = ubx_frame(0x01, 0x03, struct.pack("<IBBBBII", 388800000, 3, 0xDD, 0, 0, 30000, 29000))
ACK_ACK = ubx_frame(0x05, 0x01, b"\x06\x11")
GPGGA = nmea("GPGGA,120000.00,4845.99000,N,00848.09000,E,1,12,1.35,372.0,M,48.0,M,,")
GPRMC = nmea("GPRMC,120000.00,A,4845.99000,N,00848.09000,E,0.010,,121226,,,A")


# What one receiver keeps of its past: the Transfers of a stream (the last
# few minutes at 10 Hz), and the bytes the module wrote (configuration and polls).
SENT_KEPT = 1000
# A receiver on the true time sends its solution this long after the moment it describes.
HOST_CLOCK_LAG = 0.05
WRITTEN_KEPT = 1 << 20

# --- the receiver -------------------------------------------------------------------------------

class Transfer(object):
    """Bytes handed to the receiver; ``done`` is set once the last one is on
    the wire (``time``) or dropped by a hang-up (``dropped``)."""

    def __init__(self, data):
        self.data = bytes(data)
        self.done = threading.Event()
        self.time = None
        self.dropped = False
        self.pause = None  # seconds of silence instead of bytes

    def wait(self, timeout=30.0):
        return self.done.wait(timeout)


class SimulatedReceiver(object):
    """A receiver behind a pseudo-terminal; see the module text."""

    CHUNK = 16  # bytes written at once when pacing (about 17 ms at 9600 baud)

    def __init__(self, baudrate=9600, directory=None):
        self.baudrate = baudrate
        self._own_dir = directory is None
        self.directory = tempfile.mkdtemp(prefix="ubx-receiver-") if directory is None else directory
        self.port = os.path.join(self.directory, "ttyACM0")
        self._lock = threading.Condition()
        self._queue = collections.deque()
        self._written = bytearray()
        self.written_count = 0  # bytes the module wrote in all
        self._master = None
        self._slave = None
        self._generation = 0  # changes with every hang-up and plug-in
        self._closed = False
        self._streams = []
        self.plug_in()
        self._writer = threading.Thread(target=self._write_loop, name="receiver-wire", daemon=True)
        self._writer.start()
        self._reader = threading.Thread(target=self._read_loop, name="receiver-listen", daemon=True)
        self._reader.start()

    # -- the terminal --

    @property
    def device(self):
        """The device node the link points to now."""
        return os.readlink(self.port)

    @property
    def plugged_in(self):
        return self._master is not None

    def plug_in(self):
        """A new terminal behind ``port`` (after a hang-up, the receiver is back)."""
        with self._lock:
            if self._master is not None:
                return
            master, slave = os.openpty()
            # Raw from the start, so nothing is echoed back or held for a line
            # before the module has opened (and configured) its end.
            tty.setraw(slave)
            os.set_blocking(master, False)
            link = self.port + ".new"
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.ttyname(slave), link)
            os.replace(link, self.port)
            self._master, self._slave = master, slave
            self._generation += 1
            self._lock.notify_all()

    def hang_up(self):
        """The far end closes: the module's reads fail until it opens the new
        terminal that ``plug_in`` makes.  Bytes not yet sent are dropped.
        ``port`` is gone meanwhile, as an unplugged device's node is: the
        freed terminal's number may soon be another process's."""
        with self._lock:
            if self._master is None:
                return
            if os.path.lexists(self.port):
                os.remove(self.port)
            os.close(self._master)
            os.close(self._slave)
            self._master = self._slave = None
            self._generation += 1
            while self._queue:
                self._finish(self._queue.popleft(), dropped=True)
            self._lock.notify_all()

    # -- what goes out --

    def send(self, data):
        """Queues bytes for the wire; returns their Transfer."""
        transfer = Transfer(data)
        with self._lock:
            if self._master is None:
                self._finish(transfer, dropped=True)
            else:
                self._queue.append(transfer)
                self._lock.notify_all()
        return transfer

    def send_nav_pvt(self, **values):
        return self.send(nav_pvt(**values))

    def silence(self, seconds):
        """Nothing on the wire for a while (after what is queued)."""
        transfer = Transfer(b"")
        transfer.pause = seconds
        with self._lock:
            self._queue.append(transfer)
            self._lock.notify_all()
        return transfer

    def garbage(self, count, rng):
        """``count`` random bytes from ``rng`` (a random.Random)."""
        return self.send(bytes(bytearray(rng.getrandbits(8) for _ in range(count))))

    def replay(self, path):
        """A capture file, byte for byte, at the pace of the wire."""
        with open(path, "rb") as capture:
            return self.send(capture.read())

    def stream(self, rate_hz, values=lambda index: {}, extras=(), count=None):
        """NAV-PVT ``rate_hz`` times a second, built from ``values(index)``,
        each followed by the frames in ``extras``; until ``stop_streams``, or
        ``count`` messages.  Returns the list the Transfers are added to
        (the last SENT_KEPT of them)."""
        sent = History(SENT_KEPT)
        stop = threading.Event()

        def run():
            start = time.monotonic()
            index = 0
            while not stop.is_set() and (count is None or index < count):
                delay = start + index / float(rate_hz) - time.monotonic()
                if delay > 0 and stop.wait(delay):
                    break
                sent.append(self.send(nav_pvt(**values(index)) + b"".join(extras)))
                index += 1

        thread = threading.Thread(target=run, name="receiver-stream", daemon=True)
        self._streams.append((stop, thread))
        thread.start()
        return sent

    def stream_on_host_clock(self, rate_hz, values_at, lag=HOST_CLOCK_LAG, extras=()):
        """NAV-PVT for every moment k/rate_hz of the host's UTC clock
        (time.time()), built from ``values_at(moment)`` and sent ``lag``
        seconds after it, as a receiver on the true time sends its solution;
        a camera's frames stamped with the host's time then fall between
        fixes. Moments already past by more than a second (a stalled host)
        are skipped. Until ``stop_streams``; returns the list the Transfers
        are added to (the last SENT_KEPT of them)."""
        sent = History(SENT_KEPT)
        stop = threading.Event()

        def run():
            epoch = int(time.time() * rate_hz) + 1
            while not stop.is_set():
                moment = epoch / float(rate_hz)
                delay = moment + lag - time.time()
                if delay < -1.0:
                    epoch = int(time.time() * rate_hz) + 1
                    continue
                if delay > 0 and stop.wait(delay):
                    break
                sent.append(self.send(nav_pvt(**values_at(moment)) + b"".join(extras)))
                epoch += 1

        thread = threading.Thread(target=run, name="receiver-host-clock", daemon=True)
        self._streams.append((stop, thread))
        thread.start()
        return sent

    def stop_streams(self):
        for stop, thread in self._streams:
            stop.set()
            thread.join(10)
        self._streams = []

    def pending(self):
        """Transfers queued and not yet on the wire."""
        with self._lock:
            return len(self._queue)

    def drain(self, timeout=60.0):
        """Waits until everything queued is on the wire (or dropped)."""
        return self.silence(0).wait(timeout)

    # -- what comes in --

    def written(self):
        """The bytes the module wrote to the port so far (the last WRITTEN_KEPT)."""
        with self._lock:
            return bytes(self._written)

    def wait_written(self, count, timeout=30.0):
        """Waits until at least ``count`` bytes were written; returns them (the last WRITTEN_KEPT)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self.written_count < count and time.monotonic() < deadline:
                self._lock.wait(0.05)
            return bytes(self._written)

    # -- shutting down --

    def close(self):
        self.stop_streams()
        with self._lock:
            self._closed = True
            self._lock.notify_all()
        self._writer.join(10)
        self._reader.join(10)
        self.hang_up()
        stuck = [thread.name for thread in (self._writer, self._reader) if thread.is_alive()]
        if stuck:
            raise RuntimeError("the simulated receiver's %s thread did not end" % " and ".join(stuck))
        if os.path.lexists(self.port):
            os.remove(self.port)
        if self._own_dir:
            os.rmdir(self.directory)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    # -- the threads behind it --

    @staticmethod
    def _finish(transfer, dropped=False):
        transfer.time = time.perf_counter()
        transfer.dropped = dropped
        transfer.done.set()

    def _write_loop(self):
        next_slot = time.monotonic()
        while True:
            with self._lock:
                while not self._queue and not self._closed:
                    self._lock.wait()
                if self._closed:
                    while self._queue:
                        self._finish(self._queue.popleft(), dropped=True)
                    return
                transfer = self._queue[0]
            if transfer.pause is not None:
                if self._wait_closed(transfer.pause):
                    continue
                self._complete(transfer)
                next_slot = time.monotonic()
            else:
                next_slot = self._write_transfer(transfer, max(next_slot, time.monotonic()))

    def _wait_closed(self, seconds):
        """Waits `seconds`, or less when the receiver is closed meanwhile
        (True then): a slow wire or a long silence never holds up close()."""
        deadline = time.monotonic() + seconds
        with self._lock:
            while not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def _complete(self, transfer):
        with self._lock:
            if self._queue and self._queue[0] is transfer:
                self._queue.popleft()
                self._finish(transfer)

    def _write_transfer(self, transfer, next_slot):
        """Writes one transfer at the pace of the wire; returns when the
        next byte may go out."""
        data = memoryview(transfer.data)
        chunk = len(data) if self.baudrate is None else self.CHUNK
        byte_time = 0.0 if self.baudrate is None else 10.0 / self.baudrate
        sent = 0
        while sent < len(data):
            delay = next_slot - time.monotonic()
            if delay > 0 and self._wait_closed(delay):
                return next_slot
            with self._lock:
                if self._closed:
                    return next_slot  # the queue is dropped by the loop
                if self._master is None or not self._queue or self._queue[0] is not transfer:
                    return next_slot  # hung up: the transfer was dropped
                try:
                    count = os.write(self._master, data[sent:sent + chunk])
                except OSError as error:
                    if error.errno not in (errno.EAGAIN, errno.EWOULDBLOCK, errno.EIO):
                        raise
                    count = 0
                if count and sent + count == len(data):
                    self._queue.popleft()
                    self._finish(transfer)
            if count == 0 and self._wait_closed(0.002):  # the terminal's buffer is full: nobody reads
                return next_slot
            sent += count
            next_slot += count * byte_time
        if not data:
            self._complete(transfer)
        return next_slot

    def _read_loop(self):
        while True:
            with self._lock:
                if self._closed:
                    return
                master, generation = self._master, self._generation
            if master is None:
                time.sleep(0.01)
                continue
            try:
                ready = select.select([master], [], [], 0.05)[0]
            except (OSError, ValueError):
                ready = []  # hung up meanwhile
            if not ready:
                continue
            with self._lock:
                # The descriptor may have been closed, and its number reused,
                # while it was polled: read only from the terminal still plugged in.
                if self._generation != generation:
                    continue
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""
                if data:
                    self._written.extend(data)
                    self.written_count += len(data)
                    if len(self._written) > WRITTEN_KEPT:
                        del self._written[:len(self._written) - WRITTEN_KEPT]
                    self._lock.notify_all()
            if not data:
                time.sleep(0.01)
