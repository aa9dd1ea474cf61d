"""The recording's life: split files, the disk budget's ring, marks, and the
ends of a recording (interrupted at its start, a disk that hangs at its end,
a power cut during a rollover). On the simulated Allied Vision camera and a
simulated receiver; the files read back with the mcap reader."""
import errno
import os
import subprocess
import sys
import textwrap

import pytest
from mcap.reader import make_reader

from libs.kx_record import Recorder, mcap_writer, recorder as recorder_module
from libs.kx_record.file_scan import scan
from simulated_devices.gnss_drive import Drive
from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.alliedvision_helpers import av, cameras, clock, system  # noqa: F401
from tests.device_helpers import wait_until
from tests.gps_helpers import receivers  # noqa: F401
from tests.kx_helpers import ROOT, kx_env, run_kx
from tests.record_helpers import log_texts, read_recording

DRIVE = [s.values() for s in Drive().solutions()]


@pytest.fixture
def camera(system, cameras):  # noqa: F811
    system.add_camera("50-0536", model="1800 U-240c", width=320, height=240, fps=30)
    cam = cameras("50-0536")
    assert wait_until(lambda: cam.getFlagAndFrame()[1] is not None)
    return cam


@pytest.fixture
def rx(receivers):  # noqa: F811
    with SimulatedReceiver(baudrate=115200) as wire:
        receiver = receivers("NAV-PVT", wire.port)
        wire.stream(rate_hz=10, values=lambda i: DRIVE[i % len(DRIVE)])
        yield receiver


def recording(path, devices, **options):
    rec = Recorder(str(path), max_fps=10, **options)
    for device in devices:
        (rec.add_receiver if hasattr(device, "getgps") else rec.add_camera)(device)
    return rec.start()


def summary_of(path):
    with open(str(path), "rb") as f:
        return make_reader(f).get_summary()


def mcap_names(directory):
    return sorted(name for name in os.listdir(str(directory)) if name.endswith(".mcap"))


@pytest.mark.parametrize("split", [{"split_seconds": 0.7}, {"split_bytes": 150000}], ids=["seconds", "size"])
def test_split_files_are_each_complete_and_together_hold_everything(tmp_path, camera, rx, split):
    rec = recording(tmp_path / "day.mcap", [camera, rx], **split)
    try:
        assert wait_until(lambda: len(rec.files) >= 4, 120), rec.status()
    finally:
        status = rec.stop()
    assert status["finished"] and status["error"] is None
    names = mcap_names(tmp_path)
    assert names == ["day_%03d.mcap" % i for i in range(len(names))] and len(names) >= 4
    assert sorted(os.listdir(str(tmp_path))) == names  # no temporary file left beside them
    frames = fixes = 0
    last_end = 0
    for name in names:
        summary = summary_of(tmp_path / name)  # the summary read from the footer: complete
        topics = {c.topic for c in summary.channels.values()}
        assert {"/camera/alliedvision/50-0536", "/gnss/fix", "/gnss/nav_pvt", "/log", "/marks"} <= topics
        counts = {summary.channels[i].topic: n for i, n in summary.statistics.channel_message_counts.items()}
        frames += counts.get("/camera/alliedvision/50-0536", 0)
        fixes += counts.get("/gnss/fix", 0)
        assert summary.statistics.message_start_time >= last_end  # one after the other, in time
        last_end = summary.statistics.message_end_time
        if "split_bytes" in split and name != names[-1]:
            assert os.path.getsize(str(tmp_path / name)) < 3 * split["split_bytes"]
    assert frames == status["cameras"][0]["frames"] and fixes == status["fixes"] > 0
    assert status["files"] == [str(tmp_path / n) for n in names]


def file_marks(path):
    topics, _ = read_recording(path)
    return [body["message"] for _, body in topics.get("/marks", [])], topics


