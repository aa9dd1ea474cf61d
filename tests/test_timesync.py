"""The box's clock set by the receiver: the simulated receiver drives on the
host's clock with its UTC offset by a known amount (`kx simulate gnss
--host-clock --utc-offset`), the module reads it over a pseudo-terminal, and
each form of the observer (the library call, kx timesync, kx record and kx
serve with --timesync) feeds a real chronyd, which must see the GNSS source
offset by the simulation's amount.

chronyd runs with -x (the machine's clock is never touched) and the source
`noselect`: chronyd then keeps measuring against the host's own clock, so
the offsets it shows are the simulation's; a selected source would become
chronyd's reference and show what is left over (its `tracking` carries the
offset then)."""
import os
import socket
import struct
import time
from types import SimpleNamespace

import pytest

from libs.kx_timesync import (SAMPLE_SIZE, SOCK_MAGIC, ArrivalFloor, TimeSync, line_delay, pack_sample, sample_of,
                              unpack_sample)
from tests.chrony_helpers import Chronyd
from tests.device_helpers import wait_until
from tests.gps_helpers import receivers  # noqa: F401
from tests.kx_helpers import SIMULATORS, assert_one_line_error, interrupt, read_line, run_kx, start_kx

GOAL = 0.02  # seconds between chronyd's offset and the simulation's
SIM_BAUD = 115200  # the simulator's wire (kx simulate gnss's default)
SAMPLES = 8


def simulated_receiver(tmp_path, utc_offset, rate=5):
    process = start_kx("simulate", "gnss", "--drive", "--host-clock", "--utc-offset", utc_offset, "--rate", rate,
                       root_path=tmp_path)
    port = read_line(process).strip()
    if not os.path.exists(port):
        interrupt(process)
        raise AssertionError("no simulated receiver: %r" % port)
    return process, port


def end(process):
    if process.poll() is None:
        status, _, err = interrupt(process)
        assert status == 130 and "Traceback" not in err, err


@pytest.fixture
def chronyd(tmp_path):
    daemon = Chronyd(tmp_path / "chrony")
    yield daemon
    daemon.stop()


# --- the sample as chronyd reads it ---------------------------------------------------------------

def record(utc=1797170000.25, host_time=1797170001.0, **flags):
    values = dict(validDate=1, validTime=1, fullyResolved=1)
    values.update(flags)
    return SimpleNamespace(seq=1, host_time=host_time, host_monotonic=5.0, itow=0, utc=utc,
                           message=SimpleNamespace(**values))


def test_a_sample_is_chronys_struct_sock_sample():
    data = pack_sample(1797170001.999_9996, -0.125)
    # struct timeval, a double, four ints: 40 bytes on a 64-bit box, 32 on a 32-bit one.
    assert len(data) == SAMPLE_SIZE == struct.calcsize("l") * 2 + 8 + 4 * 4
    host_time, offset, pulse, leap, magic = unpack_sample(data)
    assert (host_time, offset, pulse, leap, magic) == (1797170002.0, -0.125, 0, 0, SOCK_MAGIC)
    assert struct.unpack("@ll", data[:struct.calcsize("@ll")])[1] < 1000000  # microseconds stay below a second


def test_the_offset_is_the_fix_time_at_arrival_less_the_host_time():
    delay = line_delay(9600, 0.05)
    assert delay == pytest.approx(0.05 + 100 * 10 / 9600)  # latency and 100 bytes at 10 bits each
    host_time, offset, _, _, _ = unpack_sample(sample_of(record(), delay))
    assert host_time == 1797170001.0 and offset == pytest.approx(1797170000.25 + delay - 1797170001.0)


def test_the_readers_wake_up_moves_the_arrival_back():
    _, offset, _, _, _ = unpack_sample(sample_of(record(host_time=1797170001.03), 0.75, wake_up=0.03))
    assert offset == pytest.approx(1797170000.25 + 0.75 - 1797170001.0)


# (host_monotonic, utc) read one after the other, and each one's wake-up: its lateness
# above the least late of the last second (four fixes at least); a receiver whose time
# moves starts afresh.
@pytest.mark.parametrize("reads, wake_ups", [
    ([(10.06, 100.0), (10.29, 100.2), (10.46, 100.4)], [0.0, 0.03, 0.0]),  # under the floor: a new floor
    ([(10.01, 100.0), (10.26, 100.2), (10.45, 100.4), (10.66, 100.6), (11.20, 101.1)],
     [0.0, 0.05, 0.04, 0.05, 0.05]),                                        # 10.01 has left the window
    ([(10.05, 100.0), (11.02, 101.0), (12.04, 102.0)], [0.0, 0.0, 0.02]),  # 1 Hz: four fixes at least
    ([(10.06, 100.0), (10.26, 100.2), (11.26, 99.4)], [0.0, 0.0, 0.0]),    # a second again: afresh
    ([(10.06, 100.0), (10.26, 100.2), (10.10, 100.0)], [0.0, 0.0, 0.0]),   # read out of order: afresh
])
def test_a_fixs_wake_up_is_its_lateness_above_the_floor(reads, wake_ups):
    floor = ArrivalFloor(window=1.0)
    assert [floor.wake_up(mono, utc) for mono, utc in reads] == pytest.approx(wake_ups, abs=1e-9)
    assert ArrivalFloor(window=0).wake_up(10.5, 100.0) == 0.0


