"""kx_gps: the module frame, kx_error, construction, the reader loop's rules,
restart and stop, the accessors.

The receiver is the simulated one on a pseudo-terminal (real pyserial); where
a test needs exact read results or errors, the module global UBXReader is
replaced by a scripted reader.
"""
import contextlib
import datetime
import os
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
import serial

import libs.kx_logger as kx_logger
from tests.gps_helpers import (PRELUDE, WAIT, finish, gps, log_lines, receiver, receivers, reader_threads,  # noqa: F401
                               run_script, wait_until)

CODE1 = "Error-Code: 0001, Error-Message: No GPS-mouse is present in system."
CODE2 = "Error-Code: 0002, Error-Message: Failure in GPS-read()."
FIELDS = ["fullyResolved", "validMag", "tAcc", "fixType", "gnssFixOk", "difSoln", "psmState", "headVehValid",
          "carrSoln", "confirmedAvai", "confirmedDate", "confirmedTime", "numSV", "height", "hMSL", "hAcc", "vAcc",
          "velN", "velE", "velD", "sAcc", "pDOP", "reserved1", "headVeh", "magDec", "magAcc"]
INITIAL = (0, 0, 99.99, -1, -1, -1, -1)


def message(identity="NAV-PVT", **fields):
    values = dict(lon=88015000, lat=487665000, pDOP=135, numSV=12)
    values.update(fields)
    return types.SimpleNamespace(identity=identity, **values)


class ScriptedReader(object):
    """In place of UBXReader: `read` returns or raises the script's entries
    in turn, then (None, None) after a short wait, like a silent port."""

    def __init__(self, script=()):
        self.script = list(script)
        self.reads = 0
        self.drained = threading.Event()

    def __call__(self, stream):
        self.stream = stream
        return self

    def read(self):
        self.reads += 1
        if not self.script:
            self.drained.set()
            threading.Event().wait(0.01)
            return None, None
        entry = self.script.pop(0)
        if isinstance(entry, BaseException):
            raise entry
        return entry


@pytest.fixture
def scripted(monkeypatch):
    """Replaces the module's UBXReader by a scripted one; returns a setter for its script."""
    def use(script):
        reader = ScriptedReader(script)
        monkeypatch.setattr(gps, "UBXReader", reader)
        return reader
    return use


@pytest.fixture
def no_fatal_exit(monkeypatch):
    """An exit request made in this process is undone afterwards."""
    monkeypatch.setattr(kx_logger, "fatal_exit_requested", False)


# --- module frame -------------------------------------------------------------------------------

def test_module_names_and_class_layout():
    assert [name for name in vars(gps) if not name.startswith("__")] == [
        "sys", "os", "time", "threading", "datetime", "log", "day", "logdir", "logfile", "version", "l",
        "serial", "UBXReader", "UBXMessage", "SET", "kx_error", "kx_gps", "kx_accepted"]
    assert gps.version == "1.4.0" and gps.serial is serial and gps.log is kx_logger
    assert gps.l.name == "gps" and os.path.basename(gps.logfile) == "gps_" + gps.day + ".log"
    assert gps.kx_gps.__bases__ == (object,) and gps.kx_error.__bases__ == (Exception,)
    assert [name for name in vars(gps.kx_gps) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "run", "restart", "stop", "loop_gps", "getgps", "getparseddata", "getlat", "getlon",
        "getversion", "setPowerMode", "accepted_since", "accepted_seq"]


@pytest.mark.parametrize("root_path", [None, "a root"])
def test_search_path_entry_and_log_directory(tmp_path, root_path):
    env = dict(os.environ)
    env.pop("ROOT_PATH", None)
    if root_path is not None:
        env["ROOT_PATH"] = str(tmp_path / root_path)
    script = PRELUDE + textwrap.dedent("""
        before = list(sys.path)
        import libs.kx_gps as gps
        print(sys.path[len(before):])
        print(gps.logdir)
    """)
    out = subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert out.returncode == 0, out.stderr
    entries, logdir = out.stdout.splitlines()
    expected = os.path.join(env["ROOT_PATH"], "libs") if root_path else "libs"
    assert entries == repr([expected])
    assert logdir == (os.path.join(env["ROOT_PATH"], "logs") if root_path else "./logs")
    assert os.path.isdir(os.path.join(str(tmp_path), logdir))