def test_ring_removes_the_oldest_unmarked_file_of_its_own_only(tmp_path, camera, rx):
    (tmp_path / "notes.mcap").write_bytes(b"not ours")
    rec = recording(tmp_path / "ring.mcap", [camera, rx], split_seconds=0.5, keep_bytes=1, keep_around=0.2)
    try:
        assert wait_until(lambda: len(rec.files) >= 3, 120)
        rec.mark("the minute that matters")
        marked = len(rec.files) - 1
        assert wait_until(lambda: len(rec.files) >= marked + 4, 120)
        assert wait_until(lambda: len(rec.removed_files) >= 2, 120)
    finally:
        status = rec.stop()
    assert status["finished"]
    kept = mcap_names(tmp_path)
    # With a budget of one byte, only the open file, the marked one and those in its window stay.
    assert "notes.mcap" in kept and (tmp_path / "notes.mcap").read_bytes() == b"not ours"
    assert "ring_000.mcap" not in kept and "ring_%03d.mcap" % marked in kept
    # Oldest first, before the mark and after it, as they fell out of its window.
    assert status["removed_files"] == [str(tmp_path / ("ring_%03d.mcap" % i)) for i in range(len(rec.files))
                                       if "ring_%03d.mcap" % i not in kept]
    texts, topics = file_marks(tmp_path / ("ring_%03d.mcap" % marked))
    assert texts == ["the minute that matters"]
    mark_time = topics["/marks"][0][0]
    # The open file, and the one closed last (within keep_around of the end, so
    # that a mark made then could still claim it), stay whatever the marks.
    for name in kept:
        if name.startswith("ring_") and name not in kept[-2:]:
            summary = summary_of(tmp_path / name)
            start, end = summary.statistics.message_start_time, summary.statistics.message_end_time
            assert start - 0.2e9 - 0.5e9 <= mark_time <= end + 0.2e9 + 0.5e9  # within reach of the window
    removed = [t for name in kept if name.startswith("ring_")
               for t in log_texts(read_recording(tmp_path / name)[0]) if t.startswith("removed ring_")]
    assert removed  # the removals are events in the files that remain


def test_a_replaced_file_is_not_removed(tmp_path, camera):
    # Replaced while it is open (the ring never removes the open file), then closed and over the budget.
    rec = recording(tmp_path / "ring.mcap", [camera], split_seconds=2.0, keep_bytes=1, keep_around=0.0)
    try:
        first = tmp_path / "ring_000.mcap"
        os.rename(str(first), str(tmp_path / "saved.mcap"))
        first.write_bytes(b"the operator's own")
        assert wait_until(lambda: len(rec.removed_files) >= 1, 120)
    finally:
        rec.stop()
    assert first.read_bytes() == b"the operator's own"
    assert rec.status()["removed_files"][0] == str(tmp_path / "ring_001.mcap")
    assert summary_of(tmp_path / "saved.mcap").statistics.message_count > 0  # complete, under its new name


def test_when_marked_files_alone_exceed_the_budget_they_are_kept_with_one_warning(tmp_path, camera):
    rec = recording(tmp_path / "kept.mcap", [camera], split_seconds=0.4, keep_bytes=1, keep_around=3600)
    try:
        assert wait_until(lambda: len(rec.files) >= 1 and rec.running)
        rec.mark()
        assert wait_until(lambda: len(rec.files) >= 5, 120)
    finally:
        status = rec.stop()
    assert status["finished"] and not status["removed_files"]
    names = mcap_names(tmp_path)
    assert len(names) == len(status["files"]) >= 5
    warnings = [t for name in names for t in log_texts(read_recording(tmp_path / name)[0])
                if t.startswith("over the disk budget")]
    assert warnings == ["over the disk budget, and every file left is marked or open: keeping them and "
                        "recording on"]


def test_free_space_floor(tmp_path, camera, monkeypatch):
    """A small disk: its free space is what the recording's files leave of it."""
    capacity = 2 * 1024 * 1024
    real_statvfs = os.statvfs

    class Small(object):
        f_frsize = 1

        def __init__(self, path):
            used = sum(os.path.getsize(os.path.join(str(tmp_path), n)) for n in os.listdir(str(tmp_path)))
            self.f_bavail = max(0, capacity - used)

    monkeypatch.setattr(os, "statvfs", lambda path: Small(path) if str(tmp_path) in str(path) else real_statvfs(path))
    rec = recording(tmp_path / "floor.mcap", [camera], split_bytes=200000, min_free_bytes=1024 * 1024,
                    keep_around=0.0)
    try:
        assert wait_until(lambda: len(rec.removed_files) >= 3, 120)
    finally:
        status = rec.stop()
    assert status["finished"]
    used = sum(os.path.getsize(str(tmp_path / n)) for n in mcap_names(tmp_path))
    assert used <= capacity - 1024 * 1024 + 3 * 200000  # the floor, give or take the open file's last chunks
    assert mcap_names(tmp_path)[0] != "floor_000.mcap"


def ring_file(name, opened_s, closed_s, ours=True, marks=()):
    f = recorder_module._File(name, 0, int(opened_s * 1e9), (0, 0), ours=ours)
    f.closed_ns = None if closed_s is None else int(closed_s * 1e9)
    f.marks = [int(m * 1e9) for m in marks]
    return f


