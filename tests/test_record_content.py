"""What a recording holds: protobuf messages the standard decoder reads as
Foxglove's official types, earlier JSON recordings still read, the
provenance records, the data-section CRC, times that never jump, and every
NAV-PVT the receiver accepted."""
import json
import math
import os
import re
import subprocess
import sys
import threading
import time
import types
import zlib

import numpy as np
import pytest
from mcap.reader import make_reader
from mcap.records import DataEnd, Footer
from mcap.stream_reader import CRCValidationError, StreamReader

from libs.kx_record import Recorder, clock as clock_module, descriptors, messages, provenance
from libs.kx_record.reading import Recording, describe
from libs.kx_record.mcap_writer import McapWriter
from libs.kx_record.schemas import JSON_SCHEMAS, NAV_PVT_NAMES, schema_bytes
from simulated_devices.gnss_drive import Drive
from tests.alliedvision_helpers import av, cameras, clock, system  # noqa: F401
from tests.device_helpers import wait_until
from tests.record_helpers import OFFICIAL, check_protobuf, log_texts, read_recording

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVE = [s.values() for s in Drive().solutions()]


@pytest.fixture
def camera(system, cameras):  # noqa: F811
    system.add_camera("50-0536", model="1800 U-240c", width=320, height=240, fps=30)
    cam = cameras("50-0536")
    assert wait_until(lambda: cam.getFlagAndFrame()[1] is not None)
    return cam


# -- the descriptors --

def _pinned(package):
    """The version requirements.txt pins: the shipped descriptors are built with it."""
    with open(os.path.join(ROOT, "requirements.txt")) as f:
        for line in f:
            if line.startswith(package + "=="):
                return line.strip().split("==")[1]
    return None


def _installed(package):
    try:
        from importlib import metadata  # novermin (Python 3.8 and later)
        return metadata.version(package)
    except ImportError:
        import pkg_resources
        return pkg_resources.get_distribution(package).version


def test_shipped_descriptors_are_what_the_script_builds_from_the_official_ones():
    """The shipped bytes are built from the pinned official package; another
    release (the board's Python has an older one) builds other bytes."""
    from google.protobuf import descriptor_pb2

    pinned = _pinned("foxglove-schemas-protobuf")
    if _installed("foxglove-schemas-protobuf") != pinned:
        pytest.skip("the descriptors are built with foxglove-schemas-protobuf %s" % pinned)
    result = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "build_descriptors.py"), "--check"],
                            stdout=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert result.returncode == 0, result.stdout
    # Each foxglove type's file in the set is the official file, byte for byte.
    for name, official in OFFICIAL.items():
        files = {f.name: f for f in descriptor_pb2.FileDescriptorSet.FromString(descriptors.DESCRIPTOR_SETS[name]).file}
        expected = descriptor_pb2.FileDescriptorProto()
        official.DESCRIPTOR.file.CopyToProto(expected)
        assert files[expected.name] == expected


# -- messages: the recorder's bytes read by the official types and the standard decoder --

class _Schema(object):
    def __init__(self, name):
        self.id, self.name, self.encoding = 1, name, "protobuf"
        self.data = descriptors.DESCRIPTOR_SETS[name]


class _Message(object):
    def __init__(self, data):
        self.data = data


NAV_PVT = dict(DRIVE[3], lon=-1234567891, lat=481234567, height=-12, velD=-3, magDec=-200, nano=-5,
               reserved1=2 ** 48 - 1, iTOW=4294967295)