# --- kx_error -----------------------------------------------------------------------------------

def test_read_failure_error_logs_prints_and_reads_back(log_lines, capsys):
    error = gps.kx_error(OSError("port gone"), 2)
    assert (error.code, error.message) == ("0002", "Failure in GPS-read().")
    assert str(error) == "'" + CODE2 + "'"
    assert isinstance(error, Exception) and error.args == (error.args[0], 2)
    assert capsys.readouterr().out == CODE2 + "\n"
    assert log_lines() == [("ERROR", "GPS Error: port gone, '" + CODE2 + "'")]


def test_missing_receiver_error_ends_the_process_with_status_1(no_fatal_exit, log_lines, capsys):
    with pytest.raises(SystemExit) as exit_info:
        gps.kx_error(FileNotFoundError(2, "No such file or directory"), 1)
    assert exit_info.value.code == 1
    assert kx_logger.fatal_exit_requested is True
    assert capsys.readouterr().out == CODE1 + "\n"
    assert log_lines() == [("ERROR", "GPS Error: [Errno 2] No such file or directory, '" + CODE1 + "'")]


@pytest.mark.parametrize("code", [0, 3, "1", None])
def test_unknown_error_codes_are_refused(code, capsys):
    with pytest.raises(ValueError, match="error_code must be 1 or 2"):
        gps.kx_error(RuntimeError("x"), code)
    assert capsys.readouterr().out == ""


# --- construction -------------------------------------------------------------------------------

def test_constructed_receiver_before_the_first_message(receiver, receivers, log_lines, capsys, monkeypatch):
    opened = []
    real_serial = serial.Serial
    monkeypatch.setattr(gps, "serial", types.SimpleNamespace(
        Serial=lambda **kw: opened.append(kw) or real_serial(**kw)))
    obj = receivers(port=receiver.port)
    assert opened == [dict(port=receiver.port, baudrate=9600, timeout=2)]
    assert list(vars(obj))[:16] == ["lat", "lon", "acc", "gpsmode", "parseddata", "numofsat", "gSpeed", "headAcc",
                                    "headMot", "last_Time", "parsed_data", "index", "stopit", "flag", "port",
                                    "fullyResolved"]
    assert list(vars(obj))[15:41] == FIELDS and list(vars(obj))[41:] == ["ser", "ubr", "t1"]
    assert all(getattr(obj, name) == -1 for name in FIELDS)
    assert (obj.gpsmode, obj.parseddata, obj.parsed_data, obj.index, obj.stopit, obj.flag) == (
        "NAV-PVT", -1, None, -1, 0, False)
    assert obj.getgps() == INITIAL and obj.getparseddata() == INITIAL[:3]
    assert type(obj.getlat()) is int and type(obj.getlon()) is int and obj.getversion() == "1.4.0"
    assert isinstance(obj.ser, serial.Serial) and obj.ser.is_open and obj.ubr.__class__ is gps.UBXReader
    assert obj.t1.is_alive() and not obj.t1.daemon
    assert capsys.readouterr().out == "Done starting gps thread\n"
    assert log_lines() == [("INFO", "GPS init"), ("INFO", "Starting KX-GPS Thread")]


def test_constructor_arguments_by_position_and_keyword(receiver, receivers):
    assert receivers("NAV-POSLLH", receiver.port).gpsmode == "NAV-POSLLH"
    assert receivers(port=receiver.port, gpsmode="NAV-SOL").port == receiver.port
    with pytest.raises(TypeError):
        gps.kx_gps("NAV-PVT", receiver.port, "extra")


@pytest.mark.parametrize("how", ["no such port", "reader fails"])
def test_receiver_that_cannot_be_opened_ends_the_process(no_fatal_exit, receiver, log_lines, capsys, monkeypatch,
                                                         how):
    if how == "reader fails":
        port = receiver.port
        monkeypatch.setattr(gps, "UBXReader", lambda stream: 1 / 0)
    else:
        port = os.path.join(receiver.directory, "ttyACM9")
    before = len(reader_threads())
    with pytest.raises(SystemExit) as exit_info:
        gps.kx_gps(port=port)
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == CODE1 + "\n"
    lines = log_lines()
    assert lines[0] == ("INFO", "GPS init") and len(lines) == 2
    assert lines[1][0] == "ERROR" and lines[1][1].startswith("GPS Error: ") and lines[1][1].endswith(
        ", '" + CODE1 + "'")
    assert len(reader_threads()) == before


