"""kx_gps on a simulated receiver: real pyserial on a pseudo-terminal, real
UBX bytes, and real receiver captures replayed at the pace of the wire.
Also what a receiver does wrong: garbage, damaged frames, unplugging."""
import os
import random
import struct
import threading
import time
import types

import pytest
import serial

from simulated_devices import ubx_receiver
from simulated_devices.ubx_receiver import (ACK_ACK, GPGGA, GPRMC, NAV_POSLLH, NAV_STATUS, SimulatedReceiver,
                                            decode_nav_pvt, nav_pvt, nav_pvt_payload, ubx_frame)
from tests.gps_helpers import (WAIT, finish, gps, log_lines, needs_pyubx2, open_descriptors,  # noqa: F401
                               reader_threads, receiver, receivers, run_script, wait_until)
from tests.shared_data import RECEIVER_CAPTURES as CAPTURES

MIXED = os.path.join(CAPTURES, "receiver-capture-mixed.ubx")
CODE2 = "Error-Code: 0002, Error-Message: Failure in GPS-read()."
INITIAL = (0, 0, 99.99, -1, -1, -1, -1)


class Recording(object):
    """Wraps the module's UBXReader: what each read gave, for tests that need
    to know the module has read something."""

    def __init__(self, reader_class):
        self.reader_class = reader_class
        self.identities = []
        self.changed = threading.Condition()

    def __call__(self, stream):
        reader = self.reader_class(stream)
        recording = self

        class Reader(object):
            def read(self):
                raw, parsed = reader.read()
                with recording.changed:
                    recording.identities.append(getattr(parsed, "identity", parsed))
                    recording.changed.notify_all()
                return raw, parsed
        return Reader()

    def count(self, identity):
        return self.identities.count(identity)


@pytest.fixture
def recording(monkeypatch):
    rec = Recording(gps.UBXReader)
    monkeypatch.setattr(gps, "UBXReader", rec)
    return rec


def chosen(index):
    return dict(lon=-1800000000 + index, lat=899999999 - index, pDOP=9999, numSV=31, gSpeed=-7, headMot=-18000000,
                headAcc=4294967295, difSoln=1, psmState=5, carrSoln=2, reserved1=0xA1B2C3D4E5F6, magDec=-32768,
                magAcc=65535, velD=-2147483648, hAcc=4294967295)


def test_nav_pvt_values_arrive_whole(receiver, receivers, recording):
    obj = receivers(port=receiver.port)
    sent = receiver.stream(5, chosen, extras=[NAV_POSLLH, GPGGA, NAV_STATUS, GPRMC], count=3)
    assert wait_until(lambda: recording.count("NAV-PVT") == 3)
    values = decode_nav_pvt(nav_pvt_payload(**chosen(2)))
    assert obj.flag is True and len(sent) == 3
    assert obj.getgps() == ((-1800000000 + 2) / 1e7, (899999999 - 2) / 1e7, 99.99, 31, -7, 4294967295, -18000000)
    for name in ["fullyResolved", "validMag", "tAcc", "fixType", "gnssFixOk", "difSoln", "psmState", "headVehValid",
                 "carrSoln", "confirmedAvai", "confirmedDate", "confirmedTime", "numSV", "height", "hMSL", "hAcc",
                 "vAcc", "velN", "velE", "velD", "sAcc", "pDOP", "reserved1", "headVeh", "magDec", "magAcc"]:
        assert getattr(obj, name) == values[name], name
    assert obj.parsed_data.identity == "NAV-PVT" and obj.parsed_data.lon == -1800000000 + 2


def test_only_other_messages_leave_the_receiver_without_data(receiver, receivers, recording):
    obj = receivers(port=receiver.port)
    for _ in range(3):
        receiver.send(NAV_POSLLH + GPGGA + NAV_STATUS + ACK_ACK)
    assert wait_until(lambda: recording.count("NAV-POSLLH") == 3 and len(recording.identities) >= 12)
    assert obj.flag is False and obj.getgps() == INITIAL and obj.t1.is_alive()


def test_garbage_and_silence_between_frames(receiver, receivers, recording):
    obj = receivers(port=receiver.port)
    rng = random.Random(6)
    receiver.garbage(300, rng)
    receiver.silence(2.5)  # longer than the serial time-out
    receiver.send(nav_pvt(lon=10000000))
    assert wait_until(lambda: obj.lon == 1.0)
    receiver.garbage(100, rng)
    receiver.send_nav_pvt(lon=20000000)
    assert wait_until(lambda: obj.lon == 2.0) and obj.flag is True and obj.t1.is_alive()