MESSAGES = [
    ("foxglove.CompressedImage", lambda: b"".join(bytes(p) for p in messages.compressed_image_pieces(
        1700000000123456789, "/camera/basler/40012345", np.frombuffer(b"\xff\xd8jpeg\x00\xff\xd9", np.uint8))),
     {"timestamp": {"sec": 1700000000, "nsec": 123456789}, "frame_id": "/camera/basler/40012345",
      "format": "jpeg", "data": b"\xff\xd8jpeg\x00\xff\xd9"}),
    ("foxglove.CompressedImage", lambda: b"".join(bytes(p) for p in messages.compressed_image_pieces(0, "", b"")),
     {"timestamp": {"sec": 0, "nsec": 0}, "frame_id": "", "format": "jpeg", "data": b""}),
    ("foxglove.LocationFix", lambda: messages.location_fix(1700000000500000000, NAV_PVT),
     {"timestamp": {"sec": 1700000000, "nsec": 500000000}, "frame_id": "gnss", "latitude": 48.1234567,
      "longitude": -123.4567891, "altitude": -0.012, "position_covariance_type": 2}),
    ("foxglove.Log", lambda: messages.log_entry(5, 40, "kx_gps", "Zeile \u00e4\u00f6 \u2713", "gps.cpp", 4294967295),
     {"timestamp": {"sec": 0, "nsec": 5}, "level": 4, "message": "Zeile \u00e4\u00f6 \u2713", "name": "kx_gps",
      "file": "gps.cpp", "line": 4294967295}),
    ("foxglove.Log", lambda: messages.log_entry(5, 0, "", "", "", 0),
     {"timestamp": {"sec": 0, "nsec": 5}, "level": 0, "message": "", "name": "", "file": "", "line": 0}),
    ("kx.NavPvt", lambda: messages.nav_pvt(NAV_PVT), NAV_PVT),
    ("kx.NavPvt", lambda: messages.nav_pvt({"lon": 0, "lat": -1, "pDOP": 0, "numSV": 0}),
     {"lon": 0, "lat": -1, "pDOP": 0, "numSV": 0}),
    ("kx.FrameInfo", lambda: messages.frame_info(2 ** 64 - 1, 0, 1700000000000000001, None),
     {"frame_id": 2 ** 64 - 1, "camera_timestamp": 0, "exposure_time": {"sec": 1700000000, "nsec": 1},
      "host_time": None}),
    ("kx.FrameInfo", lambda: messages.frame_info(), {"frame_id": None, "camera_timestamp": None,
                                                     "exposure_time": None, "host_time": None}),
]


@pytest.mark.parametrize("name, build, expected", MESSAGES, ids=["%s-%d" % (m[0], i) for i, m in enumerate(MESSAGES)])
def test_messages_read_by_the_standard_decoder_and_the_official_types(name, build, expected):
    from mcap_protobuf.decoder import DecoderFactory

    data = build()
    schema = _Schema(name)
    decoded = DecoderFactory().decoder_for("protobuf", schema)(data)
    ours = check_protobuf(schema, _Message(data), decoded)
    for key, value in expected.items():
        got = bytes(ours[key]) if key == "data" else ours[key]
        assert got == value, (key, got, value)
    if name == "kx.NavPvt":
        assert ours == expected  # nothing added, zeros kept
    if name == "foxglove.LocationFix":
        h, v = NAV_PVT["hAcc"] / 1000.0, NAV_PVT["vAcc"] / 1000.0
        assert ours["position_covariance"] == [h * h, 0, 0, 0, h * h, 0, 0, 0, v * v]


@pytest.mark.parametrize("data", [b"\x0a\x05ab", b"\x0a", b"\x0b", b"\x09\x00", b"\x0a\xff\xff\xff\xff\xff\xff\xff"
                                  b"\xff\xff\xff\x01"])
def test_damaged_protobuf_is_one_value_error(data):
    with pytest.raises(ValueError, match="damaged foxglove.CompressedImage message"):
        messages.decode("foxglove.CompressedImage", "protobuf", data)


def test_fix_time_is_the_receivers_utc_when_valid():
    fields = dict(DRIVE[0], year=2024, month=2, day=29, hour=23, min=59, second=60, nano=-1000, validDate=1,
                  validTime=1)
    assert messages.fix_utc_ns(fields) == 1709251200 * 10 ** 9 - 1000  # a leap second as timegm takes it
    assert messages.fix_utc_ns(dict(fields, validTime=0)) is None
    assert messages.fix_utc_ns(dict(fields, month=13)) is None


# -- recordings made before protobuf --