def test_run_while_the_thread_runs_is_refused(receiver, receivers):
    obj = receivers(port=receiver.port)
    port = obj.ser
    with pytest.raises(RuntimeError, match="already running"):
        obj.run()
    assert obj.ser is port and port.is_open


# --- the reader loop ----------------------------------------------------------------------------

def test_accepted_message_is_published(receiver, receivers, scripted):
    msg = message(lon=-1234567890, lat=900000000, pDOP=99, numSV=7, gSpeed=5, headMot=-2, headAcc=3,
                  difSoln=1, reserved1=2 ** 48 - 1, magDec=-300)
    reader = scripted([(b"raw", msg)])
    obj = receivers(port=receiver.port)
    started = obj.last_Time
    assert wait_until(reader.drained.is_set)
    assert obj.flag is True and obj.parsed_data is msg
    assert obj.getgps() == (-123.456789, 90.0, 0.99, 7, 5, 3, -2)
    assert obj.getparseddata() == (-123.456789, 90.0, 0.99)
    assert (obj.getlon(), obj.getlat()) == (-123.456789, 90.0)
    assert (obj.difSoln, obj.reserved1, obj.magDec, obj.numSV, obj.pDOP) == (1, 2 ** 48 - 1, -300, 7, 99)
    # Fields the message lacks keep their value.
    assert (obj.fullyResolved, obj.hAcc, obj.headVeh) == (-1, -1, -1)
    # The time of the loop's last dump, taken when the thread started, not the message's.
    assert started <= obj.last_Time <= started + WAIT


@pytest.mark.parametrize("parsed", [None, "$GPGGA,...", message(identity="NAV-POSLLH"), message(identity=None)])
def test_other_results_change_nothing(receiver, receivers, scripted, parsed):
    reader = scripted([(b"raw", parsed)] * 3)
    obj = receivers(port=receiver.port)
    assert wait_until(reader.drained.is_set)
    assert obj.flag is False and obj.getgps() == INITIAL and obj.parsed_data is None and obj.t1.is_alive()


def test_gpsmode_chooses_the_accepted_identity(receiver, receivers, scripted):
    reader = scripted([(b"", message(lon=1)), (b"", message(identity="NAV-HPPOSLLH", lon=20000000))])
    obj = receivers("NAV-HPPOSLLH", receiver.port)
    assert wait_until(reader.drained.is_set)
    assert obj.flag is True and obj.lon == 2.0


# --- accepted messages, numbered -----------------------------------------------------------------

def dated(**fields):
    """A NAV-PVT stand-in with a valid date and time, 2026-05-14 09:30:07.250 UTC."""
    values = dict(iTOW=1, year=2026, month=5, day=14, hour=9, min=30, second=7, nano=250000000, validDate=1,
                  validTime=1)
    values.update(fields)
    return message(**values)


MAY_14_0930 = datetime.datetime(2026, 5, 14, 9, 30, tzinfo=datetime.timezone.utc).timestamp()


@pytest.mark.parametrize("fields, utc", [
    ({}, MAY_14_0930 + 7.25),
    # nano corrects the rounded second, in either direction
    (dict(second=8, nano=-1000), MAY_14_0930 + 8 - 1e-6),
    (dict(year=2028, month=2, day=29, hour=23, min=59, second=60, nano=0),
     datetime.datetime(2028, 3, 1, tzinfo=datetime.timezone.utc).timestamp()),
    (dict(validDate=0), None),
    (dict(validTime=0), None),
    (dict(month=13), None),
    (dict(month=4, day=31), None),
    (dict(year=2027, month=2, day=29), None),
    (dict(nano=2000000000), None),
    (dict(second=7.5), None),
    (dict(validDate=None), None),
])
def test_accepted_message_keeps_its_utc_and_host_clocks(receiver, receivers, scripted, fields, utc):
    msg = dated(iTOW=388800250, **fields)
    if fields.get("validDate", 1) is None:
        del msg.validDate  # a message without the field
    reader = scripted([(b"", msg)])
    before_wall, before_monotonic = time.time(), time.monotonic()
    obj = receivers(port=receiver.port)
    assert wait_until(reader.drained.is_set)
    (record,) = obj.accepted_since()
    assert (record.seq, record.itow, record.message, obj.accepted_seq) == (1, 388800250, msg, 1)
    assert record.utc == (None if utc is None else pytest.approx(utc, abs=1e-6))
    assert before_wall <= record.host_time <= time.time()
    assert before_monotonic <= record.host_monotonic <= time.monotonic()
    assert tuple(record) == (record.seq, record.host_time, record.host_monotonic, record.itow, record.utc, msg)