@pytest.mark.parametrize("msg", [None, "anything", b"\x01"])
def test_power_mode_message_on_the_wire(receiver, receivers, msg):
    obj = receivers(port=receiver.port)
    assert obj.setPowerMode(msg) is None
    assert obj.setPowerMode(msg=msg) is None
    assert receiver.wait_written(20) == bytes.fromhex("b5 62 06 11 02 00 08 00 21 91") * 2


@needs_pyubx2
def test_capture_replay_ends_at_its_last_position(receivers, recording):
    with open(MIXED, "rb") as capture:
        data = capture.read()
    # The last NAV-PVT in the capture, found by its own framing.
    last = data.rindex(ubx_frame(0x01, 0x07, b"\x00" * 92)[:6])
    expected = decode_nav_pvt(data[last + 6:last + 6 + 92])
    # A faster line than the default keeps the test short; still paced byte by byte.
    with SimulatedReceiver(baudrate=38400) as fast:
        obj = receivers(port=fast.port)
        fast.replay(MIXED)
        assert fast.drain(timeout=120)
        assert wait_until(lambda: recording.count("NAV-PVT") == 39, seconds=120)
        assert obj.getgps()[:4] == (-2.2403097, 53.4506629, 1.35, 15)
        assert (obj.lon, obj.lat, obj.numofsat) == (expected["lon"] / 1e7, expected["lat"] / 1e7, expected["numSV"])
        assert all(getattr(obj, name) == expected[name] for name in ("gSpeed", "headMot", "headAcc", "hAcc", "pDOP"))
        assert obj.flag is True and obj.t1.is_alive()


class PortWithoutInWaiting(object):
    """A pyserial port that cannot tell how many bytes wait for it."""

    def __init__(self, **settings):
        self.port = serial.Serial(**settings)

    def __getattr__(self, name):
        if name == "in_waiting":
            raise AttributeError(name)
        return getattr(self.port, name)


class CountedPauses(object):
    """The module's `time`: its pauses are counted, and the first one waits
    until the test lets the reader on."""

    def __init__(self):
        self.count = 0
        self.go = threading.Event()
        self.time = time.time
        self.monotonic = time.monotonic

    def sleep(self, seconds):
        assert self.go.wait(WAIT), "the test never let the reader on"
        self.count += 1
        time.sleep(seconds)


@pytest.mark.parametrize("port_kind, pauses_between_messages", [
    ("pyserial", 0),
    ("a port without in_waiting", 1),
])
def test_messages_already_waiting_are_read_without_a_pause(monkeypatch, port_kind, pauses_between_messages):
    # A receiver ahead of the reader: NMEA sentences and other UBX messages,
    # then a NAV-PVT, all in the port before the reader's first read.
    burst = (GPGGA + GPRMC + NAV_POSLLH) * 8 + nav_pvt(lon=42)
    pauses = CountedPauses()
    monkeypatch.setattr(gps, "time", pauses)
    if port_kind != "pyserial":
        monkeypatch.setattr(gps, "serial", types.SimpleNamespace(Serial=PortWithoutInWaiting))
    reader_class = gps.UBXReader
    reads = []

    def reader(stream):
        inner = reader_class(stream)

        class Counting(object):
            def read(self):
                raw, parsed = inner.read()
                reads.append((getattr(parsed, "identity", parsed), pauses.count))
                return raw, parsed
        return Counting()

    monkeypatch.setattr(gps, "UBXReader", reader)
    with SimulatedReceiver(baudrate=None) as fast:
        obj = gps.kx_gps(port=fast.port)
        try:
            fast.send(burst)
            port = obj.ser if port_kind == "pyserial" else obj.ser.port
            assert wait_until(lambda: port.in_waiting == len(burst))
            pauses.go.set()
            assert wait_until(lambda: obj.lon == 42 / 1e7)
        finally:
            obj.stop()
            finish(obj)
    counts = [count for _, count in reads[:25]]
    assert reads[24][0] == "NAV-PVT"
    assert [b - a for a, b in zip(counts, counts[1:])] == [pauses_between_messages] * 24


