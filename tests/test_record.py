"""The field recorder on the simulated Allied Vision camera and a simulated
receiver driving through town: read back with the mcap reader, every message
checked against its schema."""

import cv2
import numpy as np
import pytest
from mcap.reader import make_reader
from mcap.records import Chunk, Message
from mcap.stream_reader import StreamReader, breakup_chunk

from libs.kx_record import Recorder, file_writer, poller
from libs.kx_record.file_scan import NotARecording, read_summary, scan
from simulated_devices.gnss_drive import Drive
from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.alliedvision_helpers import av, cameras, clock, system  # noqa: F401
from tests.device_helpers import wait_until
from tests.gps_helpers import receivers  # noqa: F401
from tests.record_helpers import log_texts, read_recording

DRIVE = [s.values() for s in Drive().solutions()]


@pytest.fixture
def wire():
    # 115200 baud: room for 10 solutions a second.
    with SimulatedReceiver(baudrate=115200) as simulated:
        yield simulated


@pytest.fixture
def camera(system, cameras):  # noqa: F811
    system.add_camera("50-0536", model="1800 U-240c", width=320, height=240, fps=30)
    cam = cameras("50-0536")
    assert wait_until(lambda: cam.getFlagAndFrame()[1] is not None)
    return cam


def record(path, devices, until, **options):
    rec = Recorder(str(path), **options)
    for device in devices:
        (rec.add_receiver if hasattr(device, "getgps") else rec.add_camera)(device)
    rec.start()
    try:
        assert wait_until(lambda: until(rec)), rec.status()
    finally:
        rec.stop()
    return rec


def test_camera_and_drive_recorded_and_valid(tmp_path, camera, wire, receivers):  # noqa: F811
    rx = receivers("NAV-PVT", wire.port)
    wire.stream(rate_hz=10, values=lambda i: DRIVE[i], count=len(DRIVE))
    path = tmp_path / "session.mcap"
    rec = record(path, [camera, rx], lambda r: r.status()["fixes"] >= 25 and r.cameras[0].frames >= 10,
                 max_fps=5)
    assert rec.finished and rec.error is None
    topics, schemas = read_recording(path)
    # (a camera module that tells each frame's info adds its channel)
    info = schemas.pop("/frame_info/alliedvision/50-0536", None)
    assert info in (None, "kx.FrameInfo") and (info is None) != hasattr(camera, "getFrameAndInfo")
    assert schemas == {"/camera/alliedvision/50-0536": "foxglove.CompressedImage",
                       "/gnss/fix": "foxglove.LocationFix", "/gnss/nav_pvt": "kx.NavPvt", "/log": "foxglove.Log"}

    # NAV-PVT exactly as sent, in order, every field.
    recorded = [body for _, body in topics["/gnss/nav_pvt"]]
    first = DRIVE.index(next(v for v in DRIVE if v["iTOW"] == recorded[0]["iTOW"]))
    for body in recorded:
        sent = DRIVE[DRIVE.index(next(v for v in DRIVE[first:] if v["iTOW"] == body["iTOW"]))]
        assert all(body[name] == value for name, value in sent.items()), (body, sent)
        assert len(body) == 41
    # The fix beside each NAV-PVT: degrees, metres, a diagonal covariance from hAcc and vAcc.
    for (t_fix, fix), (t_pvt, pvt) in zip(topics["/gnss/fix"], topics["/gnss/nav_pvt"]):
        assert t_fix == t_pvt
        assert fix["latitude"] == pvt["lat"] / 1e7 and fix["longitude"] == pvt["lon"] / 1e7
        assert fix["altitude"] == pvt["height"] / 1000.0
        cov = fix["position_covariance"]
        assert cov[0] == cov[4] == (pvt["hAcc"] / 1000.0) ** 2 and cov[8] == (pvt["vAcc"] / 1000.0) ** 2
        assert fix["position_covariance_type"] == 2

    # Frames: JPEG of the camera's picture, at most max_fps.
    frames = topics["/camera/alliedvision/50-0536"]
    times = [t for t, _ in frames]
    assert times == sorted(times) and len(frames) == rec.cameras[0].frames
    assert len(frames) <= 5 / 0.98 * (times[-1] - times[0]) / 1e9 + 1
    for t, body in frames:
        stamp = body["timestamp"]["sec"] * 10 ** 9 + body["timestamp"]["nsec"]
        # when the recorder saw it, or earlier: the exposure, where the module tells it
        assert body["format"] == "jpeg" and (stamp == t if info is None else t - 10 ** 9 < stamp <= t)
        image = cv2.imdecode(np.frombuffer(body["data"], np.uint8), cv2.IMREAD_COLOR)
        assert image.shape == (240, 320, 3)

    # Our events and the device modules' own log lines.
    texts = log_texts(topics)
    assert texts[0].startswith("recording started: Allied Vision camera 50-0536, GNSS receiver")
    assert texts[-1] == "recording ended: Allied Vision camera 50-0536: %d frames, 0 dropped; %d fixes" % (
        len(frames), len(recorded))
    names = {body["name"] for _, body in topics["/log"]}
    assert av.l.name in names  # "Grabbed frame shape" about once a second