def test_numbers_go_on_over_restart_and_each_read_is_whole(receiver, receivers, scripted):
    reader = scripted([(b"", dated(iTOW=index)) for index in range(1, 4)])
    obj = receivers(port=receiver.port)
    assert obj.accepted_seq == 0 and obj.accepted_since() == []
    assert wait_until(reader.drained.is_set)
    reader.script, reader.drained = [(b"", dated(iTOW=index)) for index in range(4, 201)], threading.Event()
    obj.restart()
    # Read over and over while the reader stores: each answer is a run of
    # numbers without holes, no newer than the count read after it.
    answers = []
    while not reader.drained.is_set():
        since = max(0, obj.accepted_seq - 70)
        records = obj.accepted_since(since)
        answers.append((since, [(r.seq, r.itow) for r in records], obj.accepted_seq))
    for since, got, newest in answers:
        if got:
            assert [seq for seq, _ in got] == list(range(got[0][0], got[-1][0] + 1)) and got[-1][0] <= newest
            assert got[0][0] == max(since + 1, got[-1][0] - 63) and all(seq == itow for seq, itow in got)
    assert obj.accepted_seq == 200 and obj.index == 0
    assert [r.seq for r in obj.accepted_since(0)] == list(range(137, 201))  # the oldest are gone
    assert [r.seq for r in obj.accepted_since(199)] == [200] and obj.accepted_since(200) == []
    assert obj.accepted_since(2 ** 80) == [] and len(obj.accepted_since(-5)) == 64
    with pytest.raises(TypeError):
        obj.accepted_since(1.5)


def errors(count):
    return [serial.SerialException("read failed %d" % index) for index in range(count)]


@pytest.mark.parametrize("script, ends", [
    (errors(100), False),
    (errors(101), True),
    (errors(100) + [(b"", message())] + errors(100), False),
    (errors(99) + [(b"", None), (b"", "text"), (b"", message(identity="ACK-ACK"))] + errors(2), True),
    (errors(100) + [(b"", message(lon=None))], True),          # a broken message is an error too
    (errors(100) + [(b"only one",)], True),                     # so is a result that is not a pair
    (errors(100) + [ValueError("a decoding error")], True),
])
def test_the_101st_error_in_a_row_ends_the_thread(receiver, receivers, scripted, log_lines, capsys, script, ends):
    reader = scripted(script)
    obj = receivers(port=receiver.port)
    assert wait_until(lambda: reader.drained.is_set() or not obj.t1.is_alive())
    if not ends:
        assert obj.t1.is_alive()
        assert capsys.readouterr().out == "Done starting gps thread\n"
        return
    finish(obj)
    assert obj.flag is False and reader.script == []
    out = capsys.readouterr().out.splitlines()
    assert out[1] == CODE2 and len(out) == 3
    assert log_lines()[-1] == ("ERROR", "GPS Error: " + out[2] + ", '" + CODE2 + "'")


def test_last_values_stay_after_the_thread_gave_up(receiver, receivers, scripted):
    reader = scripted([(b"", message(lon=10000000, numSV=4))] + errors(101))
    obj = receivers(port=receiver.port)
    finish(obj)
    assert reader.script == [] and obj.flag is False and obj.getgps()[:4] == (1.0, 48.7665, 1.35, 4)