# (files as (name, opened s, closed s, of this recording, marks held), marks of the recording (s),
#  keep_around s, now s, the file the ring removes next)
RING_CASES = [
    # A file that closed 0.8 s ago may still be claimed by a mark within keep_around: kept.
    ([("a", 0, 100, True, ()), ("open", 100, None, True, ())], [], 60, 100.8, None),
    ([("a", 0, 100, True, ()), ("open", 100, None, True, ())], [], 60, 161, "a"),
    # A mark made during a rollover is stamped before its file opened; the file holding it stays.
    ([("b", 100.2, 200, True, (100.1,)), ("open", 200, None, True, ())], [100.1], 0, 300, None),
    # Within keep_around of a mark: kept; beyond it: the oldest goes.
    ([("a", 0, 100, True, ()), ("b", 100, 200, True, ()), ("open", 200, None, True, ())], [130], 10, 300, "a"),
    ([("a", 0, 100, True, ()), ("b", 100, 200, True, ()), ("open", 200, None, True, ())], [85], 10, 300, "b"),
    # An earlier recording's file is older than this one's: it goes first; its marked file stays.
    ([("old0", -500, -400, False, ()), ("old1", -400, -300, False, (-350,)), ("a", 0, 100, True, ()),
      ("open", 100, None, True, ())], [], 0, 200, "old0"),
    ([("old1", -400, -300, False, (-350,)), ("a", 0, 100, True, ()), ("open", 100, None, True, ())], [], 0, 200,
     "a"),
]


@pytest.mark.parametrize("files, marks, around, now, expected", RING_CASES)
def test_which_file_the_ring_removes_next(files, marks, around, now, expected):
    found = recorder_module.ring_next([ring_file(*f) for f in files], [int(m * 1e9) for m in marks],
                                      int(around * 1e9), int(now * 1e9))
    assert (found.path if found is not None else None) == expected


def test_a_mark_made_during_a_rollover_keeps_the_file_that_holds_it(tmp_path, camera, monkeypatch):
    """Marked between the closing of one file and the opening of the next, with
    no time around it: the mark goes into the next file, which the ring keeps."""
    made = []
    real_publish = Recorder._publish

    def publish(self, temp, path):
        real_publish(self, temp, path)
        if len(self.files) == 2 and not made:
            made.append(self.mark("in the rollover"))

    monkeypatch.setattr(Recorder, "_publish", publish)
    rec = recording(tmp_path / "roll.mcap", [camera], split_seconds=0.3, keep_bytes=1, keep_around=0.0)
    try:
        assert wait_until(lambda: len(rec.removed_files) >= 3, 120), rec.status()
    finally:
        status = rec.stop()
    assert status["finished"] and made
    assert "roll_002.mcap" in mcap_names(tmp_path)
    assert file_marks(tmp_path / "roll_002.mcap")[0] == ["in the rollover"]


def test_files_that_closed_within_keep_around_are_never_removed(tmp_path, camera):
    rec = recording(tmp_path / "recent.mcap", [camera], split_seconds=0.3, keep_bytes=1, keep_around=3600)
    try:
        assert wait_until(lambda: len(rec.files) >= 4, 120)
    finally:
        status = rec.stop()
    assert status["finished"] and status["removed_files"] == []
    assert mcap_names(tmp_path) == ["recent_%03d.mcap" % i for i in range(len(rec.files))]


def other_program_file(path, library="someone else's logger"):
    """A valid MCAP file that another program wrote."""
    from mcap.writer import Writer
    with open(str(path), "wb") as f:
        writer = Writer(f)
        writer.start(profile="", library=library)
        writer.add_metadata("kx.box", {"hostname": "not a kx recorder"})
        writer.finish()


