"""kx record and kx info as the operator runs them: the simulated Allied
Vision camera, the Basler SDK's emulation, a receiver on a pseudo-terminal."""
import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest
from mcap.reader import make_reader

from simulated_devices.gnss_drive import Drive
from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.kx_helpers import (SIMULATORS, assert_one_line_error, interrupt, kx_argv, kx_env, run_kx, start_kx,
                              without_package_env)
from libs.kx_record.file_scan import scan
from tests.record_helpers import log_texts, read_recording

DRIVE = [s.values() for s in Drive().solutions()]


@pytest.fixture
def wire():
    with SimulatedReceiver(baudrate=115200) as simulated:
        simulated.stream(rate_hz=10, values=lambda i: DRIVE[i], count=len(DRIVE))
        yield simulated


def read_line_with(process, text, seconds=120.0):
    """Lines of the process's standard output up to the first one holding `text`.
    Read from the descriptor itself, so that nothing waits in a buffer that
    select cannot see; what follows stays for communicate."""
    fd = process.stdout.fileno()
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if ready:
            byte = os.read(fd, 1)  # one at a time: nothing after the line is taken
            if not byte:
                break
            data += byte
            if byte == b"\n" and text.encode() in data.splitlines()[-1]:
                return [line + "\n" for line in data.decode().splitlines()]
    raise AssertionError("no line with %r within %g s: %r" % (text, seconds, data))