def test_frames_are_the_pictures_within_jpeg_tolerance(tmp_path, camera, system):  # noqa: F811
    """Each recorded frame decodes to what OpenCV's own JPEG round trip of one
    of the camera's two pictures gives at that quality: nothing else is lost.
    (The simulated camera stamps its frame number into the first pixels,
    which only the first 16x16 block of the JPEG and its edge carry.)"""
    path = tmp_path / "q.mcap"
    record(path, [camera], lambda r: r.cameras[0].frames >= 3, max_fps=30, quality=95)
    topics, _ = read_recording(path)
    round_trips = [cv2.imdecode(cv2.imencode(".jpg", p, [cv2.IMWRITE_JPEG_QUALITY, 95])[1], cv2.IMREAD_COLOR)
                   for p in system.devices[0]._pictures_for(320, 240)]
    outside_stamp = np.ones((240, 320, 3), bool)
    outside_stamp[:24, :24] = False  # its block, and the chroma upsampling's spill
    for _, body in topics["/camera/alliedvision/50-0536"]:
        image = cv2.imdecode(np.frombuffer(body["data"], np.uint8), cv2.IMREAD_COLOR)
        assert any(np.array_equal(image[outside_stamp], expected[outside_stamp]) for expected in round_trips)


class SlowEncoder(object):
    """cv2 for the recorder, with an encoder that cannot keep up."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.IMWRITE_JPEG_QUALITY = cv2.IMWRITE_JPEG_QUALITY

    def imencode(self, *args):
        import time
        time.sleep(self.seconds)
        return cv2.imencode(*args)


def test_slow_disk_drops_frames_and_never_holds_the_camera(tmp_path, camera, monkeypatch):
    monkeypatch.setattr(file_writer, "cv2", SlowEncoder(0.3))
    rec = Recorder(str(tmp_path / "slow.mcap"), max_fps=30, queue_frames=2)
    rec.add_camera(camera)
    rec.start()
    waiting = []
    try:
        assert wait_until(lambda: waiting.append(len(rec._frames)) or rec.cameras[0].drops >= 10)
    finally:
        rec.stop()
    assert max(waiting) <= 2
    status = rec.status()["cameras"][0]
    assert status["frames"] + status["drops"] <= status["seen"]
    topics, _ = read_recording(tmp_path / "slow.mcap")
    assert len(topics["/camera/alliedvision/50-0536"]) == status["frames"]
    assert "%d dropped" % status["drops"] in log_texts(topics)[-1]


def test_stall_and_recovery_are_events_and_recording_goes_on(tmp_path, camera, system):  # noqa: F811
    device = system.devices[0]
    rec = Recorder(str(tmp_path / "stall.mcap"), stall_seconds=0.5)
    rec.add_camera(camera)
    rec.start()
    try:
        assert wait_until(lambda: rec.cameras[0].frames >= 2)
        device.mode = "stall"
        assert wait_until(lambda: rec.cameras[0].stalled)
        device.mode = "new"
        assert wait_until(lambda: not rec.cameras[0].stalled)
        frames = rec.cameras[0].frames
        assert wait_until(lambda: rec.cameras[0].frames > frames)
    finally:
        rec.stop()
    texts = log_texts(read_recording(tmp_path / "stall.mcap")[0])
    stalled = [i for i, t in enumerate(texts) if t.startswith("Allied Vision camera 50-0536: stalled, no new frame")]
    again = [i for i, t in enumerate(texts) if t.startswith("Allied Vision camera 50-0536: frames again after")]
    assert len(stalled) == 1 and len(again) == 1 and stalled[0] < again[0]


def test_camera_thread_end_is_an_event(tmp_path, camera):
    rec = Recorder(str(tmp_path / "end.mcap"))
    rec.add_camera(camera)
    rec.start()
    try:
        assert wait_until(lambda: rec.cameras[0].frames >= 1)
        camera.stop()
        assert wait_until(lambda: rec.cameras[0].thread_ended)
    finally:
        rec.stop()
    texts = log_texts(read_recording(tmp_path / "end.mcap")[0])
    assert "Allied Vision camera 50-0536: its thread has ended" in texts
    # The module's own line, through the handler on its logger.
    assert texts.index("Camera with serial 50-0536 was closed.") < texts.index(
        "Allied Vision camera 50-0536: its thread has ended")


def test_an_existing_file_is_kept(tmp_path, camera):
    path = tmp_path / "keep.mcap"
    path.write_bytes(b"earlier session")
    with pytest.raises(FileExistsError):
        Recorder(str(path)).start()
    assert path.read_bytes() == b"earlier session"


@pytest.mark.parametrize("options, message", [
    (dict(max_fps=0), "max_fps must be positive"),
    (dict(quality=101), "quality must lie in 0..100"),
    (dict(compression="gzip"), "compression must be one of"),
    (dict(image_compression="lz5"), "compression must be one of"),
])
def test_bad_options(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        Recorder(str(tmp_path / "x.mcap"), **options)


def test_device_log_handler_is_removed_at_stop(tmp_path, camera):
    handlers = list(av.l.handlers)
    rec = Recorder(str(tmp_path / "h.mcap"))
    rec.add_camera(camera)
    with rec:
        assert len(av.l.handlers) == len(handlers) + 1
    assert av.l.handlers == handlers


# -- files cut off by a power loss --

def chunk_table(path):
    """(end offset, messages) of each chunk, from the mcap library's own index and stream reader."""
    with open(str(path), "rb") as f:
        summary = make_reader(f).get_summary()
    counts = []
    for record in StreamReader(str(path), emit_chunks=True).records:
        if isinstance(record, Chunk):
            counts.append(sum(isinstance(r, Message) for r in breakup_chunk(record)))
    ends = [index.chunk_start_offset + index.chunk_length for index in summary.chunk_indexes]
    assert len(ends) == len(counts)
    return list(zip(ends, counts))