def short_nav_pvt(length, lon):
    """A NAV-PVT frame with a good checksum and a payload of `length` bytes."""
    payload = nav_pvt_payload(lon=lon, lat=lon)
    return ubx_frame(0x01, 0x07, (payload + bytes(bytearray(range(1, 41))))[:length])


@pytest.mark.parametrize("length", [0, 1, 30, 91, 93])
def test_short_or_long_nav_pvt_is_a_failed_read(capsys, length):
    published = []

    class Host(gps.kx_gps):
        def __setattr__(self, name, value):
            if name in ("lon", "flag"):
                published.append((name, value))
            object.__setattr__(self, name, value)

    # 101 in a row end the reader, as for any failed read.
    with SimulatedReceiver(baudrate=None) as fast:
        obj = Host(port=fast.port)
        try:
            fast.send(short_nav_pvt(length, 123456789) * 101)
            obj.t1.join(WAIT)
            assert not obj.t1.is_alive()
        finally:
            obj.stop()
            finish(obj)
    assert published == [("lon", 0), ("flag", False), ("flag", False), ("flag", 0)]
    assert capsys.readouterr().out.splitlines()[1] == CODE2


@needs_pyubx2
@pytest.mark.parametrize("host_logging", ["none", "the root logger on standard error"])
def test_line_noise_is_counted_at_debug_not_raised_as_an_alarm(tmp_path, host_logging):
    out = run_script("""
        import logging, os, random, time
        if %r != "none":
            logging.basicConfig()
        import libs.kx_gps as gps
        from simulated_devices.ubx_receiver import SimulatedReceiver, nav_pvt
        damaged = bytearray(nav_pvt(lon=1))
        damaged[-1] ^= 0xFF
        rng = random.Random(15)
        # Bytes that start no frame, so none of them asks for more to come.
        stray = [byte for byte in range(256) if byte not in b"\\xb5$"]
        noise = b"".join(bytes(damaged) + bytes(bytearray(rng.choice(stray) for _ in range(40)))
                         for _ in range(200))
        with SimulatedReceiver(baudrate=None) as receiver:
            obj = gps.kx_gps(port=receiver.port)
            started = time.monotonic()
            receiver.send(noise + nav_pvt(lon=20000000))
            deadline = time.monotonic() + 90
            while obj.lon != 2.0 and time.monotonic() < deadline:
                time.sleep(0.01)
            elapsed = time.monotonic() - started
            obj.stop()
            obj.t1.join()
        print(elapsed)
        print(os.path.abspath(gps.logfile))
    """ % host_logging, cwd=str(tmp_path), env=dict(os.environ, ROOT_PATH=str(tmp_path)))
    # The module's own lines reach a host's root logger as before; pyubx2's do not.
    assert out.returncode == 0 and "pyubx2" not in out.stderr and "checksum" not in out.stderr, out.stderr
    printed = out.stdout.splitlines()
    assert printed[0] == "Done starting gps thread"
    with open(printed[-1]) as log:
        lines = [line.split(" - ", 3)[1:] for line in log.read().splitlines()]
    assert not [line for line in lines if line[0] not in ("gps", "gps.pyubx2") or line[1] not in ("DEBUG", "INFO")]
    noise = [text for name, level, text in lines if name == "gps.pyubx2"]
    counts = [int(text.split()[0]) for text in noise]
    # Each damaged frame is a complaint; a line at most every second or so.
    assert noise and counts[0] == 1 and sum(counts) <= 200 * 41
    assert "checksum" in noise[0] and len(noise) <= 2 + float(printed[-2])


# --- reliability --------------------------------------------------------------------------------

def test_unplugged_receiver_gives_up_then_restart_brings_it_back(receiver, receivers, log_lines, capsys):
    obj = receivers(port=receiver.port)
    receiver.stream(10, lambda index: dict(lon=index * 1000))
    assert wait_until(lambda: obj.flag is True)
    receiver.stop_streams()
    receiver.hang_up()
    finish(obj)
    assert obj.flag is False
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Done starting gps thread" and out[1] == CODE2 and len(out) == 3
    assert ("ERROR", "GPS Error: " + out[2] + ", '" + CODE2 + "'") in log_lines()
    # The process goes on; the receiver comes back on the same path.
    receiver.plug_in()
    obj.restart()
    receiver.stream(10, lambda index: dict(lon=70000000))
    assert wait_until(lambda: obj.lon == 7.0) and obj.flag is True and obj.index == 0


