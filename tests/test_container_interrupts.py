"""Streams, signals and the progress hook: a stream is read only as far as
the format can hold, Ctrl-C and SIGTERM stop a long copy or spool with
nothing left behind, and `progress` hears how far the work is and can stop
it the same way."""
import array
import fcntl
import os
import signal
import stat
import subprocess
import sys
import termios
import threading
import time

import pytest

import libs.kx_container as kxc
from tests import reference_container as ref
from tests.container_helpers import (  # noqa: F401  (fixtures)
    make_file, model, payload, run_python, tmp_files, unpacked, unpacked_names)
from tests.device_helpers import wait_until


def test_a_stream_longer_than_a_section_is_refused(model, tmp_path):
    """/dev/zero as weights: an error once the stream passes what a section can hold."""
    (tmp_path / "c.kx").write_bytes(b"old container")
    before = sorted(os.listdir(str(tmp_path)))
    # The limit keeps a broken spool from filling the disk before it fails.
    done = run_python(
        "import resource, sys; sys.path.insert(0, sys.argv[1]); import libs.kx_container as k\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (5 << 30, resource.RLIM_INFINITY))\n"
        "try:\n"
        "    k.kx_container().createContainer(sys.argv[2], '/dev/zero', sys.argv[3], sys.argv[4])\n"
        "except OverflowError as e:\n"
        "    print('OverflowError', e)\n",
        model.paths[0], model.paths[2], tmp_path / "c.kx")
    assert done.stdout.splitlines()[-1].startswith("OverflowError '/dev/zero'"), done.stderr
    assert (tmp_path / "c.kx").read_bytes() == b"old container"
    assert sorted(os.listdir(str(tmp_path))) == before


def test_a_stream_container_is_read_only_as_far_as_its_sections():
    """/dev/zero is a container of three empty sections followed by zeros."""
    # The limit keeps a reader that spools the whole stream from filling the disk.
    done = run_python(
        "import os, resource, sys; sys.path.insert(0, sys.argv[1]); import libs.kx_container as k\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 30, resource.RLIM_INFINITY))\n"
        "box = k.kx_container(); box.extractContainer('/dev/zero')\n"
        "print([os.path.getsize(p) for p in (box.tmp_cfg, box.tmp_weight, box.tmp_names)]); box.cleanup()\n")
    assert done.stdout.splitlines()[-1] == "[0, 0, 0]", done.stderr


class Feeder(threading.Thread):
    """Writes into a FIFO: `first`, then zeros without end (`endless`) or nothing while it stays open."""

    def __init__(self, path, first, endless):
        super().__init__(daemon=True)
        self.path, self.first, self.endless = path, first, endless
        self.written = 0
        self.fd = None
        self.stop = threading.Event()
        self.start()

    def unread(self):
        """Bytes written that the reader has not taken yet (None before the FIFO is open)."""
        if self.fd is None:
            return None
        count = array.array("i", [0])
        fcntl.ioctl(self.fd, termios.FIONREAD, count)
        return count[0]

    def run(self):
        try:
            with open(self.path, "wb", buffering=0) as fifo:
                self.fd = fifo.fileno()
                fifo.write(self.first)
                self.written = len(self.first)
                zeros = bytes(1 << 20)
                while not self.stop.is_set():
                    if self.endless:
                        fifo.write(zeros)
                        self.written += len(zeros)
                    time.sleep(0.005)
        except OSError:  # the reader went away
            pass