@pytest.fixture
def cut_source(tmp_path, camera):
    path = tmp_path / "full.mcap"
    record(path, [camera], lambda r: r.cameras[0].frames >= 12, max_fps=30, chunk_size=16 * 1024,
           flush_seconds=0.2)
    return path


CUTS = [
    ("magic only", lambda size, ends: 8),
    ("inside the header", lambda size, ends: 12),
    ("inside the first chunk", lambda size, ends: ends[0] - 100),
    ("just after the first chunk", lambda size, ends: ends[0]),
    ("one byte into the second chunk", lambda size, ends: ends[0] + 1),
    ("inside a middle chunk", lambda size, ends: (ends[len(ends) // 2 - 1] + ends[len(ends) // 2]) // 2),
    ("just after the last chunk", lambda size, ends: ends[-1]),
    ("inside the summary", lambda size, ends: (ends[-1] + size) // 2),
    ("without the closing magic", lambda size, ends: size - 8),
    ("one byte short", lambda size, ends: size - 1),
]


@pytest.mark.parametrize("where, cut", CUTS, ids=[c[0] for c in CUTS])
def test_cut_file_readable_to_its_last_complete_chunk(tmp_path, cut_source, where, cut):
    data = cut_source.read_bytes()
    table = chunk_table(cut_source)
    assert len(table) >= 4
    at = cut(len(data), [end for end, _ in table])
    cut_path = tmp_path / "cut.mcap"
    cut_path.write_bytes(data[:at])
    found = scan(str(cut_path))
    assert not found.complete and found.damage
    assert found.messages == sum(count for end, count in table if end <= at)
    assert found.chunk_count == sum(1 for end, _ in table if end <= at)
    assert found.recovered_bytes <= at


def test_complete_file_scan_matches_the_summary(cut_source):
    found = scan(str(cut_source))
    assert found.complete and found.damage is None and found.recovered_bytes == found.size
    with open(str(cut_source), "rb") as f:
        stats = make_reader(f).get_summary().statistics
    assert found.messages == stats.message_count
    assert (found.first_ns, found.last_ns) == (stats.message_start_time, stats.message_end_time)
    summary = read_summary(str(cut_source))
    assert (summary.counts, summary.first_ns, summary.last_ns) == (found.counts, found.first_ns, found.last_ns)
    assert [(r.offset, r.length, r.start, r.end, r.channels) for r in summary.chunks] == [
        (r.offset, r.length, r.start, r.end, r.channels) for r in found.chunks]


@pytest.mark.parametrize("content", [b"", b"\x89MCA", b"not a recording at all"])
def test_not_a_recording(tmp_path, content):
    path = tmp_path / "x.mcap"
    path.write_bytes(content)
    with pytest.raises(NotARecording):
        scan(str(path))



def test_receiver_restart_and_flag_are_events(tmp_path, wire, receivers):  # noqa: F811
    rx = receivers("NAV-PVT", wire.port)
    wire.stream(rate_hz=10, values=lambda i: DRIVE[i], count=len(DRIVE))
    rec = Recorder(str(tmp_path / "restart.mcap"))
    rec.add_receiver(rx)
    rec.start()
    try:
        assert wait_until(lambda: rec.status()["fixes"] >= 3)
        rx.stop()
        assert wait_until(lambda: rec.receivers[0].thread_ended)
        fixes = rec.status()["fixes"]
        rx.stopit = 0  # restart keeps the stop request; a host that restarts clears it first
        rx.restart()
        assert wait_until(lambda: rec.status()["fixes"] > fixes)
    finally:
        rec.stop()
    texts = log_texts(read_recording(tmp_path / "restart.mcap")[0])
    events = [t for t in texts if t.startswith("GNSS receiver: ")]
    # (the flag may already be True at the recorder's first look, which is then no event)
    assert events[0] in ("GNSS receiver: flag True", "GNSS receiver: flag False")
    stopped = events.index("GNSS receiver: flag False")
    assert "GNSS receiver: its thread has ended" in events[stopped:]
    assert "GNSS receiver: restarted (index 0)" in events and "GNSS receiver: a new thread runs" in events
    assert "GNSS receiver: flag True" in events[stopped:]  # and again after the restart


# (iTOW in ms, host time of the fix in ms) in order, and the fixes counted lost:
# a gap counts what is missing in it; a step back (a receiver restarted, a
# capture replayed from its start) or one longer than the time that passed is
# a new count, from which the gaps count again.
ITOW_STEPS = [
    ([(1000, 0), (1100, 100), (1200, 200), (1600, 600)], 3),
    ([(1000, 0), (1100, 100), (1200, 200), (100, 300), (200, 400), (500, 700)], 2),
    ([(1000, 0), (1100, 100), (1200, 200), (500000000, 300), (500000100, 400)], 0),
    ([(604799800, 0), (604799900, 100), (0, 200), (300, 500)], 2),  # across the week's end
]


@pytest.mark.parametrize("steps, lost", ITOW_STEPS, ids=["gap", "back", "forward", "week"])
def test_itow_steps_count_only_fixes_really_lost(tmp_path, steps, lost):
    rec = Recorder(str(tmp_path / "x.mcap"))
    receiver = poller.Receiver(object())
    for itow, ms in steps:
        rec._device_poller.check_itow(receiver, itow, ms * 1000000)
    assert receiver.lost == lost