def test_message_dump_at_most_once_a_second(receiver, receivers, monkeypatch, log_lines):
    clock = [1000.0]
    monkeypatch.setattr(gps, "time", types.SimpleNamespace(time=lambda: clock[0], monotonic=lambda: clock[0],
                                                             sleep=lambda s: None))
    msgs = [message(lon=index) for index in range(6)]

    class SteppedReader(ScriptedReader):
        """One message per step of the test; the pass before it has ended when it is asked."""
        def __init__(self, script):
            ScriptedReader.__init__(self, script)
            self.go, self.asked, self.released = threading.Event(), threading.Event(), False

        def read(self):
            if not self.released:
                self.asked.set()
                self.go.wait(WAIT)
                self.go.clear()
            return ScriptedReader.read(self)

    reader = SteppedReader([(b"", msg) for msg in msgs])
    monkeypatch.setattr(gps, "UBXReader", reader)
    obj = receivers(port=receiver.port)
    # Between messages the clock moves +0.5, +0.6 (dump), +0.2, +1.5 (dump), +0.1, +0.1.
    for step in (0.5, 0.6, 0.2, 1.5, 0.1, 0.1):
        assert reader.asked.wait(WAIT)
        reader.asked.clear()
        clock[0] += step
        reader.go.set()
    assert reader.asked.wait(WAIT)
    reader.released = True
    reader.go.set()
    dumps = [text for level, text in log_lines() if level == "DEBUG"]
    assert dumps == [str(msgs[1]), str(msgs[3])]
    assert obj.parsed_data is msgs[-1] and obj.last_Time == pytest.approx(1002.8)


def test_writes_go_through_assignment(receiver, scripted):
    seen = []

    class Host(gps.kx_gps):
        @property
        def lon(self):
            return self.__dict__["lon"]

        @lon.setter
        def lon(self, value):
            seen.append(value)
            self.__dict__["lon"] = value

        def __setattr__(self, name, value):
            if name == "flag":
                seen.append(("flag", value))
            object.__setattr__(self, name, value)

    reader = scripted([(b"", message(lon=20000000))])
    obj = Host(port=receiver.port)
    try:
        assert wait_until(reader.drained.is_set)
    finally:
        obj.stop()
        finish(obj)
    assert seen[:3] == [0, ("flag", False), 2.0]
    assert ("flag", True) in seen and seen[-2:] == [("flag", 0), ("flag", False)]


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class BrokenLogger(object):
    """Logs progress, fails on errors."""
    def info(self, text):
        pass

    def error(self, text):
        raise RuntimeError("logger gone")


@contextlib.contextmanager
def unraisable_reports(capfd):
    """Collects the text of what is reported as an exception nobody could catch
    (entered in the test body, where pytest's own hook is already in place)."""
    reports = []
    if not hasattr(sys, "unraisablehook"):  # Python 3.7 writes it to stderr
        yield reports
        reports.append(capfd.readouterr().err)
        return
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(
        "Exception ignored in %r: %r" % (report.object, report.exc_value))
    try:
        yield reports
    finally:
        sys.unraisablehook = previous


@pytest.mark.parametrize("failure", ["exception without text", "broken logger"])
def test_failing_error_handling_still_leaves_the_flag_false(receiver, receivers, scripted, monkeypatch, capfd,
                                                             failure):
    script = [(b"", message())] + errors(100)
    script.append(Unprintable() if failure == "exception without text" else serial.SerialException("x"))
    reader = scripted(script)
    if failure == "broken logger":
        monkeypatch.setattr(gps, "l", BrokenLogger())
    with unraisable_reports(capfd) as reports:
        obj = receivers(port=receiver.port)
        finish(obj)
    assert reader.script == [] and obj.flag is False
    err = "\n".join(reports)
    assert "Exception ignored in" in err and ("no text" if failure == "exception without text" else "logger gone") \
        in err


@pytest.mark.parametrize("exit_type", [SystemExit, KeyboardInterrupt])
def test_exit_request_inside_the_thread_leaves_the_flag_false(receiver, receivers, scripted, monkeypatch,
                                                                exit_type):
    reader = scripted([(b"", message())])
    obj = receivers(port=receiver.port)
    assert wait_until(lambda: obj.flag is True and reader.drained.is_set())

    def sleep(seconds):
        raise exit_type()

    raised = []
    previous = getattr(threading, "excepthook", None)  # Python 3.8 and later
    threading.excepthook = lambda args: raised.append(args.exc_type)
    try:
        monkeypatch.setattr(gps, "time", types.SimpleNamespace(time=lambda: 0.0, monotonic=lambda: 0.0, sleep=sleep))
        finish(obj)
    finally:
        if previous is None:
            del threading.excepthook
        else:
            threading.excepthook = previous
    assert obj.flag is False
    # The request itself goes on, as from any thread.
    assert raised in ([exit_type], [])