CHILD = r"""
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
import libs.kx_container as k
from tests.container_helpers import FixedClock
operation, d, on_term, now = sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
if on_term == "exit":
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
k.time = FixedClock(now)
k.print = lambda *args: None  # this script's own lines only
box = k.kx_container()

def progress(done, total):
    if total is not None and not progress.told:  # the copy has begun: the parent signals now
        progress.told = True
        print("copying", flush=True)
        time.sleep(30)
progress.told = False
box.progress = progress
print("ready", flush=True)
try:
    if operation == "create":
        box.createContainer(d + "/net.cfg", d + "/in", d + "/net.names", d + "/c.kx")
    else:
        box.extractContainer(d + "/in")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""

WEIGHTS_HEADER = b"\x01\x00" + ref.length(0) + ref.length(0xFFFFFFF0)  # then the weights, without end


@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM to a handler", "SIGTERM"])
@pytest.mark.parametrize("operation, source", [
    ("create", "silent stream"), ("create", "endless stream"), ("create", "copy"),
    ("extract", "silent stream"), ("extract", "endless stream"), ("extract", "copy")])
def test_a_signal_stops_the_work_and_leaves_nothing_behind(model, tmp_path, operation, source, how):
    d = tmp_path
    (d / "c.kx").write_bytes(b"old container")
    source_path = str(d / "in")
    if source == "copy":
        contents = (model.contents[0], payload(3 << 20, 5), model.contents[2])
        if operation == "create":
            (d / "in").write_bytes(contents[1])
        else:
            (d / "in").write_bytes(ref.container_bytes(*contents))
    else:
        os.mkfifo(source_path)
    before = sorted(os.listdir(str(d)))
    now = 1700000000.0 + os.getpid() % 1000 + time.time() % 1
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, os.getcwd(), operation, str(d), "exit" if "handler" in how else "none",
         repr(now)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    feeder = None
    try:
        assert child.stdout.readline() == "ready\n"
        if source == "copy":
            assert child.stdout.readline() == "copying\n"
        else:
            first = b"" if operation == "create" else WEIGHTS_HEADER
            feeder = Feeder(source_path, first + b"\x01" * 1000, source == "endless stream")
            # In the spool: far more taken than the pipe holds, or all there was to take.
            if source == "endless stream":
                assert wait_until(lambda: feeder.written >= 8 << 20, 120)
            else:
                assert wait_until(lambda: feeder.written > 0 and feeder.unread() == 0, 120)
        child.send_signal(signal.SIGTERM if "SIGTERM" in how else signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if feeder:
            feeder.stop.set()
        if child.poll() is None:
            child.kill()
            child.wait()
    if how == "SIGINT":
        assert (child.returncode, out) == (0, "KeyboardInterrupt\n"), err
    elif how == "SIGTERM to a handler":
        assert (child.returncode, out) == (3, ""), err
    else:
        assert child.returncode == -signal.SIGTERM, err
    assert (d / "c.kx").read_bytes() == b"old container"
    assert sorted(os.listdir(str(d))) == before
    assert not any(os.path.lexists(p) for p in unpacked_names(now))


SEALING = pytest.mark.parametrize("seal", [False, True], ids=["unsealed", "sealed"])


@SEALING
def test_progress_of_a_create_and_an_extraction(make_file, tmp_path, unpacked, seal):
    weights = payload((3 << 20) + 5, 3)
    paths = [make_file("net.cfg", b"c" * 100), make_file("net.weights", weights), make_file("net.names", b"a\n")]
    box = kxc.kx_container()
    calls = []
    box.progress = lambda done, total: calls.append((done, total))
    section = len(weights) + 11

    box.createContainer(*paths, str(tmp_path / "c.kx"), seal=seal)
    assert calls[-1] == (section, section)
    assert {total for _, total in calls} == {section}
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)

    del calls[:]
    unpacked.append(box)
    box.extractContainer(str(tmp_path / "c.kx"))
    assert calls[-1] == (section, section)
    assert {total for _, total in calls} == {section}
    assert open(box.tmp_weight, "rb").read() == ref.pad(weights)


def test_progress_of_a_stream_has_no_total_until_it_ends(make_file, tmp_path):
    weights = payload(5000, 4)
    fifo = str(tmp_path / "weights.pipe")
    os.mkfifo(fifo)
    feeder = Feeder(fifo, weights, endless=False)
    feeder.stop.set()
    box = kxc.kx_container()
    calls = []

    def first(done, total):  # the hook is looked up on the instance at every call
        calls.append(("first", done, total))
        box.progress = lambda done, total: calls.append(("second", done, total))

    box.progress = first
    box.createContainer(make_file("net.cfg", b"c"), fifo, make_file("net.names", b"a"), str(tmp_path / "c.kx"))
    feeder.join()
    # The hook found anew at each call; a loaded machine may report the
    # stream's progress more than once before its end.
    assert calls[0] == ("first", 5000, None) and calls[-1] == ("second", 5008, 5008)
    assert all(call == ("second", 5000, None) for call in calls[1:-1])


def test_a_progress_hook_that_is_not_callable_is_left_alone(model, tmp_path):
    box = kxc.kx_container()
    box.progress = 42
    box.createContainer(*model.paths, str(tmp_path / "c.kx"))
    assert (tmp_path / "c.kx").read_bytes() == ref.container_bytes(*model.contents)


class Refusal(Exception):
    pass


def refuse(done, total):
    raise Refusal(done, total)


def interrupt(done, total):
    os.kill(os.getpid(), signal.SIGINT)


@SEALING
@pytest.mark.parametrize("hook, error", [(refuse, Refusal), (interrupt, KeyboardInterrupt)])
@pytest.mark.parametrize("hard_linked", [False, True], ids=["regular file", "hard-linked file"])
def test_a_progress_hook_can_stop_a_create(model, tmp_path, hook, error, hard_linked, seal):
    (tmp_path / "c.kx").write_bytes(b"old container")
    if hard_linked:
        os.link(str(tmp_path / "c.kx"), str(tmp_path / "released.kx"))
    before = sorted(os.listdir(str(tmp_path)))
    box = kxc.kx_container()
    box.progress = hook
    with pytest.raises(error):
        box.createContainer(*model.paths, str(tmp_path / "c.kx"), seal=seal)
    assert (tmp_path / "c.kx").read_bytes() == b"old container"
    assert sorted(os.listdir(str(tmp_path))) == before


@SEALING
@pytest.mark.parametrize("hook, error", [(refuse, Refusal), (interrupt, KeyboardInterrupt)])
def test_a_progress_hook_can_stop_an_extraction(model, tmp_path, hook, error, seal):
    kxc.kx_container().createContainer(*model.paths, str(tmp_path / "c.kx"), seal=seal)
    box = kxc.kx_container()
    box.progress = hook
    with pytest.raises(error):
        box.extractContainer(str(tmp_path / "c.kx"))
    assert not any(os.path.lexists(p) for p in tmp_files(box))


class Pressed(Exception):
    """What the test's SIGINT handler raises."""