def write_json_recording(path, frames, fixes):
    """A recording as the recorder wrote them before protobuf: JSON messages,
    base64 frames."""
    import base64
    import json

    fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        w = McapWriter(fd)
        w.start(library="kx_record")
        ids = dict((name, w.register_schema(name, "jsonschema", schema_bytes(name))) for name in JSON_SCHEMAS)
        cam = w.register_channel("/camera/alliedvision/50-0536", "json", ids["foxglove.CompressedImage"],
                                 {"maker": "alliedvision", "serial": "50-0536"})
        fix = w.register_channel("/gnss/fix", "json", ids["foxglove.LocationFix"])
        pvt = w.register_channel("/gnss/nav_pvt", "json", ids["kx.NavPvt"])
        ns = 1700000000 * 10 ** 9
        for i, jpeg in enumerate(frames):
            stamp = {"sec": ns // 10 ** 9, "nsec": (ns + i) % 10 ** 9}
            w.add_message(cam, ns + i, json.dumps({"timestamp": stamp, "frame_id": "x", "format": "jpeg",
                                                   "data": base64.b64encode(jpeg).decode()}).encode(), bulk=True)
        for i, fields in enumerate(fixes):
            w.add_message(pvt, ns + 100 + i, json.dumps(fields).encode())
            w.add_message(fix, ns + 100 + i, json.dumps({
                "timestamp": {"sec": 0, "nsec": 0}, "frame_id": "gnss", "latitude": fields["lat"] / 1e7,
                "longitude": fields["lon"] / 1e7, "altitude": 0.0, "position_covariance": [0.0] * 9,
                "position_covariance_type": 0}).encode())
        w.finish()
    finally:
        os.close(fd)


def test_json_recordings_still_read(tmp_path):
    import cv2

    jpegs = [cv2.imencode(".jpg", np.full((48, 64, 3), 40 * i, np.uint8))[1].tobytes() for i in range(3)]
    path = tmp_path / "old.mcap"
    write_json_recording(path, jpegs, DRIVE[:5])
    topics, _ = read_recording(path)  # validated against the JSON schemas
    assert [body["data"] for _, body in topics["/camera/alliedvision/50-0536"]] == jpegs
    assert [body for _, body in topics["/gnss/nav_pvt"]] == DRIVE[:5]
    document = describe(Recording([str(path)]))
    track = document["track"]
    assert document["complete"] and track["fixes"] == 5
    assert track["box"]["south"] == min(f["lat"] for f in DRIVE[:5]) / 1e7


# -- provenance, the data-section CRC --

def test_metadata_attachment_header_and_data_crc(tmp_path, camera):
    settings = tmp_path / "camera.xml"
    settings.write_bytes(b'<?xml version="1.0"?>\n<CameraSettings><ExposureAuto>Continuous</ExposureAuto>'
                         b'</CameraSettings>\n')
    path = tmp_path / "p.mcap"
    rec = Recorder(str(path), max_fps=30)
    rec.add_camera(camera, settings_file=str(settings))
    rec.start()
    try:
        assert wait_until(lambda: rec.cameras[0].frames >= 3)
    finally:
        rec.stop()
    with open(str(path), "rb") as f:
        reader = make_reader(f)
        header = reader.get_header()
        summary = reader.get_summary()
        metadata = dict((m.name, m.metadata) for m in reader.iter_metadata())
        attachments = list(reader.iter_attachments())
    assert header.library == "kx-libs %s" % provenance.library_version() and header.library != "kx-libs unknown"
    assert sorted(metadata) == ["kx.box", "kx.camera.alliedvision.50-0536", "kx.clock", "kx.info"]
    assert summary.statistics.metadata_count == 4 and summary.statistics.attachment_count == 1
    # what kx info tells of the file, written at its close
    assert metadata["kx.info"]["version"] == "1" and json.loads(metadata["kx.info"]["counts"])["/log"] >= 1
    box = metadata["kx.box"]
    assert box["kx-libs"] == provenance.library_version() and box["module.kx_camera_alliedvision"] == av.version
    assert box["python"].endswith("%d.%d.%d" % sys.version_info[:3]) and box["host"]
    assert box["sdk.opencv"] and box["sdk.numpy"] == np.__version__
    cam = metadata["kx.camera.alliedvision.50-0536"]
    assert (cam["maker"], cam["serial"], cam["model"]) == ("alliedvision", "50-0536", "1800 U-240c")
    assert (cam["height"], cam["width"], cam["channels"]) == ("240", "320", "3")
    assert cam["exposureMax"] == "15000" and cam["module_version"] == av.version
    clock_record = metadata["kx.clock"]
    assert clock_record["steps"] == "0" and int(clock_record["anchor_utc_ns"]) == rec.clock.anchor_ns
    [attachment] = attachments
    assert attachment.name == "alliedvision.50-0536.camera.xml" and attachment.media_type == "application/xml"
    assert attachment.data == settings.read_bytes()
    assert summary.channels[1].metadata == {"maker": "alliedvision", "serial": "50-0536", "height": "240",
                                            "width": "320", "channels": "3", "max_fps": "30.0", "quality": "85"}

    # The data-section CRC: every byte before DataEnd (13 bytes before the
    # summary), as the mcap package checks it; a flipped bit of a metadata
    # record, which no other CRC covers, fails it.
    data = path.read_bytes()
    records = list(StreamReader(str(path), validate_crcs=True).records)
    [data_end] = [r for r in records if isinstance(r, DataEnd)]
    [footer] = [r for r in records if isinstance(r, Footer)]
    assert data_end.data_section_crc == zlib.crc32(data[:footer.summary_start - 13]) != 0
    flipped = tmp_path / "flipped.mcap"
    at = summary.metadata_indexes[0].offset + 20
    flipped.write_bytes(data[:at] + bytes([data[at] ^ 1]) + data[at + 1:])
    with pytest.raises(CRCValidationError):
        list(StreamReader(str(flipped), validate_crcs=True).records)


# -- the clock --

class SteppingClock(object):
    """The recorder's `time`: the real clocks, with the wall clock stepped by `offset`."""

    def __init__(self):
        self.offset = 0.0

    def time(self):
        return time.time() + self.offset

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.mark.parametrize("step", [3600.0, -5 * 365 * 86400.0])
def test_a_wall_clock_step_is_an_event_and_times_never_jump(tmp_path, camera, monkeypatch, step):
    fake = SteppingClock()
    monkeypatch.setattr(clock_module, "time", fake)
    path = tmp_path / "c.mcap"
    rec = Recorder(str(path), max_fps=30)
    rec.add_camera(camera)
    begin = time.time()
    rec.start()
    try:
        assert wait_until(lambda: rec.cameras[0].frames >= 3)
        fake.offset = step
        assert wait_until(lambda: rec.status()["clock_steps"] == 1)
        frames = rec.cameras[0].frames
        assert wait_until(lambda: rec.cameras[0].frames >= frames + 3)
    finally:
        rec.stop()
    end = time.time()
    topics, _ = read_recording(path)
    times = sorted(t for messages_ in topics.values() for t, _ in messages_)
    assert begin * 1e9 - 1e8 <= times[0] and times[-1] <= end * 1e9 + 1e8  # the span of the real clock
    steps = [body for _, body in topics["/log"] if body["name"] == "kx_record.clock"]
    [event] = steps
    found = re.match(r"clock step: the wall clock jumped (forward|back) by ([0-9.]+) s", event["message"])
    assert found and found.group(1) == ("forward" if step > 0 else "back"), event["message"]
    assert math.isclose(float(found.group(2)), abs(step), abs_tol=0.5) and event["level"] == 3
    with open(str(path), "rb") as f:
        metadata = dict((m.name, m.metadata) for m in make_reader(f).iter_metadata())
    assert metadata["kx.clock"]["steps"] == "0"  # as written at the start
    after = metadata["kx.clock.steps"]
    assert after["steps"] == "1" and math.isclose(float(after["step_1"].split()[0]), step, abs_tol=0.5)
    assert math.isclose(float(after["wall_clock_offset_s"]), step, abs_tol=0.5)


# -- every accepted NAV-PVT --

class RingReceiver(object):
    """A receiver with the module's accepted_since: the last 64 accepted NAV-PVT by sequence number."""

    __module__ = "tests.stand_in_gps"

    def __init__(self):
        self.lock = threading.Lock()
        self.ring = []
        self.accepted_seq = 0
        self.parsed_data = None
        self.flag = True
        self.port = "/dev/ttyTEST"
        self.gpsmode = "NAV-PVT"
        self.index = 0

    def accept(self, values):
        self.accepted_seq += 1
        message = types.SimpleNamespace(**values)
        self.ring = (self.ring + [(self.accepted_seq, time.time(), time.monotonic(), values["iTOW"], None,
                                   message)])[-64:]
        self.parsed_data = message

    def accepted_since(self, seq=0):
        with self.lock:
            return [record for record in self.ring if record[0] > seq]


def test_every_accepted_nav_pvt_is_recorded_and_gaps_are_counted(tmp_path):
    rx = RingReceiver()
    rx.accept(DRIVE[0])  # before the start: not this recording's
    path = tmp_path / "g.mcap"
    rec = Recorder(str(path))
    rec.add_receiver(rx)
    rec.start()
    sent = []
    try:
        for values in DRIVE[1:11]:  # back to back, within one look
            rx.accept(values)
            sent.append(values)
        assert wait_until(lambda: rec.status()["fixes"] == 10)
        with rx.lock:  # more than the ring holds, at once: 6 are gone when read
            for values in DRIVE[11:81]:
                rx.accept(values)
        sent.extend(DRIVE[17:81])
        assert wait_until(lambda: rec.status()["fixes"] == 74)
        rx.accept(DRIVE[84])  # the receiver itself missed three solutions
        sent.append(DRIVE[84])
        assert wait_until(lambda: rec.status()["fixes"] == 75)
    finally:
        rec.stop()
    assert rec.status()["fixes_lost"] == 9
    topics, _ = read_recording(path)
    assert [body for _, body in topics["/gnss/nav_pvt"]] == [dict((k, v) for k, v in s.items() if k in NAV_PVT_NAMES)
                                                            for s in sent]
    texts = log_texts(topics)
    assert "GNSS receiver: 6 NAV-PVT lost before the recorder read them (sequence 12 to 17)" in texts
    assert "GNSS receiver: iTOW gap of 400 ms: 3 NAV-PVT missing" in texts
    fixes = [body for _, body in topics["/gnss/fix"]]
    for fix, values in zip(fixes, sent):
        utc = messages.fix_utc_ns(values)
        assert utc is not None and messages.stamp_ns(fix["timestamp"]) == utc
    with open(str(path), "rb") as f:
        metadata = dict((m.name, m.metadata) for m in make_reader(f).iter_metadata())
    assert metadata["kx.receiver"] == {"port": "/dev/ttyTEST", "mode": "NAV-PVT"}


# -- frame info --

class InfoCamera(object):
    """A camera with getFrameAndInfo: a new 1-channel frame every 20 ms, its
    exposure 7 ms before it was taken from the SDK."""

    __module__ = "kx_camera_basler"

    def __init__(self):
        self.serial = "40099999"
        self.start = time.monotonic()

    def getSerial(self):
        return self.serial

    def _current(self):
        number = int((time.monotonic() - self.start) / 0.02)
        if getattr(self, "_number", None) != number:
            host = self.start + number * 0.02
            self._number, self._frame = number, np.full((24, 32, 1), number % 256, np.uint8)
            self._info = {"frame_id": 1000 + number, "timestamp": 10 ** 12 + number * 20000000,
                          "host_time": host - self.start + 1e9, "host_monotonic": host,
                          "exposure_time": None, "exposure_monotonic": host - 0.007}
        return self._frame, self._info

    def getFlagAndFrame(self):
        return True, self._current()[0]

    def getFrameAndInfo(self):
        return self._current()


def test_frame_info_and_the_exposure_time_stamp(tmp_path):
    cam = InfoCamera()
    path = tmp_path / "f.mcap"
    rec = Recorder(str(path), max_fps=30)
    rec.add_camera(cam)
    rec.start()
    try:
        assert wait_until(lambda: rec.cameras[0].frames >= 5)
    finally:
        rec.stop()
    topics, _ = read_recording(path)
    images = topics["/camera/basler/40099999"]
    infos = topics["/frame_info/basler/40099999"]
    assert len(images) == len(infos) == rec.cameras[0].frames
    for (t_image, image), (t_info, info) in zip(images, infos):
        assert t_image == t_info  # the log time: when the recorder saw it
        exposure = messages.stamp_ns(info["exposure_time"])
        assert messages.stamp_ns(image["timestamp"]) == exposure
        assert abs(messages.stamp_ns(info["host_time"]) - exposure - 7000000) <= 2
        assert exposure < t_image
        number = info["frame_id"] - 1000
        assert info["camera_timestamp"] == 10 ** 12 + number * 20000000
    with open(str(path), "rb") as f:
        channels = make_reader(f).get_summary().channels
    camera_channel = [c for c in channels.values() if c.topic == "/camera/basler/40099999"][0]
    assert (camera_channel.metadata["height"], camera_channel.metadata["width"],
            camera_channel.metadata["channels"]) == ("24", "32", "1")