# --- stop and restart ---------------------------------------------------------------------------

def test_stop(receiver, receivers, log_lines):
    obj = receivers(port=receiver.port)
    obj.stop()
    assert (obj.stopit, obj.flag) == (1, 0) and not obj.ser.is_open
    finish(obj)
    assert obj.flag is False
    obj.stop()
    assert [line for line in log_lines() if line[1] == "GPS serial stopped"] == [("INFO", "GPS serial stopped")] * 2
    with pytest.raises(serial.SerialException):
        obj.setPowerMode(None)


def test_restart_after_the_thread_gave_up(receiver, receivers, scripted, log_lines):
    reader = scripted([(b"", message(lon=30000000, gSpeed=9, headMot=8, headAcc=7, hAcc=6))] + errors(101))
    obj = receivers(port=receiver.port)
    finish(obj)
    first_port, first_thread = obj.ser, obj.t1
    reader.script = [(b"", message(lon=40000000, gSpeed=1))]
    reader.drained.clear()
    before = len(log_lines())
    assert obj.restart() is None
    assert obj.index == 0 and obj.stopit == 0 and obj.ser is not first_port and obj.t1 is not first_thread
    assert not first_port.is_open and obj.ser.is_open
    assert log_lines()[before:before + 2] == [("INFO", "Stop current failed GPS thread .."),
                                              ("INFO", "Now restart GPS")]
    assert wait_until(reader.drained.is_set)
    assert obj.flag is True and obj.getgps() == (4.0, 48.7665, 1.35, 12, 1, -1, -1)
    assert obj.hAcc == 6  # field attributes are not reset


def test_restart_resets_the_position_first(receiver, receivers, scripted):
    reader = scripted([(b"", message(lon=30000000, gSpeed=9, headMot=8, headAcc=7))])
    obj = receivers(port=receiver.port)
    assert wait_until(reader.drained.is_set) and obj.flag is True
    obj.restart()
    assert obj.getgps() == INITIAL and obj.index == 0


def test_restart_ends_the_running_thread_first(receiver, receivers, scripted):
    scripted([])
    obj = receivers(port=receiver.port)
    old = obj.t1
    obj.restart()
    assert not old.is_alive() and obj.t1.is_alive() and len(reader_threads()) == 1


def test_restart_after_stop_gives_a_working_reader(receiver, receivers, scripted):
    reader = scripted([])
    obj = receivers(port=receiver.port)
    obj.stop()
    reader.script = [(b"", message(lon=50000000))]
    reader.drained.clear()
    obj.restart()
    assert obj.stopit == 0 and obj.t1.is_alive()
    assert wait_until(reader.drained.is_set) and obj.flag is True and obj.lon == 5.0


def test_restart_that_cannot_reopen(receiver, receivers, log_lines, capsys):
    obj = receivers(port=receiver.port)
    receiver.hang_up()
    finish(obj)
    capsys.readouterr()
    assert obj.restart() is None
    assert (obj.flag, obj.stopit, obj.index) == (False, 1, 0) and not obj.ser.is_open
    assert capsys.readouterr().out == CODE2 + "\n"
    assert log_lines()[-1][0] == "ERROR" and log_lines()[-1][1].endswith(", '" + CODE2 + "'")
    assert len(reader_threads()) == 0


class Gate(object):
    """A point in another thread's work where it waits until the test lets it on."""

    def __init__(self):
        self.reached, self.released = threading.Event(), threading.Event()

    def pass_through(self):
        self.reached.set()
        assert self.released.wait(WAIT), "the test never let the thread on"


class GatedReader(ScriptedReader):
    """A silent reader whose reads wait at `gate` until it is released."""

    def __init__(self, gate):
        ScriptedReader.__init__(self)
        self.gate = gate

    def read(self):
        if self.gate is not None and not self.gate.released.is_set():
            self.gate.pass_through()
        return ScriptedReader.read(self)


def in_thread(target):
    thread = threading.Thread(target=target)
    thread.start()
    return thread