def test_the_budget_holds_for_the_folder_across_recordings(tmp_path, camera):
    """An earlier recording's files count against the budget and go first,
    oldest first; which ones are a kx recorder's is read from the files,
    not their names: a copy under another name counts, another program's
    file named like a recording's stays, as does an earlier marked file."""
    monday = recording(tmp_path / "monday.mcap", [camera], split_seconds=0.3)
    try:
        assert wait_until(lambda: len(monday.files) >= 2, 120)
        monday.mark("keep monday's pothole")
        assert wait_until(lambda: len(monday.files) >= 4, 120)
    finally:
        monday.stop()
    marked = [n for n in mcap_names(tmp_path) if file_marks(tmp_path / n)[0]]
    assert len(marked) == 1
    unmarked = [n for n in mcap_names(tmp_path) if n not in marked]
    with open(str(tmp_path / unmarked[0]), "rb") as f:
        (tmp_path / "saved copy.mcap").write_bytes(f.read())
    other_program_file(tmp_path / "monday_099.mcap")
    (tmp_path / "notes.mcap").write_bytes(b"not a recording")

    rec = recording(tmp_path / "tuesday.mcap", [camera], split_seconds=0.3, keep_bytes=1, keep_around=0.0)
    try:
        gone = [str(tmp_path / n) for n in unmarked + ["saved copy.mcap"]]
        assert wait_until(lambda: set(gone) <= set(rec.removed_files), 120), rec.status()
        assert wait_until(lambda: any(os.path.basename(p).startswith("tuesday_") for p in rec.removed_files), 120)
    finally:
        status = rec.stop()
    assert status["finished"]
    left = mcap_names(tmp_path)
    assert set(marked + ["monday_099.mcap", "notes.mcap"]) <= set(left)
    assert not set(unmarked + ["saved copy.mcap"]) & set(left)
    # The earlier recording's files went before any of this one's.
    first_own = min(i for i, p in enumerate(status["removed_files"]) if "tuesday_" in p)
    assert set(status["removed_files"][:first_own]) == set(gone)


def test_a_disk_filled_by_another_program_costs_the_ring_its_oldest_file_not_the_recording(
        tmp_path, camera, monkeypatch):
    """A small disk that another program fills: a write finds it full
    (ENOSPC) although the budget looked kept at the last look."""
    capacity = 1200 * 1000
    real_writev = os.writev

    def used():
        return sum(os.path.getsize(os.path.join(str(tmp_path), n)) for n in os.listdir(str(tmp_path)))

    def writev(fd, views):
        if used() + sum(len(v) for v in views) > capacity:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_writev(fd, views)

    monkeypatch.setattr(mcap_writer.os, "writev", writev)
    rec = recording(tmp_path / "full.mcap", [camera], split_bytes=150000, keep_bytes=10 ** 12, keep_around=0.0)
    try:
        assert wait_until(lambda: len(rec.removed_files) >= 3 or not rec.running, 120)
    finally:
        status = rec.stop()
    assert status["error"] is None and status["finished"], status
    assert len(status["removed_files"]) >= 3 and "full_000.mcap" not in mcap_names(tmp_path)
    for name in mcap_names(tmp_path):
        assert summary_of(tmp_path / name).statistics.message_count > 0  # each file left complete


def test_budget_needs_split_files_and_marks_a_running_recording(tmp_path, camera):
    with pytest.raises(ValueError, match="needs split files"):
        Recorder(str(tmp_path / "x.mcap"), keep_bytes=10 ** 9)
    rec = Recorder(str(tmp_path / "x.mcap"))
    with pytest.raises(RuntimeError, match="running recording"):
        rec.mark("too early")
    rec.add_camera(camera)
    rec.start()
    rec.mark("first")
    rec.mark("")
    rec.stop()
    with pytest.raises(RuntimeError, match="running recording"):
        rec.mark("too late")
    texts, topics = file_marks(tmp_path / "x.mcap")
    assert texts == ["first", ""]
    assert all(body["name"] == "mark" and body["level"] == 2 for _, body in topics["/marks"])


def test_a_split_set_of_that_name_is_never_overwritten(tmp_path, camera):
    (tmp_path / "day_003.mcap").write_bytes(b"yesterday")
    rec = Recorder(str(tmp_path / "day.mcap"), split_seconds=60)
    rec.add_camera(camera)
    with pytest.raises(FileExistsError):
        rec.start()
    assert mcap_names(tmp_path) == ["day_003.mcap"]


class Interrupt(object):
    """Raises KeyboardInterrupt (a Ctrl-C) from inside the recorder's start, once."""

    def __init__(self, real):
        self.real = real

    def __call__(self, *args, **kwargs):
        raise KeyboardInterrupt


@pytest.mark.parametrize("where", ["_open_writer", "_publish", "event"])
def test_ctrl_c_during_start_leaves_no_file(tmp_path, camera, monkeypatch, where):
    rec = Recorder(str(tmp_path / "x.mcap"))
    rec.add_camera(camera)
    monkeypatch.setattr(rec, where, Interrupt(getattr(rec, where)))
    with pytest.raises(KeyboardInterrupt):
        rec.start()
    assert os.listdir(str(tmp_path)) == []
    assert not rec.running


