"""Record, replay as simulated devices, record again: the GNSS module reads
exactly the NAV-PVT of the field, the camera module gets the field's frames."""

import cv2
import numpy as np
import pytest

from libs.kx_record import Recorder
from simulated_devices.gnss_drive import Drive
from simulated_devices.playback import Playback
from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.alliedvision_helpers import cameras, clock, system  # noqa: F401
from tests.device_helpers import wait_until
from tests.gps_helpers import receivers  # noqa: F401
from tests.record_helpers import read_recording

DRIVE = [s.values() for s in Drive().solutions()]
TOPIC = "/camera/alliedvision/50-0536"


def decoded(body):
    return cv2.imdecode(np.frombuffer(body["data"], np.uint8), cv2.IMREAD_COLOR)


@pytest.fixture
def field_recording(tmp_path, system, cameras, receivers):  # noqa: F811
    """A short drive with the camera running, as recorded in the field."""
    system.add_camera("50-0536", width=320, height=240, fps=30)
    cam = cameras("50-0536")
    path = tmp_path / "field.mcap"
    with SimulatedReceiver(baudrate=115200) as wire:
        rx = receivers("NAV-PVT", wire.port)
        wire.stream(rate_hz=10, values=lambda i: DRIVE[i], count=len(DRIVE))
        rec = Recorder(str(path), max_fps=10)
        rec.add_camera(cam)
        rec.add_receiver(rx)
        rec.start()
        try:
            assert wait_until(lambda: rec.status()["fixes"] >= 20 and rec.cameras[0].frames >= 15)
        finally:
            rec.stop()
        rx.stop()
        cam.stop()
    return path


def test_round_trip(tmp_path, field_recording, system, cameras, receivers):  # noqa: F811
    field, _ = read_recording(field_recording)
    for device in list(system.devices):
        system.devices.remove(device)
    playback = Playback(field_recording, speed=1.0)
    playback.install_alliedvision()
    wire = playback.receiver()
    try:
        cam = cameras("50-0536")
        rx = receivers("NAV-PVT", wire.port)
        again = tmp_path / "again.mcap"
        rec = Recorder(str(again), max_fps=10)
        rec.add_camera(cam)
        rec.add_receiver(rx)
        rec.start()
        playback.start()
        try:
            assert playback.done.wait(120)
            assert wait_until(lambda: rec.status()["fixes"] >= len(field["/gnss/nav_pvt"]))
        finally:
            rec.stop()
    finally:
        playback.stop()
    replayed, _ = read_recording(again)
    assert [body for _, body in replayed["/gnss/nav_pvt"]] == [body for _, body in field["/gnss/nav_pvt"]]

    # Each replayed frame is a field frame, decoded, and encoded once more at
    # the recorder's quality: exactly what OpenCV's own round trip gives.
    again_jpeg = [cv2.imdecode(cv2.imencode(".jpg", decoded(body), [cv2.IMWRITE_JPEG_QUALITY, 85])[1],
                               cv2.IMREAD_COLOR) for _, body in field[TOPIC]]
    frames = [decoded(body) for _, body in replayed[TOPIC]]
    assert len(frames) >= len(again_jpeg) // 2
    for frame in frames:
        assert any(np.array_equal(frame, expected) for expected in again_jpeg)


def test_basler_playback_delivers_the_recorded_frames(tmp_path, monkeypatch):
    """The Basler stand-in of a playback hands the module the recorded frames, decoded, at their size."""
    import libs.kx_camera_basler as basler
    from tests.kx_helpers import SIMULATORS, kx_env, run_kx

    path = tmp_path / "basler.mcap"
    result = run_kx("record", "--basler", "40000001", "-o", path, "--seconds", "2", "--max-fps", "10",
                    root_path=tmp_path, launcher=SIMULATORS, env=kx_env(tmp_path, KX_BASLER_STANDIN="1"))
    assert result.returncode == 0, result.stderr
    recorded = [decoded(body) for _, body in read_recording(path)[0]["/camera/basler/40000001"]]
    playback = Playback(path, loop=True)
    monkeypatch.setattr(basler, "pylon", playback.basler_world().activate())
    playback.start()
    cam = basler.kx_camera("40000001")
    frames = []

    def collect():
        frame = cam.getFlagAndFrame()[1]
        if frame is not None and not any(frame is f for f in frames):
            frames.append(frame)
        return len(frames) >= 3

    try:
        assert wait_until(collect)
    finally:
        cam.stop()
        cam.t1.join(timeout=15)
        playback.stop()
    for frame in frames:
        assert any(frame.shape == r.shape and np.array_equal(frame, r) for r in recorded)