@pytest.mark.parametrize("where", ["waiting for the old reader", "opening the new port", "starting the new reader"])
def test_stop_during_restart_wins(receiver, receivers, monkeypatch, where):
    gate = Gate()
    monkeypatch.setattr(gps, "UBXReader", GatedReader(gate if where == "waiting for the old reader" else None))
    obj = receivers(port=receiver.port)
    if where == "opening the new port":
        real_serial = serial.Serial
        monkeypatch.setattr(gps, "serial", types.SimpleNamespace(
            Serial=lambda **kw: gate.pass_through() or real_serial(**kw)))
    elif where == "starting the new reader":
        class Thread(threading.Thread):
            def start(self):
                gate.pass_through()
                threading.Thread.start(self)
        monkeypatch.setattr(gps, "threading", types.SimpleNamespace(
            Thread=Thread, current_thread=threading.current_thread, main_thread=threading.main_thread))
    else:
        assert gate.reached.wait(WAIT)  # the old reader is inside a read
    restarting = in_thread(obj.restart)
    if where == "waiting for the old reader":
        assert wait_until(lambda: obj.stopit == 1)
    else:
        assert gate.reached.wait(WAIT)
    # stop returns at once, while the restart is held up.
    stopping = in_thread(obj.stop)
    stopping.join(WAIT)
    assert not stopping.is_alive() and restarting.is_alive()
    gate.released.set()
    restarting.join(WAIT)
    assert not restarting.is_alive()
    # Whatever reader the restart left notices the stop and ends.
    finish(obj)
    assert reader_threads() == [] and obj.flag is False and obj.stopit == 1 and not obj.ser.is_open


def test_concurrent_restarts_leave_exactly_one_reader(receiver, receivers):
    obj = receivers(port=receiver.port)
    receiver.stream(20, lambda index: dict(lon=index))
    failures = []

    def restarts():
        try:
            for _ in range(10):
                obj.restart()
        except Exception as error:  # noqa: B902 - every kind is a failure here
            failures.append(error)

    threads = [in_thread(restarts) for _ in range(3)]
    for thread in threads:
        thread.join(WAIT * 4)
    assert not any(thread.is_alive() for thread in threads) and failures == []
    assert reader_threads() == [obj.t1] and obj.t1.is_alive() and obj.index == 29 and obj.ser.is_open
    receiver.stop_streams()
    receiver.send_nav_pvt(lon=123456789)
    assert wait_until(lambda: obj.lon == 12.3456789) and obj.flag is True


# --- module globals at call time ----------------------------------------------------------------

def test_module_globals_are_looked_up_at_each_call(receiver, receivers, monkeypatch, capsys):
    obj = receivers(port=receiver.port)
    started = []

    class Thread(threading.Thread):
        def start(self):
            started.append(self)
            threading.Thread.start(self)

    monkeypatch.setattr(gps, "threading", types.SimpleNamespace(Thread=Thread, current_thread=threading.current_thread,
                                                                main_thread=threading.main_thread))
    monkeypatch.setattr(gps, "version", "9.9.9")
    obj.restart()
    assert started == [obj.t1] and obj.getversion() == "9.9.9"
    monkeypatch.setattr(gps, "UBXMessage", lambda *a, **kw: types.SimpleNamespace(serialize=lambda: b"built"))
    obj.setPowerMode("ignored")
    assert receiver.wait_written(5) == b"built"


# --- exits of the process -----------------------------------------------------------------------

def test_process_exits_normally_after_stop():
    out = run_script("""
        import libs.kx_gps as gps
        from simulated_devices.ubx_receiver import SimulatedReceiver
        receiver = SimulatedReceiver()
        obj = gps.kx_gps(port=receiver.port)
        receiver.stream(10, lambda i: dict(lon=i))
        obj.stop()
        print("main thread done")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["Done starting gps thread", "main thread done"]


def test_fatal_exit_ends_a_running_reader_too():
    # A second receiver that is missing ends the process, although the first
    # one's reader (a non-daemon thread) is still running.
    out = run_script("""
        import libs.kx_gps as gps
        from simulated_devices.ubx_receiver import SimulatedReceiver
        receiver = SimulatedReceiver()
        first = gps.kx_gps(port=receiver.port)
        receiver.stream(10, lambda i: dict(lon=i))
        import atexit
        atexit.register(lambda: print("flag", first.flag, "port open", first.ser.is_open))
        gps.kx_gps(port=receiver.port + "-missing")
    """)
    assert out.returncode == 1, out.stderr
    assert out.stdout.splitlines() == ["Done starting gps thread", CODE1, "flag False port open False"]