def damaged_frames(rng, poison):
    """NAV-PVT frames carrying `poison` as their longitude, each damaged one way."""
    good = nav_pvt(lon=poison, lat=poison)
    flip = rng.randrange(6, len(good) - 2)
    wrong_length = bytearray(good)
    struct.pack_into("<H", wrong_length, 4, rng.choice([0, 1, 91, 93, 150]))
    bad_checksum = bytearray(good)
    bad_checksum[-rng.randrange(1, 3)] ^= 1 + rng.randrange(255)
    flipped = bytearray(good)
    flipped[flip] ^= 1 << rng.randrange(8)
    return [bytes(bad_checksum), good[:rng.randrange(2, len(good) - 1)], bytes(wrong_length), bytes(flipped)]


@needs_pyubx2
def test_bounded_fuzz_never_publishes_a_damaged_frame(receivers):
    rng = random.Random(20261212)
    poison = 123456789
    published = []

    class Host(gps.kx_gps):
        def __setattr__(self, name, value):
            if name == "lon":
                published.append(value)
            object.__setattr__(self, name, value)

    # A damaged frame may ask for up to 64 KiB (a frame cut inside its
    # length field); this much silence on the line outlasts any of them.
    tail = b"\x00" * 66000 + nav_pvt(lon=999, lat=999)
    with SimulatedReceiver(baudrate=None) as fast:
        obj = Host(port=fast.port)
        try:
            for round_ in range(1, 61):
                pieces = damaged_frames(rng, poison) + [
                    bytes(bytearray(rng.getrandbits(8) for _ in range(rng.randrange(1, 120)))),
                    nav_pvt(lon=round_ * 10, lat=round_)]
                rng.shuffle(pieces)
                fast.send(b"".join(pieces))
            fast.send(tail)
            assert wait_until(lambda: published[-1] == 999 / 1e7, seconds=300)
        finally:
            obj.stop()
            finish(obj)
    assert poison / 1e7 not in published
    assert set(published) <= {0, 999 / 1e7} | {round_ * 10 / 1e7 for round_ in range(1, 61)}


def test_stop_from_another_thread_while_the_reader_waits(receiver, receivers, monkeypatch):
    waiting = threading.Event()
    reader_class = gps.UBXReader

    def reader(stream):
        inner = reader_class(stream)

        class Waiting(object):
            def read(self):
                waiting.set()
                return inner.read()
        return Waiting()

    monkeypatch.setattr(gps, "UBXReader", reader)
    obj = receivers(port=receiver.port)  # a silent receiver: every read waits out the time-out
    assert waiting.wait(WAIT)
    stopper = threading.Thread(target=obj.stop)
    stopper.start()
    stopper.join(WAIT)
    finish(obj)
    assert obj.flag is False and not obj.ser.is_open
    obj.stop()  # twice is harmless
    assert obj.flag == 0


def test_restart_many_times_leaves_one_thread_and_no_descriptors(receiver, receivers):
    obj = receivers(port=receiver.port)
    receiver.stream(20, lambda index: dict(lon=index))
    assert wait_until(lambda: obj.flag is True)
    threads, descriptors = threading.active_count(), open_descriptors()
    for _ in range(25):
        obj.restart()
        assert len(reader_threads()) == 1
    assert wait_until(lambda: obj.flag is True)
    assert threading.active_count() == threads and open_descriptors() == descriptors and obj.index == 24
    old = obj.t1
    obj.stop()
    finish(obj)
    assert not old.is_alive() and reader_threads() == []


def test_simulator_delivers_in_order_and_records(receiver):
    """The simulator itself: bytes out in order, what the far end writes recorded, hang-up and plug-in."""
    import serial
    port = serial.Serial(port=receiver.port, baudrate=9600, timeout=5)
    try:
        payload = bytes(bytearray(range(256))) * 2
        transfer = receiver.send(payload)
        got = port.read(len(payload))
        assert transfer.wait() and got == payload and not transfer.dropped
        port.write(b"hello")
        assert receiver.wait_written(5) == b"hello"
    finally:
        port.close()
    receiver.hang_up()
    # Unplugged, the port is gone, as an unplugged receiver's device node is.
    assert receiver.send(b"x").dropped and not receiver.plugged_in and not os.path.lexists(receiver.port)
    receiver.plug_in()
    assert os.path.exists(receiver.port) and ubx_receiver.checksum(b"\x06\x11\x02\x00\x08\x00") == b"\x21\x91"