def test_a_mono8_camera_is_recorded_and_replayed_with_one_channel(tmp_path, system, cameras):  # noqa: F811
    """The module publishes a Mono8 camera's frames with one channel; the
    channel's metadata says so, and the replayed camera delivers that shape."""
    from libs.kx_record.file_scan import read_summary
    from simulated_devices.allied_vimba import PixelFormat

    device = system.add_camera("50-0537", width=64, height=48, fps=30)
    device.pixel_format = PixelFormat.Mono8
    device.refuse.add("PixelFormat")  # a monochrome camera has no BGR to give
    cam = cameras("50-0537")
    assert wait_until(lambda: cam.getFlagAndFrame()[1] is not None)
    assert cam.getFlagAndFrame()[1].shape == (48, 64, 1)
    path = tmp_path / "mono.mcap"
    rec = Recorder(str(path), max_fps=10)
    rec.add_camera(cam)
    rec.start()
    try:
        assert wait_until(lambda: rec.cameras[0].frames >= 3)
    finally:
        rec.stop()
    cam.stop()
    channel = [c for c in read_summary(str(path)).channels.values() if c.topic == "/camera/alliedvision/50-0537"][0]
    assert (channel.metadata["height"], channel.metadata["width"], channel.metadata["channels"]) == ("48", "64", "1")

    for old in list(system.devices):
        system.devices.remove(old)
    playback = Playback(path, loop=True)
    playback.install_alliedvision()
    playback.start()
    try:
        again = cameras("50-0537")
        assert wait_until(lambda: again.getFlagAndFrame()[1] is not None)
        assert again.getFlagAndFrame()[1].shape == (48, 64, 1)
    finally:
        playback.stop()


@pytest.fixture
def synthetic(tmp_path):
    """A recording written as chosen: an Allied Vision camera's frames and NAV-PVT, in protobuf."""
    from libs.kx_record.schemas import PROTOBUF
    from simulated_devices.synthetic_recording import SyntheticRecording, gray_jpeg

    def make(frames=(), fixes=0):
        path = tmp_path / "chosen.mcap"
        with SyntheticRecording(path, encoding=PROTOBUF) as rec:
            ns = 1800000000 * 10 ** 9
            cam = rec.camera("alliedvision", "50-0536", height=24, width=32, channels=3)
            for data in frames:
                ns += 20 * 10 ** 6
                rec.frame(cam, ns, gray_jpeg(24, 32, 100) if data is None else data)
            for index in range(fixes):
                ns += 10 ** 6
                rec.nav_pvt(ns, iTOW=388800000 + index)
        return path

    return make


@pytest.mark.parametrize("bad", [b"", b"\xff\xd8\xff not a JPEG"])
def test_a_frame_that_is_no_picture_is_skipped_and_the_camera_goes_on(synthetic, system, cameras, bad):  # noqa: F811
    path = synthetic([None, bad, None, None])
    said = []
    playback = Playback(path, warn=said.append)
    playback.install_alliedvision()
    try:
        cam = cameras("50-0536")
        playback.start()
        assert playback.done.wait(60)
        replayed = playback.cameras[0]
        assert wait_until(lambda: replayed.delivered + replayed.skipped == 4)
        assert (replayed.delivered, replayed.skipped) == (3, 1) and cam.getFlagAndFrame()[1] is not None
    finally:
        playback.stop()
    assert [line for line in said if "skipped" in line] == [
        "frame 1 of the alliedvision camera 50-0536 (2027-01-15 08:00:00.040 UTC) skipped: not a picture"]


def test_the_replay_ends_when_the_recording_is_over_though_nobody_reads_the_receiver(synthetic):
    """More NAV-PVT than the terminal holds, and no reader: the replay is
    done once the last message is due, not after a minute of waiting."""
    said = []
    playback = Playback(synthetic(fixes=1500), warn=said.append)
    playback.receiver()
    try:
        playback.start()
        assert playback.done.wait(20), said
    finally:
        playback.stop()
    assert playback.dropped_nav_pvt > 0
    assert any(line.startswith("the receiver's terminal is not read: the last ") for line in said), said