@pytest.mark.parametrize("wait", ["configuration from a silent FIFO", "container into a FIFO nobody reads"])
def test_sigint_from_a_timer_thread_ends_a_wait_on_a_stream(model, tmp_path, wait):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    if wait == "configuration from a silent FIFO":
        held = [os.open(fifo, os.O_RDWR)]  # a writer that never writes
        work = lambda: kxc.kx_container().encrypt(fifo)  # noqa: E731
    else:
        held = []
        work = lambda: kxc.kx_container().createContainer(*model.paths, fifo)  # noqa: E731
    finished = threading.Event()
    rescued, in_time = [], []
    main = threading.main_thread().ident

    def press_ctrl_c():
        # Pressed once the main thread runs the work (the C++ call waits with
        # the interpreter released), never before it began.
        in_time.append(wait_until(lambda: sys._current_frames()[main].f_code is work.__code__, 120))
        os.kill(os.getpid(), signal.SIGINT)
        if not finished.wait(20):
            # Work deaf to signals is let go instead of hanging the suite:
            # the silent writer leaves, or a reader comes.
            rescued.append(True)
            if held:
                os.close(held.pop())
            else:
                held.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))

    def on_sigint(signum, frame):
        # KeyboardInterrupt itself would end the whole session if it came late.
        raise Pressed()

    previous = signal.signal(signal.SIGINT, on_sigint)
    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    try:
        with pytest.raises(Pressed):
            work()
    finally:
        finished.set()
        presser.join()
        signal.signal(signal.SIGINT, previous)
        for fd in held:
            os.close(fd)
    assert in_time == [True] and not rescued
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