# The recorder in a process of its own, killed (-9) at a moment of a rollover:
# each file left is readable, none is empty.
KILL_SCRIPT = textwrap.dedent("""
    import os, signal, sys, time
    sys.path.insert(0, {root!r})
    import numpy as np
    from libs.kx_record import Recorder, recorder
    from libs.kx_record import mcap_writer

    class Camera(object):
        def __init__(self):
            self.frame = np.zeros((60, 80, 3), np.uint8)
        def getFlagAndFrame(self):
            self.frame = self.frame + 1
            return True, self.frame
        def getSerial(self):
            return "1"

    where = sys.argv[2]
    def killed(real):
        def call(self, *args, **kwargs):
            if len(rec.files) >= 2 or (where == "summary" and rec.files):
                os.kill(os.getpid(), signal.SIGKILL)
            return real(self, *args, **kwargs)
        return call

    if where == "header":
        Recorder._open_writer = killed(Recorder._open_writer)
    elif where == "named":
        Recorder._publish = killed(Recorder._publish)
    elif where == "summary":
        mcap_writer.McapWriter.finish = killed(mcap_writer.McapWriter.finish)
    rec = Recorder(sys.argv[1], split_seconds=1.0, max_fps=20, flush_seconds=0.2)
    rec.add_camera(Camera(), maker="basler")
    rec.start()
    time.sleep(60)
""")


@pytest.mark.parametrize("where", ["summary", "header", "named"])
def test_power_cut_during_a_rollover_leaves_readable_files(tmp_path, where):
    script = tmp_path / "record.py"
    script.write_text(KILL_SCRIPT.format(root=ROOT))
    out = tmp_path / "cut" / "day.mcap"
    out.parent.mkdir()
    done = subprocess.run([sys.executable, str(script), str(out), where], env=kx_env(tmp_path), timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert done.returncode == -9, done.stderr
    names = mcap_names(out.parent)
    assert names and names == ["day_%03d.mcap" % i for i in range(len(names))]
    for name in names:
        path = out.parent / name
        assert os.path.getsize(str(path)) > 0
        found = scan(str(path))
        assert found.channels  # header, schemas and channels at least
        info = run_kx("info", path, root_path=tmp_path)
        assert info.returncode in (0, 1) and info.stderr == "", info.stderr
        assert ("complete recording" in info.stdout) == found.complete
    first = scan(str(out.parent / names[0]))
    # The first file was closed before its successor was made, unless cut while its summary was written.
    assert first.complete == (where != "summary") and first.messages > 0


def test_info_of_a_ring_with_a_marked_file_tells_its_gap_and_reads_no_fix(tmp_path, camera, rx, monkeypatch):
    from libs.kx_record import reading

    rec = recording(tmp_path / "ring.mcap", [camera, rx], split_seconds=0.5, keep_bytes=1, keep_around=0.0)
    try:
        assert wait_until(lambda: len(rec.files) >= 3, 120)
        rec.mark("kept")
        marked = len(rec.files) - 1
        assert wait_until(lambda: len(rec.files) >= marked + 4 and len(rec.removed_files) >= 3, 120)
    finally:
        status = rec.stop()
    assert status["finished"]
    numbers = [int(name[5:8]) for name in mcap_names(tmp_path)]
    assert numbers[0] <= marked and numbers != list(range(numbers[0], numbers[-1] + 1))  # a hole in the set
    read = []
    real_read_chunk = reading.read_chunk
    monkeypatch.setattr(reading, "read_chunk", lambda *a: read.append(a) or real_read_chunk(*a))
    document = reading.describe(reading.Recording([tmp_path]))
    assert not read  # every file told by its kx.info record
    monkeypatch.setattr(reading, "_stored_digest", lambda part: None)
    assert document == reading.describe(reading.Recording([tmp_path]))
    assert [m["text"] for m in document["marks"]] == ["kept"]
    assert document["track"]["fixes"] > 0
    removed = [os.path.basename(p) for p in status["removed_files"]]
    assert document["missing_files"] == ["ring_%03d.mcap" % i for i in range(numbers[-1]) if i not in numbers]
    assert document["removed_files"] and set(document["removed_files"]) <= set(removed)
    assert document["gaps"] and 0 < document["recorded_seconds"] < document["duration_seconds"]
    for gap in document["gaps"]:
        assert gap["seconds"] > 0 and gap["missing_files"]