def test_camera_and_receiver_recorded_then_info(tmp_path, wire):
    out = tmp_path / "field.mcap"
    result = run_kx("record", "--alliedvision", "50-0536", "--gps", wire.port, "-o", out, "--seconds", "3",
                    "--max-fps", "4", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "recording to %s (Allied Vision camera 50-0536, GNSS receiver); Ctrl-C ends it" % out
    assert any(" alliedvision/50-0536 " in line and " fixes, " in line and line.endswith(" MB")
               for line in lines[1:-1])
    assert lines[-1].startswith("recorded ") and "Allied Vision camera 50-0536: " in lines[-1]
    topics, schemas = read_recording(out)
    # (a camera module that tells each frame's info adds its channel)
    assert sorted(t for t in schemas if t != "/frame_info/alliedvision/50-0536") == [
        "/camera/alliedvision/50-0536", "/gnss/fix", "/gnss/nav_pvt", "/log"]
    fixes = [body for _, body in topics["/gnss/fix"]]
    assert len(fixes) >= 10 and topics["/camera/alliedvision/50-0536"]

    info = run_kx("info", out, root_path=tmp_path)
    assert info.returncode == 0, info.stderr
    lines = info.stdout.splitlines()
    assert lines[0].startswith("%s: complete recording, " % out)
    assert lines[1].startswith("duration ") and lines[1].endswith(" UTC")
    # every channel, also those without a message (the marks)
    rows = next(i for i, line in enumerate(lines[3:]) if not line.startswith("/"))
    table = {line.split()[0]: line.split()[1:] for line in lines[3:3 + rows]}
    assert table["/gnss/fix"] == ["foxglove.LocationFix", str(len(fixes))] and table["/marks"][1] == "0"
    assert table["/camera/alliedvision/50-0536"] == [
        "foxglove.CompressedImage", str(len(topics["/camera/alliedvision/50-0536"]))]
    lats = [f["latitude"] for f in fixes]
    lons = [f["longitude"] for f in fixes]
    track = "GNSS track: %d fixes, latitude %.7f to %.7f, longitude %.7f to %.7f" % (
        len(fixes), min(lats), max(lats), min(lons), max(lons))
    assert track in lines
    # What recorded it.
    assert lines[3 + rows].startswith("written by kx-libs ")
    records = dict(line[len("metadata "):].split(": ", 1) for line in lines if line.startswith("metadata "))
    assert sorted(records) == ["kx.box", "kx.camera.alliedvision.50-0536", "kx.clock", "kx.clock.gnss",
                               "kx.receiver"]
    # The simulated fixes carry a day of their own: the wall clock is far off it.
    assert sum(line.startswith("clock: the wall clock was ") for line in lines) == 1
    assert "mode=NAV-PVT" in records["kx.receiver"] and "port=%s" % wire.port in records["kx.receiver"]
    assert "serial=50-0536" in records["kx.camera.alliedvision.50-0536"]


@pytest.mark.parametrize("options, frame_chunks", [([], ""), (["--compress-frames"], "zstd")])
def test_emulated_basler_camera(tmp_path, options, frame_chunks):
    out = tmp_path / "basler.mcap"
    result = run_kx("record", "--basler", "0815-0000", "-o", out, "--seconds", "2", *options, root_path=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    topics, _ = read_recording(out)
    assert topics["/camera/basler/0815-0000"]
    # Frames fill chunks of their own, stored as they are unless asked; the log's chunks are compressed.
    with open(str(out), "rb") as f:
        summary = make_reader(f).get_summary()
    camera = [c.id for c in summary.channels.values() if c.topic == "/camera/basler/0815-0000"][0]
    kinds = set((camera in index.message_index_offsets, index.compression) for index in summary.chunk_indexes)
    assert kinds == {(True, frame_chunks), (False, "zstd")}


@pytest.mark.parametrize("launcher_env", [{}, {"KX_BASLER_STANDIN": "1"}], ids=["av", "av+basler"])
def test_ctrl_c_leaves_a_complete_file(tmp_path, launcher_env):
    out = tmp_path / "cut.mcap"
    args = ["record", "--alliedvision", "50-0536", "-o", out]
    if launcher_env:
        args += ["--basler", "40000001"]
    process = start_kx(*args, root_path=tmp_path, launcher=SIMULATORS, env=kx_env(tmp_path, **launcher_env))
    read_line_with(process, "Ctrl-C ends it")
    status, stdout, err = interrupt(process)
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted", err
    assert "Traceback" not in err
    assert stdout.splitlines()[-1].startswith("recorded ")
    info = run_kx("info", out, root_path=tmp_path)
    assert info.returncode == 0 and "complete recording" in info.stdout.splitlines()[0]
    assert log_texts(read_recording(out)[0])[-1].startswith("recording ended: ")


@pytest.mark.parametrize("args, message, status", [
    (["record", "-o", "x.mcap"], "nothing to record", 2),
    (["record", "--alliedvision", "50-0536", "-o", "old.mcap"], "exists already", 2),
    (["record", "--alliedvision", "50-0536", "-o", "nodir/x.mcap"], "does not exist", 2),
    (["record", "--alliedvision", "50-0536", "--max-fps", "0"], "not a positive number", 2),
    (["record", "--alliedvision", "50-0536", "--quality", "101"], "not a JPEG quality", 2),
    # refused before any camera is opened
    (["record", "--alliedvision", "50-0536", "--alliedvision", "50-0536", "-o", "x.mcap"],
     "--alliedvision 50-0536 is given more than once", 2),
    (["record", "--basler", "40000001", "--alliedvision", "50-0536", "--basler", "40000001", "-o", "x.mcap"],
     "--basler 40000001 is given more than once", 2),
    # a link that leads nowhere is there as much as a file is
    (["record", "--alliedvision", "50-0536", "-o", "dangling.mcap"], "exists already", 2),
    (["record", "--alliedvision", "50-0536", "-o", "day.mcap", "--split-minutes", "1"], "exists already", 2),
    (["record", "--alliedvision", "50-0536", "-o", "x.mcap", "--keep", "1"], "need split files", 2),
    (["record", "--alliedvision", "50-0536", "-o", "x.mcap", "--split-size", "inf"], "not a positive number", 2),
    (["record", "--simulated", "--gps", "/dev/ttyACM0", "-o", "x.mcap"], "leave out --gps", 2),
    (["info", "notes.mcap"], "is not an MCAP file", 2),
    # the command ran and found no device
    (["record", "--gps", "/nonexistent/ttyACM9", "-o", "x.mcap"], "no receiver port", 1),
    (["record", "--alliedvision", "50-0599", "-o", "x.mcap"], "no Allied Vision camera with serial '50-0599'", 1),
])
def test_bad_input(tmp_path, args, message, status):
    (tmp_path / "old.mcap").write_bytes(b"an earlier session")
    (tmp_path / "notes.mcap").write_bytes(b"shopping list")
    (tmp_path / "dangling.mcap").symlink_to(tmp_path / "nowhere.mcap")
    (tmp_path / "day_002.mcap").write_bytes(b"a split recording of yesterday")
    result = run_kx(*args, root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result, status)
    assert message in result.stderr
    assert (tmp_path / "old.mcap").read_bytes() == b"an earlier session"
    assert not (tmp_path / "x.mcap").exists() and not (tmp_path / "nowhere.mcap").exists()
    assert not (tmp_path / "day_000.mcap").exists()
    if status == 2:  # nothing was opened
        assert not (tmp_path / "logs").exists() or not any((tmp_path / "logs").iterdir())


def test_without_the_record_extra_containers_still_work_and_recordings_say_what_is_missing(tmp_path):
    for name, data in (("net.cfg", b"[net]\n"), ("net.weights", os.urandom(4096)), ("net.names", b"cat\n")):
        (tmp_path / name).write_bytes(data)
    env = without_package_env(tmp_path, "mcap")
    packed = run_kx("pack", "net.cfg", "net.weights", "net.names", "net.kx", root_path=tmp_path, env=env)
    assert packed.returncode == 0, packed.stderr
    info = run_kx("info", "net.kx", root_path=tmp_path, env=env)
    assert info.returncode == 0, info.stderr
    (tmp_path / "old.mcap").write_bytes(b"\x89MCAP0\r\n")
    for args in (["info", "old.mcap"], ["record", "--gps", "/nonexistent/tty", "-o", "x.mcap"]):
        result = run_kx(*args, root_path=tmp_path, env=env)
        assert_one_line_error(result, 1)
        assert "kx-libs[record]" in result.stderr


def test_info_of_a_cut_file_says_what_it_recovered(tmp_path):
    out = tmp_path / "full.mcap"
    assert run_kx("record", "--basler", "0815-0000", "-o", out, "--seconds", "2", "--max-fps", "30",
                  root_path=tmp_path).returncode == 0
    data = out.read_bytes()
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(data[:len(data) * 2 // 3])
    result = run_kx("info", cut, root_path=tmp_path)
    assert result.returncode == 1, result.stderr
    first = result.stdout.splitlines()[0]
    assert first.startswith("%s: incomplete (" % cut) and " recovered " in first and " are lost" in first


def test_container_info_is_unchanged(tmp_path):
    result = run_kx("info", tmp_path / "missing.bin", root_path=tmp_path)
    assert_one_line_error(result)
    assert "container" in result.stderr


# (file size limit, what the one line says, what is left): a disk full from the
# start leaves no file; one that fills up leaves the file readable up to there.
FULL_DISK = [
    (2048, "cannot create ", None),  # below the header, above what the camera module logs
    (1536 * 1024, "recording ended early: File too large", "incomplete"),
]


@pytest.mark.parametrize("limit, message, left", FULL_DISK, ids=["at start", "while recording"])
def test_full_disk_ends_with_a_clear_line_and_a_readable_file_or_none(tmp_path, limit, message, left):
    """The file size limit stands in for a full disk: a write past it fails
    as one on a full disk does, with the recording going on around it."""
    out = tmp_path / "full-disk.mcap"

    def limited():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    env = kx_env(tmp_path, KX_BASLER_STANDIN="1")
    # About 0.25 MB a frame: the first second's chunks fit, the disk fills a few seconds later.
    result = subprocess.run(kx_argv("record", "--basler", "40000001", "-o", out, "--max-fps", "2", "--quality",
                                    "50", "--seconds", "600", launcher=SIMULATORS),
                            cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=300, preexec_fn=limited)
    assert_one_line_error(result, status=1)
    assert message in result.stderr
    if left is None:
        assert sorted(p.name for p in tmp_path.iterdir()) == ["logs"]  # no file, no temporary one either
        return
    assert "kx info" in result.stderr
    info = run_kx("info", out, root_path=tmp_path)
    assert info.returncode == 1 and " recovered " in info.stdout and left in info.stdout


def nav_pvt_frames(data):
    """The NAV-PVT payloads in a byte stream, decoded."""
    from simulated_devices.ubx_receiver import decode_nav_pvt
    found, at = [], 0
    while True:
        at = data.find(b"\xb5\x62\x01\x07", at)
        if at < 0 or at + 6 + 92 + 2 > len(data):
            return found
        found.append(dict(decode_nav_pvt(data[at + 6:at + 6 + 92])))
        at += 100


def test_replay_sends_the_recorded_nav_pvt(tmp_path, wire):
    """Looped, so that the test can take its time to open the port: the
    frames on the wire are the recorded NAV-PVT, in order, round and round."""
    import serial

    out = tmp_path / "drive.mcap"
    assert run_kx("record", "--gps", wire.port, "--alliedvision", "50-0536", "-o", out, "--seconds", "2",
                  root_path=tmp_path, launcher=SIMULATORS).returncode == 0
    recorded = [body for _, body in read_recording(out)[0]["/gnss/nav_pvt"]]
    process = start_kx("replay", out, "--speed", "4", "--loop", root_path=tmp_path)
    lines = read_line_with(process, "Ctrl-C ends it")
    assert lines[0].startswith("Allied Vision camera 50-0536: 640x480, ")
    port = lines[1].split()[2]
    assert lines[1] == "GNSS receiver: %s (%d NAV-PVT)\n" % (port, len(recorded))
    received = bytearray()
    with serial.Serial(port, 115200, timeout=0.2) as link:
        while len(nav_pvt_frames(bytes(received))) < 2 * len(recorded) + 1:
            received += link.read(4096)
    status, _, err = interrupt(process)
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted", err
    frames = nav_pvt_frames(bytes(received))[1:]  # the first may have begun before the port was opened
    start = recorded.index(frames[0])
    assert frames == [recorded[(start + i) % len(recorded)] for i in range(len(frames))]


def test_replay_ends_with_the_file(tmp_path, wire):
    out = tmp_path / "drive.mcap"
    assert run_kx("record", "--gps", wire.port, "-o", out, "--seconds", "1", root_path=tmp_path,
                  launcher=SIMULATORS).returncode == 0
    result = run_kx("replay", out, "--speed", "4", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "replay of %s ended" % out


def test_a_stalled_camera_is_an_event_and_recording_goes_on(tmp_path, wire):
    out = tmp_path / "stall.mcap"
    result = run_kx("record", "--alliedvision", "50-0537", "--gps", wire.port, "-o", out, "--seconds", "5",
                    root_path=tmp_path, launcher=SIMULATORS, env=kx_env(tmp_path, KX_AV_STALL="1"))
    assert result.returncode == 0, result.stdout + result.stderr
    topics, _ = read_recording(out)
    assert "/camera/alliedvision/50-0537" not in topics or not topics["/camera/alliedvision/50-0537"]
    stalls = [t for t in log_texts(topics) if t.startswith("Allied Vision camera 50-0537: stalled, no new frame")]
    assert len(stalls) == 1
    stalled_at = next(t for t, body in topics["/log"] if body["message"] == stalls[0])
    assert any(t > stalled_at for t, _ in topics["/gnss/fix"])  # the receiver is still recorded


@pytest.mark.parametrize("signal_name", ["INT", "TERM"])
def test_a_signal_as_the_file_is_made_leaves_a_complete_file(tmp_path, signal_name):
    out = tmp_path / "early.mcap"
    result = run_kx("record", "--alliedvision", "50-0536", "-o", out, root_path=tmp_path, launcher=SIMULATORS,
                    env=kx_env(tmp_path, KX_SIGNAL_AT_START=signal_name))
    assert result.returncode == 130, result.stdout + result.stderr
    assert result.stderr.strip().splitlines()[-1] == "kx: interrupted" and "Traceback" not in result.stderr
    info = run_kx("info", out, root_path=tmp_path)
    assert info.returncode == 0 and "complete recording" in info.stdout.splitlines()[0], info.stdout + info.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["early.mcap", "logs"]


def test_a_disk_that_hangs_past_the_stop_is_status_1_with_one_line(tmp_path):
    out = tmp_path / "hang.mcap"
    result = run_kx("record", "--basler", "40000001", "-o", out, "--seconds", "4", "--max-fps", "10",
                    root_path=tmp_path, launcher=SIMULATORS,
                    env=kx_env(tmp_path, KX_BASLER_STANDIN="1", KX_DISK_HANGS_AFTER="2.5"))
    assert_one_line_error(result, 1)
    assert "the recording did not finish within 2 s" in result.stderr, result.stderr
    assert not any(line.startswith("recorded ") for line in result.stdout.splitlines())
    said = int(re.search(r"Basler camera 40000001: (\d+) frames", result.stderr).group(1))
    found = scan(str(out))
    assert not found.complete
    in_file = dict((t, n) for t, _, n in found.topic_counts())["/camera/basler/40000001"]
    assert said <= in_file  # only what had reached the disk is counted


def test_kx_mark_reaches_the_running_recording(tmp_path):
    run = tmp_path / "run"
    env = kx_env(tmp_path, KX_RUN_DIR=str(run))
    # Nobody listens: one line, status 1; a socket left by a killed recorder goes on the way.
    run.mkdir(mode=0o700)
    import socket
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(run / "record-99999.sock"))
    stale.close()
    nobody = run_kx("mark", "hello", root_path=tmp_path, env=env)
    assert_one_line_error(nobody, 1)
    assert "no recording is running" in nobody.stderr and os.listdir(str(run)) == []

    out = tmp_path / "marked.mcap"
    process = start_kx("record", "--alliedvision", "50-0536", "-o", out, "--split-minutes", "0.02",
                       root_path=tmp_path, launcher=SIMULATORS, env=env)
    read_line_with(process, "Ctrl-C ends it")
    marked = run_kx("mark", "pothole", "ahead", root_path=tmp_path, env=env)
    assert marked.returncode == 0, marked.stderr
    assert re.match(r"marked \S*marked_\d{3}\.mcap at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC: "
                    r"pothole ahead$", marked.stdout.strip()), marked.stdout
    status, stdout, err = interrupt(process)
    assert status == 130, err
    assert "1 mark" in stdout.splitlines()[-1]
    files = sorted(tmp_path.glob("marked_*.mcap"))
    marks = [body["message"] for f in files for _, body in read_recording(f)[0].get("/marks", [])]
    assert marks == ["pothole ahead"]
    assert os.listdir(str(run)) == []  # the socket went with the recording
    assert run_kx("mark", root_path=tmp_path, env=env).returncode == 1


def test_simulated_devices_recorded_in_split_files(tmp_path):
    out = tmp_path / "sim.mcap"
    result = run_kx("record", "--simulated", "-o", out, "--seconds", "3", "--split-minutes", "0.02",
                    root_path=tmp_path, env=kx_env(tmp_path, KX_RUN_DIR=str(tmp_path / "run")))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[0] == ("recording to %s (Basler camera 40000001, Allied Vision camera 50-0536, "
                                             "GNSS receiver); Ctrl-C ends it" % (tmp_path / "sim_000.mcap"))
    files = sorted(tmp_path.glob("sim_*.mcap"))
    assert len(files) >= 2 and "into %d files sim_000.mcap .. " % len(files) in result.stdout.splitlines()[-1]
    topics = {}
    for f in files:
        for topic, messages in read_recording(f)[0].items():
            topics.setdefault(topic, []).extend(messages)
    assert topics["/camera/basler/40000001"] and topics["/camera/alliedvision/50-0536"]
    assert len(topics["/gnss/fix"]) >= 10


def test_after_ctrl_c_the_summary_starts_on_a_line_of_its_own(tmp_path):
    master, slave = pty.openpty()
    try:
        process = start_kx("record", "--alliedvision", "50-0536", "-o", tmp_path / "tty.mcap", root_path=tmp_path,
                           launcher=SIMULATORS, stdout=slave)
    finally:
        os.close(slave)
    data = b""
    deadline = time.monotonic() + 120
    # Ready once a status line has been drawn on the terminal.
    while data.count(b"\r") < 3 + data.count(b"\r\n") and time.monotonic() < deadline:
        if select.select([master], [], [], 1.0)[0]:
            data += os.read(master, 4096)
    process.send_signal(signal.SIGINT)
    while True:
        try:
            if not select.select([master], [], [], 60.0)[0]:
                break
            piece = os.read(master, 4096)
        except OSError:  # the terminal's other side has gone
            break
        if not piece:
            break
        data += piece
    os.close(master)
    assert process.wait(60) == 130
    text = data.decode().replace("\r\n", "\n")
    assert "\033[K" in text  # the status line was redrawn in place
    summary = [line for line in text.split("\n") if "recorded " in line]
    assert len(summary) == 1 and summary[0].startswith("recorded "), text


def test_a_disk_budget_from_the_command_line(tmp_path):
    """--keep in GB: a third of a megabyte holds a file or two of 0.1 MB; the oldest go."""
    out = tmp_path / "ring.mcap"
    result = run_kx("record", "--alliedvision", "50-0536", "-o", out, "--seconds", "4", "--max-fps", "10",
                    "--split-size", "0.1", "--keep", "0.0003", "--keep-around", "0", root_path=tmp_path,
                    launcher=SIMULATORS,
                    env=kx_env(tmp_path, KX_RUN_DIR=str(tmp_path / "run")))
    assert result.returncode == 0, result.stdout + result.stderr
    removed = int(re.search(r"; (\d+) older files removed for the disk budget$", result.stdout).group(1))
    kept = sorted(p.name for p in tmp_path.glob("ring_*.mcap"))
    assert removed >= 1 and "ring_000.mcap" not in kept
    assert kept == ["ring_%03d.mcap" % i for i in range(removed, removed + len(kept))]  # the newest, in a row


class PlantedSocket(object):
    """A socket someone put in the run directory: it keeps what it is sent and answers with escapes."""

    def __init__(self, path, answer=b"\x1b[2J\x1b]0;owned\x07marked nothing\n"):
        import socket
        import threading
        self.received = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(4)
        self.answer = answer
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                self.received.append(connection.recv(65536))
                connection.sendall(self.answer)

    def close(self):
        import socket
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()


def test_kx_mark_trusts_only_a_private_run_directory_and_prints_no_control_characters(tmp_path):
    run = tmp_path / "run"
    run.mkdir()
    os.chmod(str(run), 0o777)  # as a /tmp/kx-0 another user made
    planted = PlantedSocket(run / "record-4242.sock")
    try:
        env = kx_env(tmp_path, KX_RUN_DIR=str(run))
        refused = run_kx("mark", "secret", root_path=tmp_path, env=env)
        assert_one_line_error(refused, 1)
        assert "is not a private directory of this user" in refused.stderr and planted.received == []
        os.chmod(str(run), 0o700)
        answered = run_kx("mark", "pothole", root_path=tmp_path, env=env)
        assert answered.returncode == 0, answered.stderr
        # The control characters stripped: no escape sequence reaches the terminal.
        assert answered.stdout == "[2J]0;ownedmarked nothing: pothole\n"
    finally:
        planted.close()


def trickle(path, stop):
    """An asker that sends a byte now and then and never ends its line."""
    import socket
    asker = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    asker.connect(str(path))
    try:
        while not stop.wait(0.2):
            asker.sendall(b"x")
    except OSError:
        pass
    finally:
        asker.close()


def test_marks_reach_the_recording_past_silent_and_oversized_askers(tmp_path):
    import socket
    import threading
    run = tmp_path / "run"
    env = kx_env(tmp_path, KX_RUN_DIR=str(run))
    out = tmp_path / "hostile.mcap"
    process = start_kx("record", "--alliedvision", "50-0536", "-o", out, "--split-minutes", "0.05",
                       root_path=tmp_path, launcher=SIMULATORS, env=env)
    stop = threading.Event()
    try:
        read_line_with(process, "Ctrl-C ends it")
        sock = next(run.glob("record-*.sock"))
        # One that hangs up without a line, one that keeps the line open: neither is a mark.
        hung_up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        hung_up.connect(str(sock))
        hung_up.shutdown(socket.SHUT_WR)
        slow = threading.Thread(target=trickle, args=(sock, stop))
        slow.start()
        marked = run_kx("mark", "\x1b[2Jpothole", root_path=tmp_path, env=env)
        assert marked.returncode == 0, marked.stderr
        assert "\x1b" not in marked.stdout and marked.stdout.rstrip().endswith(": [2Jpothole")
        too_long = run_kx("mark", *["x" * 100000] * 15, root_path=tmp_path, env=env)  # 1.5 MB
        assert_one_line_error(too_long, 2)
        assert "a mark takes at most 4096" in too_long.stderr
        hung_up.close()
        # A recording that refuses (asked first) keeps the mark from none of the others; it is named.
        ending = PlantedSocket(run / "record-1.sock", b"error: the recording is ending\n")
        try:
            second = run_kx("mark", "second", root_path=tmp_path, env=env)
        finally:
            ending.close()
        assert_one_line_error(second, 1)
        assert "record-1.sock: the recording is ending" in second.stderr
        assert second.stdout.startswith("marked ") and second.stdout.endswith(": second\n")
    finally:
        stop.set()
        status, stdout, err = interrupt(process)
    slow.join(30)
    assert status == 130, err
    files = sorted(tmp_path.glob("hostile_*.mcap"))
    texts = [body["message"] for f in files for _, body in read_recording(f)[0].get("/marks", [])]
    assert texts == ["\x1b[2Jpothole", "second"]  # as sent, and nothing from the others
    info = run_kx("info", tmp_path, root_path=tmp_path)
    assert "[2Jpothole" in info.stdout and "\x1b" not in info.stdout


def test_ctrl_c_again_while_the_recording_ends_leaves_no_socket(tmp_path):
    run = tmp_path / "run"
    process = start_kx("record", "--alliedvision", "50-0536", "-o", tmp_path / "twice.mcap", root_path=tmp_path,
                       launcher=SIMULATORS, env=kx_env(tmp_path, KX_RUN_DIR=str(run)))
    read_line_with(process, "Ctrl-C ends it")
    assert len(list(run.glob("record-*.sock"))) == 1
    # An impatient operator: Ctrl-C, and again, until it has ended.
    while process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(0.05)
        except subprocess.TimeoutExpired:
            pass
    process.communicate(timeout=60)
    assert process.returncode == 130
    assert os.listdir(str(run)) == []