@pytest.mark.parametrize("broken", [dict(validDate=0), dict(validTime=0), dict(fullyResolved=0),
                                    dict(fullyResolved=None), dict(utc=None)])
def test_a_fix_without_a_valid_and_resolved_time_is_no_sample(broken):
    utc = broken.pop("utc", 1797170000.25)
    assert sample_of(record(utc=utc, **broken), 0.05) is None


# --- the observer on a real receiver --------------------------------------------------------------

def test_samples_wait_for_chronys_socket_and_carry_the_receivers_offset(tmp_path, receivers):  # noqa: F811
    process, port = simulated_receiver(tmp_path, 1.5)
    path = str(tmp_path / "gnss.sock")
    sync = TimeSync(receivers(port=port), path, baud=SIM_BAUD)
    try:
        with sync:
            assert wait_until(lambda: sync.undelivered >= 3, 120)  # no chronyd yet: lost, not fatal
            assert sync.sent == 0 and sync.error is not None
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as listener:
                listener.bind(path)  # as chronyd binds it
                listener.settimeout(60)
                samples = [unpack_sample(listener.recv(1024)) for _ in range(5)]
            assert wait_until(lambda: sync.sent >= 5, 60) and sync.error is None  # counted once sent
    finally:
        end(process)
    for host_time, offset, pulse, leap, magic in samples:
        assert (pulse, leap, magic) == (0, 0, SOCK_MAGIC) and abs(host_time - time.time()) < 60
        # The delay estimate is the simulator's own lag and line time: a sample is only ever
        # late by the reader's wake-up, never early.
        assert 0.5 < offset <= 1.5 + 0.002


# --- a real chronyd, each form of the observer ----------------------------------------------------

def library_form(tmp_path, port, socket_path, receivers):  # noqa: F811
    sync = TimeSync(receivers(port=port), socket_path, baud=SIM_BAUD).start()
    return sync.stop


def command_form(*command):
    def run(tmp_path, port, socket_path, receivers):  # noqa: F811
        args = [a.format(port=port, socket=socket_path, out=tmp_path / "drive.mcap") for a in command]
        # With the UBX stand-in where pyubx2 has no release (Python 3.7).
        process = start_kx(*args, root_path=tmp_path, launcher=SIMULATORS)
        return lambda: end(process)
    return run


FORMS = {
    "library": library_form,
    "timesync": command_form("timesync", "--gps", "{port}", "--socket", "{socket}", "--baud", str(SIM_BAUD)),
    "record": command_form("record", "--gps", "{port}", "-o", "{out}", "--timesync", "{socket}",
                           "--timesync-baud", str(SIM_BAUD)),
    "serve": command_form("serve", "--gps", "{port}", "--port", "0", "--timesync", "{socket}",
                          "--timesync-baud", str(SIM_BAUD)),
}


@pytest.mark.parametrize("form, utc_offset", [("library", 1.5), ("timesync", -2.25), ("record", 0.75),
                                              ("serve", 3.0)])
def test_chronyd_sees_the_receivers_offset(tmp_path, chronyd, receivers, form, utc_offset):  # noqa: F811
    process, port = simulated_receiver(tmp_path, utc_offset)
    try:
        stop = FORMS[form](tmp_path, port, chronyd.sample_socket, receivers)
        try:
            stats = chronyd.wait_for_samples(SAMPLES)
            source = chronyd.source()
        finally:
            stop()
    finally:
        end(process)
    assert stats is not None, chronyd.chronyc("sourcestats")
    _, reach, last_offset = source
    samples, offset = stats
    # chronyc gives the local clock less the source: a receiver ahead shows as negative.
    assert reach > 0 and samples >= SAMPLES
    assert abs(last_offset + utc_offset) < GOAL and abs(offset + utc_offset) < GOAL, (source, stats)


def test_kx_timesync_without_chronyd_says_no_sample_reached_it(tmp_path):
    process, port = simulated_receiver(tmp_path, 0.5)
    try:
        result = run_kx("timesync", "--gps", port, "--socket", tmp_path / "gnss.sock", "--seconds", "3",
                        "--baud", str(SIM_BAUD), root_path=tmp_path, launcher=SIMULATORS)
    finally:
        end(process)
    assert_one_line_error(result, 1)
    assert "no sample reached chrony" in result.stderr
    assert result.stdout.splitlines()[-1].startswith("0 samples sent"), result.stdout


@pytest.mark.parametrize("args", [
    ["timesync", "--gps", "{port}", "--socket", "{tmp}/missing/gnss.sock"],
    ["timesync", "--gps", "{port}", "--socket", "{tmp}/gnss.sock", "--baud", "0"],
    ["timesync", "--gps", "{port}", "--socket", "{tmp}/gnss.sock", "--latency", "-1"],
    ["timesync", "--socket", "{tmp}/gnss.sock"],
    ["record", "--basler", "40000001", "--timesync", "{tmp}/gnss.sock"],
    ["record", "--simulated", "--timesync", "{tmp}/gnss.sock"],
    ["serve", "--gps", "{port}", "--timesync", "{tmp}/missing/gnss.sock"],
    ["simulate", "gnss", "--utc-offset", "1"],
])
def test_bad_timesync_arguments_are_usage_errors(tmp_path, args):
    port = tmp_path / "ttyACM0"
    port.write_text("")
    result = run_kx(*[a.format(port=port, tmp=tmp_path) for a in args], root_path=tmp_path)
    assert_one_line_error(result, 2)
