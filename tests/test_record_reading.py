"""Reading recordings the field leaves behind: damaged chunks, hostile
sizes and values, cameras without frames, split sets, parts of a day. The
files are written with the recorder's own writer and messages, with the
times and values each case needs; replays go into real modules."""
import base64
import csv
import json
import os
import re
import struct
import zlib

import pytest
import serial

from libs.kx_record import file_scan
from libs.kx_record.mcap_writer import CHUNK, CHUNK_INDEX, MESSAGE_INDEX
from libs.kx_record.reading import Recording
from simulated_devices.playback import Playback
from simulated_devices.synthetic_recording import SyntheticRecording, gray_jpeg
from tests.gps_helpers import PRELUDE
from tests.kx_helpers import assert_one_line_error, run_kx
from tests.test_kx_record_command import nav_pvt_frames
from tests.test_kx_replay_run import launcher  # the UBX stand-in where pyubx2 has no release

T0 = 1765612800 * 10 ** 9  # 2025-12-13 08:00:00 UTC
TENTH = 10 ** 8


def drive(path, fixes=50, frames=True, summary=True, start=T0, first=0, chunk_size=8 * 1024, cameras=None,
          image_compression="none", encoding="json", began=None):
    """`fixes` NAV-PVT at 10 Hz (iTOW = index * 100 ms), and a frame of each
    camera with each, of brightness 20 + 2 * index; `began`: the start of
    the recording the file says it is of (its kx.clock metadata)."""
    cameras = cameras if cameras is not None else ([("alliedvision", "50-0536", 48, 64, 3)] if frames else [])
    rec = SyntheticRecording(path, chunk_size=chunk_size, image_compression=image_compression, encoding=encoding)
    if began is not None:
        rec.writer.add_metadata("kx.clock", {"anchor_utc_ns": str(began)})
    topics = [(rec.camera(maker, serial, h, w, c), h, w, c) for maker, serial, h, w, c in cameras]
    for i in range(first, first + fixes):
        ns = start + (i - first) * TENTH
        for topic, h, w, c in topics:
            rec.frame(topic, ns, gray_jpeg(h, w, (20 + 2 * i) % 256, c))
        rec.nav_pvt(ns, iTOW=i * 100, lat=487665000 + i, lon=88015000 - i)
        if i % 10 == 0:
            rec.log(ns, "second %d" % (i // 10))
    rec.close(summary=summary)
    return path


def read_nav_pvt(port, count, playback):
    """The NAV-PVT frames on the replay's terminal until `count` came or the replay is done."""
    received = bytearray()
    with serial.Serial(port, 115200, timeout=0.2) as link:
        while len(nav_pvt_frames(bytes(received))) < count:
            data = link.read(4096)
            received += data
            if not data and playback.done.is_set():
                break
    return nav_pvt_frames(bytes(received))


def play_nav_pvt(paths, count, **options):
    """The NAV-PVT a replay sends, read from its terminal, and the lines it said."""
    said = []
    playback = Playback(paths, warn=said.append, **options)
    wire = playback.receiver()
    try:
        # The terminal is opened before the clock starts: nothing sent is lost.
        with serial.Serial(wire.port, 115200, timeout=0.2) as link:
            playback.start()
            received = bytearray()
            while len(nav_pvt_frames(bytes(received))) < count:
                data = link.read(4096)
                received += data
                if not data and playback.done.is_set():
                    break
        assert playback.done.wait(120)
    finally:
        playback.stop()
    return nav_pvt_frames(bytes(received)), said


# -- damaged chunks --

def chunk_of(path, topic):
    """The second chunk holding messages of `topic`: its ref, record bytes and message count."""
    contents = file_scan.read_summary(str(path))
    channel = [cid for cid, c in contents.channels.items() if c.topic == topic][0]
    ref = [r for r in contents.chunks if channel in r.channels][1]
    with open(str(path), "rb") as f:
        held = [contents.channels[m[0]].topic for m in file_scan.read_chunk(f, ref)]
    return ref, held


def damage(data, ref, how):
    head = ref.offset + 9  # the chunk record's body
    data = bytearray(data)
    compression_length = struct.unpack_from("<I", data, head + 28)[0]
    content = head + 32 + compression_length + 8
    if how == "content":
        data[content + (ref.offset + ref.length - content) // 2] ^= 0x10
    elif how == "declared size":
        size = struct.unpack_from("<Q", data, head + 16)[0]
        struct.pack_into("<Q", data, head + 16, size - 1)
    elif how == "compression":
        if compression_length:
            data[head + 32] ^= 0x01  # "zstd" -> "{std"
        else:
            struct.pack_into("<I", data, head + 28, 4)  # a stored chunk's empty name made 4 bytes long
    return bytes(data)


@pytest.mark.parametrize("topic, how", [
    ("/gnss/fix", "content"),  # zstd: decompression or checksum fails
    ("/gnss/fix", "declared size"),
    ("/gnss/fix", "compression"),
    ("/camera/alliedvision/50-0536", "content"),  # stored frames: the checksum fails
    ("/camera/alliedvision/50-0536", "compression"),
])
def test_a_damaged_chunk_is_skipped_and_counted_and_the_rest_is_read(tmp_path, topic, how):
    whole = drive(tmp_path / "whole.mcap", fixes=80)
    total = Recording([str(whole)], check=True).parts[0].messages
    ref, topics = chunk_of(whole, topic)
    held = len(topics)
    data = damage(whole.read_bytes(), ref, how)
    damaged = tmp_path / "damaged.mcap"
    damaged.write_bytes(data)
    cut = tmp_path / "cut.mcap"  # and a power cut took its summary
    cut.write_bytes(data[:ref.offset + ref.length + (len(data) - ref.offset - ref.length) // 2])

    for path, options in ((damaged, ["--check"]), (cut, [])):
        result = run_kx("info", path, *options, root_path=tmp_path)
        assert result.returncode == 1, result.stdout + result.stderr
        assert "; skipped 1 damaged chunks (%d messages)" % held in result.stdout.splitlines()[0]
        assert "channel" in result.stdout and "Traceback" not in result.stderr
    document = json.loads(run_kx("info", damaged, "--check", "--json", root_path=tmp_path).stdout)
    assert document["files"][0]["messages"] == total - held
    assert document["files"][0]["skipped_messages"] == held

    # Replayed from the summary, the damaged chunk is met, said and passed.
    skipped = []
    recording = Recording([str(damaged)])
    read = list(recording.messages([t.topic for t in recording.channels()],
                                   on_damage=lambda *where: skipped.append(where)))
    assert len(read) == total - held
    assert [(s[1], s[3]) for s in skipped] == [(ref.offset, held)]
    # and played: the receiver sends every NAV-PVT but those of the damaged chunk.
    lost = topics.count("/gnss/nav_pvt")
    frames, said = play_nav_pvt(str(damaged), 80 - lost, speed=10.0)
    assert len(frames) == 80 - lost and len(set(f["iTOW"] for f in frames)) == 80 - lost
    assert said == ["%s: the chunk at byte %d is damaged (%s): its %d messages are skipped" % (
        damaged, ref.offset, skipped[0][2], held)]


# -- hostile sizes --

def append_chunk(rec, compression, content, declared, topic="/log"):
    """A chunk of `content` (already compressed) that says it holds one message of `topic` in `declared` bytes."""
    writer = rec.writer
    writer.flush()
    channel = rec.channel(topic, "foxglove.Log")
    name = compression.encode()
    head = struct.pack("<QQQI", T0, T0, declared, 0) + struct.pack("<I", len(name)) + name + \
        struct.pack("<Q", len(content))
    start = writer.offset
    writer._write([struct.pack("<BQ", CHUNK, len(head) + len(content)), head, content])
    length = writer.offset - start
    entries = struct.pack("<QQ", T0, 0)
    index_at = writer.offset
    writer._write([struct.pack("<BQHI", MESSAGE_INDEX, 6 + len(entries), channel, len(entries)) + entries])
    offsets = struct.pack("<HQ", channel, index_at)
    writer.chunk_indexes.append(struct.pack("<BQ", CHUNK_INDEX, 32 + 4 + len(offsets) + 8 + 4 + len(name) + 16) +
                                struct.pack("<QQQQI", T0, T0, start, length, len(offsets)) + offsets +
                                struct.pack("<QI", writer.offset - index_at, len(name)) + name +
                                struct.pack("<QQ", len(content), declared))
    writer.message_counts[channel] += 1


def bomb(compression, size):
    """`size` zero bytes, compressed a mebibyte at a time."""
    block = bytes(1 << 20)
    if compression == "zstd":
        import zstandard
        packer = zstandard.ZstdCompressor().compressobj()
        return b"".join([packer.compress(block) for _ in range(size >> 20)] + [packer.flush()])
    import lz4.frame
    packer = lz4.frame.LZ4FrameCompressor()
    return b"".join([packer.begin()] + [packer.compress(block) for _ in range(size >> 20)] + [packer.flush()])


@pytest.mark.parametrize("compression", ["zstd", "lz4"])
@pytest.mark.parametrize("declared, said", [
    (1 << 30, "declares 1073741824 bytes uncompressed, more than a recording's chunk may hold"),  # as it is
    (1000, None),  # a lie: decompression stops past it, and the chunk is a damaged one
])
def test_a_bomb_chunk_costs_little(tmp_path, compression, declared, said):
    path = tmp_path / "bomb.mcap"
    rec = SyntheticRecording(path)
    rec.log(T0, "before")
    append_chunk(rec, compression, bomb(compression, 256 << 20), declared)
    rec.close()
    assert path.stat().st_size < 8 << 20  # lz4 packs zeros 250 to 1, zstd far more
    for options in ([], ["--check"]):
        result = run_kx("info", path, *options, root_path=tmp_path, timeout=60)
        if said is not None:
            assert_one_line_error(result, 1)
            assert said in result.stderr
        else:
            assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
            assert ("skipped 1 damaged chunks (1 messages)" in result.stdout if options else
                    "1 damaged chunks of fixes, marks or log lines skipped (1 messages)" in result.stdout)


# -- kx info --

ODD_FIXES = [
    {"longitude": 8.8},  # no latitude
    {"latitude": "48.7", "longitude": 8.8},
    {"latitude": float("nan"), "longitude": 8.8},
    {"latitude": 48.7, "longitude": float("inf")},
    {"latitude": 91.0, "longitude": 8.8},
    {"latitude": True, "longitude": 8.8},
    [48.7, 8.8],
]


def test_info_of_odd_fixes_marks_and_clock_steps(tmp_path):
    path = tmp_path / "odd.mcap"
    rec = SyntheticRecording(path)
    rec.fix(T0, {"latitude": 48.5, "longitude": 8.5})
    for i, body in enumerate(ODD_FIXES):
        rec.raw("/gnss/fix", "foxglove.LocationFix", T0 + (i + 1) * TENTH,
                json.dumps(body).encode())  # NaN and Infinity as Python's JSON writes them
    rec.mark(T0 + 5 * TENTH, "pothole")
    rec.log(T0 + 6 * TENTH, "clock step of +3600.000 s; re-anchored", name="kx_record.clock")
    rec.log(T0 + 7 * TENTH, "not a step", name="kx_record")
    rec.fix(T0 + 20 * TENTH, {"latitude": 48.6, "longitude": 8.4})
    rec.close()
    result = run_kx("info", path, root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "/gnss/fix  foxglove.LocationFix  9" in out
    assert not re.search(r"(?i)\b(nan|inf|infinity)\b", out), out
    assert "GNSS: 7 fixes without a usable position" in out
    assert out.splitlines()[-1] == ("GNSS track: 2 fixes, latitude 48.5000000 to 48.6000000, "
                                    "longitude 8.4000000 to 8.5000000")
    assert "marks:\n       0.500 s  2025-12-13 08:00:00.500 UTC  pothole\n" in out
    assert "clock steps:\n       0.600 s  2025-12-13 08:00:00.600 UTC  clock step of +3600.000 s" in out
    assert "not a step" not in out

    document = json.loads(run_kx("info", path, "--json", root_path=tmp_path).stdout)
    assert document["complete"] and document["files"][0]["read_from"] == "summary"
    assert document["track"] == {"fixes": 2, "unusable_fixes": 7,
                                 "box": {"south": 48.5, "north": 48.6, "west": 8.4, "east": 8.5}}
    assert [m["text"] for m in document["marks"]] == ["pothole"]
    assert [c["text"] for c in document["clock_steps"]] == ["clock step of +3600.000 s; re-anchored"]
    assert document["start"]["ns"] == T0 and document["duration_seconds"] == 2.0
    assert dict((c["topic"], c["messages"]) for c in document["channels"]) == {
        "/gnss/fix": 9, "/marks": 1, "/log": 2}


def test_info_of_a_split_set_reads_the_summaries_and_scans_a_cut_last_file(tmp_path):
    folder = tmp_path / "day"
    folder.mkdir()
    for part in range(3):
        drive(folder / ("day_%03d.mcap" % part), fixes=30, first=30 * part, start=T0 + 3 * part * 10 ** 9,
              summary=part < 2)
    (folder / "day_003.mcap").write_bytes(b"\x89MCA")  # the power went as it was begun
    result = run_kx("info", folder, "--json", root_path=tmp_path)
    assert result.returncode == 1, result.stderr  # the last ones lack their summary
    document = json.loads(result.stdout)
    assert [(os.path.basename(f["path"]), f["read_from"], f["complete"]) for f in document["files"]] == [
        ("day_000.mcap", "summary", True), ("day_001.mcap", "summary", True), ("day_002.mcap", "scan", False),
        ("day_003.mcap", "scan", False)]
    counts = dict((c["topic"], c["messages"]) for c in document["channels"])
    assert counts["/gnss/nav_pvt"] == 90 and counts["/camera/alliedvision/50-0536"] == 90
    assert document["duration_seconds"] == pytest.approx(8.9)
    text = run_kx("info", folder, root_path=tmp_path).stdout
    assert text.startswith("%s: split set of 4 files, incomplete, " % folder)
    assert "  day_003.mcap: incomplete (the file ends before its first record)" in text


@pytest.mark.parametrize("command", ["info", "replay"])
@pytest.mark.parametrize("name, said", [
    ("missing.mcap", "no such recording"),
    ("empty-folder", "no recording (*.mcap) in the folder"),
])
def test_an_input_that_is_not_there_is_bad_input(tmp_path, command, name, said):
    (tmp_path / "empty-folder").mkdir()
    if command == "info" and name == "empty-folder":
        said = "is not a file"  # a folder without recordings is taken for a container's name, and refused alike
    result = run_kx(command, tmp_path / name, root_path=tmp_path)
    assert_one_line_error(result, 2)
    assert said in result.stderr


# -- replay --

@pytest.mark.parametrize("start, end, first, last", [
    ("2", "4", 20, 40),
    ("2025-12-13T08:00:01.5", "2025-12-13 08:00:03Z", 15, 30),
    ("08:00:04", None, 40, 59),
    (None, "0.45", 0, 4),
])
def test_start_and_end_play_a_part(tmp_path, start, end, first, last):
    path = drive(tmp_path / "drive.mcap", fixes=60, frames=False)
    frames, _ = play_nav_pvt(str(path), last - first + 1, speed=8.0, start=start, end=end)
    assert [f["iTOW"] for f in frames] == [i * 100 for i in range(first, last + 1)]


def test_a_clock_step_is_not_waited_out_and_a_set_plays_as_one(tmp_path):
    """Two files, the second with the clock five years ahead and a step back within it."""
    one = drive(tmp_path / "trip_000.mcap", fixes=10, frames=False)
    rec = SyntheticRecording(tmp_path / "trip_001.mcap")
    later = T0 + 5 * 365 * 86400 * 10 ** 9
    for i, ns in enumerate([later, later + TENTH, later - 3600 * 10 ** 9, later - 3600 * 10 ** 9 + TENTH]):
        rec.nav_pvt(ns, iTOW=(10 + i) * 100)
    rec.close()
    frames, said = play_nav_pvt([str(one), str(tmp_path / "trip_001.mcap")], 14, speed=1.0)
    assert [f["iTOW"] for f in frames] == [i * 100 for i in range(14)]
    assert any(line.startswith("recorded times jump by 157679999.100 s") and line.endswith("waited 3 s instead")
               for line in said), said
    assert any(line.startswith("recorded times go back by 3600.100 s") for line in said), said


APP = PRELUDE + """
import json
import time

import libs.kx_camera_alliedvision as alliedvision
import libs.kx_camera_basler as basler
import libs.kx_gps as kx_gps

wanted = json.loads(sys.argv[1])
seen = []  # every NAV-PVT the module reads: (iTOW, brightness of the frame the application has then)
cameras = {}
reader = kx_gps.UBXReader


class Watched(reader):
    def read(self):
        raw, parsed = super(Watched, self).read()
        if getattr(parsed, "identity", None) == "NAV-PVT":
            frame = cameras[wanted["watch"]].getFlagAndFrame()[1] if wanted.get("watch") else None
            seen.append([parsed.iTOW, None if frame is None else float(frame.mean())])
        return raw, parsed


kx_gps.UBXReader = Watched
for maker, serial in wanted["cameras"]:
    cameras[serial] = (alliedvision if maker == "alliedvision" else basler).kx_camera(serial)
gps = kx_gps.kx_gps() if wanted["fixes"] else None
shapes = {}
deadline = time.monotonic() + 90
while time.monotonic() < deadline and (len(seen) < wanted["fixes"] or len(shapes) < wanted["frames_from"]):
    for serial, cam in cameras.items():
        frame = cam.getFlagAndFrame()[1]
        if frame is not None:
            shapes[serial] = list(frame.shape)
    time.sleep(0.01)
print(json.dumps({"seen": seen, "shapes": shapes, "cameras": sorted(cameras)}), flush=True)
for cam in cameras.values():
    cam.stop()
if gps is not None:
    gps.stop()
"""


def replay_app(tmp_path, recording, wanted, *options):
    app = tmp_path / "app.py"
    app.write_text(APP)
    result = run_kx("replay", *(list(recording) + list(options) + ["--run", app, json.dumps(wanted)]),
                    root_path=tmp_path, launcher=launcher(tmp_path), timeout=300)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    assert result.returncode == 0 and len(lines) == 1, result.stdout + result.stderr
    return json.loads(lines[0]), result


def test_a_split_set_replays_into_an_application_from_its_first_fix_with_frames_in_step(tmp_path):
    """Three files of a day, the last cut by a power loss: the application
    reads every fix from the first on, and with each the frame of its time."""
    folder = tmp_path / "day"
    folder.mkdir()
    for part in range(3):
        drive(folder / ("day_%03d.mcap" % part), fixes=20, first=20 * part, start=T0 + 2 * part * 10 ** 9,
              summary=part < 2)
    (folder / "day_003.mcap").write_bytes(b"")  # the power went as it was made
    wanted = {"cameras": [["alliedvision", "50-0536"]], "fixes": 60, "frames_from": 1, "watch": "50-0536"}
    report, result = replay_app(tmp_path, [str(folder)], wanted)
    assert [itow for itow, _ in report["seen"]] == [i * 100 for i in range(60)]
    assert report["shapes"] == {"50-0536": [48, 64, 3]}
    assert "kx replay:" not in result.stderr  # frames and fixes in chunks of their own, merged in time order
    # Frame i is of brightness 20 + 2i, recorded with fix i.
    behind = [itow // 100 - round((level - 20) / 2.0) for itow, level in report["seen"] if level is not None]
    assert len(behind) >= 50 and all(-5 <= b <= 5 for b in behind), behind  # within half a second


def test_every_recorded_camera_is_there_with_its_shape(tmp_path):
    """A Mono8 camera comes back with one channel; cameras that recorded no
    frame exist, at their recorded size or a default one."""
    path = drive(tmp_path / "cams.mcap", fixes=10, cameras=[("alliedvision", "50-0536", 48, 64, 1)])
    rec = SyntheticRecording(tmp_path / "idle.mcap")
    rec.camera("alliedvision", "50-0999", 24, 32, 3)
    rec.camera("basler", "40000009")  # an older file: no size known
    rec.nav_pvt(T0 + 10 * TENTH, iTOW=1000)
    rec.close()
    wanted = {"cameras": [["alliedvision", "50-0536"], ["alliedvision", "50-0999"], ["basler", "40000009"]],
            "fixes": 0, "frames_from": 1}
    report, result = replay_app(tmp_path, [str(path), str(tmp_path / "idle.mcap")], wanted)
    assert report["cameras"] == ["40000009", "50-0536", "50-0999"]
    assert report["shapes"] == {"50-0536": [48, 64, 1]}
    assert "Allied Vision camera 50-0536: 64x48 Mono8, 10 frames" in result.stdout
    assert "Allied Vision camera 50-0999: 32x24, 0 frames" in result.stdout
    assert "Basler camera 40000009: 640x480, 0 frames" in result.stdout


def test_hostile_values_are_one_line_each_and_the_replay_goes_on(tmp_path):
    path = tmp_path / "hostile.mcap"
    rec = SyntheticRecording(path)
    cam = rec.camera("alliedvision", "50-0536", 48, 64, 3)
    bad = {2: dict(lat=2 ** 40), 4: dict(lat="48.7"), 6: dict(lon=8.5), 8: dict(gnssFixOk=7),
           10: dict(numSV=None)}
    for i in range(14):
        ns = T0 + i * TENTH
        rec.frame(cam, ns, b"not a JPEG" if i in (3, 5) else gray_jpeg(48, 64, 20 + 2 * i))
        rec.nav_pvt(ns, iTOW=i * 100, **bad.get(i, {}))
    rec.close()
    wanted = {"cameras": [["alliedvision", "50-0536"]], "fixes": 14 - len(bad), "frames_from": 1}
    report, result = replay_app(tmp_path, [str(path)], wanted)
    assert [itow for itow, _ in report["seen"]] == [i * 100 for i in range(14) if i not in bad]
    said = [line for line in result.stderr.splitlines() if line.startswith("kx replay: ")]
    expected = ["NAV-PVT message 2 (2025-12-13 08:00:00.200 UTC) skipped: lat 1099511627776 is out of range",
                "NAV-PVT message 4 (2025-12-13 08:00:00.400 UTC) skipped: lat is '48.7', not an integer",
                "NAV-PVT message 6 (2025-12-13 08:00:00.600 UTC) skipped: lon is 8.5, not an integer",
                "NAV-PVT message 8 (2025-12-13 08:00:00.800 UTC) skipped: gnssFixOk 7 is out of range",
                "NAV-PVT message 10 (2025-12-13 08:00:01.000 UTC) skipped: numSV is None, not an integer",
                "frame 3 of the alliedvision camera 50-0536 (2025-12-13 08:00:00.300 UTC) skipped: not a picture",
                "frame 5 of the alliedvision camera 50-0536 (2025-12-13 08:00:00.500 UTC) skipped: not a picture"]
    for line in expected:
        assert any(s.startswith("kx replay: " + line) for s in said), (line, said)
    assert "Traceback" not in result.stderr


def test_messages_of_frame_chunks_and_fix_chunks_come_in_time_order(tmp_path):
    """Frames and fixes fill chunks of their own, each written when full: a
    chunk later in the file may begin earlier than the one before it."""
    path = drive(tmp_path / "drive.mcap", fixes=80)
    recording = Recording([str(path)])
    for start in (None, T0 + 2 * 10 ** 9):
        times = [ns for _, ns, _ in recording.messages([t.topic for t in recording.channels()], start_ns=start)]
        assert len(times) == sum(1 for _ in recording.messages([t.topic for t in recording.channels()],
                                                                 start_ns=start, ordered=False))
        assert times == sorted(times) and times


@pytest.mark.parametrize("indexes", ["all", "none"])
def test_a_file_of_the_mcap_packages_writer_is_read(tmp_path, indexes):
    """Another writer's file: lz4 chunks, with or without message and chunk
    indexes; its metadata records and attachments are listed."""
    from mcap.writer import CompressionType, IndexType, Writer

    path = tmp_path / "other.mcap"
    with open(str(path), "wb") as f:
        writer = Writer(f, chunk_size=2000, compression=CompressionType.LZ4,
                        index_types=IndexType.ALL if indexes == "all" else IndexType.NONE)
        writer.start()
        channel = writer.register_channel("/gnss/fix", "json", writer.register_schema(
            "foxglove.LocationFix", "jsonschema", b"{}"))
        for i in range(100):
            writer.add_message(channel, T0 + i * TENTH, json.dumps({"latitude": 48.0 + i / 1000.0,
                                                                     "longitude": 8.0}).encode(), T0 + i * TENTH)
        writer.add_metadata("kx.box", {"host": "box-7", "python": "3.7.3"})
        writer.add_attachment(T0, T0, "camera.xml", "application/xml", b"<Settings/>")
        writer.finish()
    document = json.loads(run_kx("info", path, "--json", root_path=tmp_path).stdout)
    assert document["metadata"] == [{"name": "kx.box", "values": {"host": "box-7", "python": "3.7.3"}}]
    if indexes == "all":
        assert document["attachments"] == [{"name": "camera.xml", "media_type": "application/xml", "bytes": 11}]
        assert "metadata kx.box: host=box-7, python=3.7.3\nattachment camera.xml (application/xml, 11 bytes)\n" \
            in run_kx("info", path, root_path=tmp_path).stdout
    assert document["complete"] and document["files"][0]["read_from"] == ("summary" if indexes == "all" else "scan")
    assert document["track"] == {"fixes": 100, "unusable_fixes": 0,
                                 "box": {"south": 48.0, "north": 48.099, "west": 8.0, "east": 8.0}}


@pytest.mark.parametrize("options, said", [
    (["--start", "100"], "nothing to play: the recording runs from 2025-12-13 08:00:00.000 to "),
    (["--end", "2025-12-12T23:00:00"], "nothing to play"),
    (["--start", "soon"], "'soon' is neither seconds from the start nor a UTC time"),
    (["--start", "3", "--end", "2"], "the end (2025-12-13 08:00:02.000 UTC) comes before the start"),
])
def test_a_part_that_is_not_there_is_bad_input(tmp_path, options, said):
    path = drive(tmp_path / "drive.mcap", fixes=30, frames=False)
    result = run_kx("replay", path, *options, root_path=tmp_path)
    assert_one_line_error(result, 2)
    assert said in result.stderr and result.stdout == ""


# -- kx export reads as info and replay read --

def export(tmp_path, *inputs, out="frames"):
    result = run_kx("export", *(list(inputs) + ["--frames", str(tmp_path / out)]), root_path=tmp_path, timeout=300)
    assert "Traceback" not in result.stderr, result.stderr
    return result


def exported(tmp_path, out="frames"):
    with open(str(tmp_path / out / "index.csv")) as f:
        return list(csv.DictReader(f))


CAMERA = "/camera/alliedvision/50-0536"


@pytest.mark.parametrize("case", ["a flipped bit in frames", "a flipped bit in fixes", "a cut tail",
                                  "a bomb declaring 1 KiB", "a bomb declaring 65 MiB", "a bomb declaring 1 TiB"])
def test_export_skips_a_damaged_chunk_a_bomb_or_a_cut_tail_with_one_line(tmp_path, case):
    whole = drive(tmp_path / "whole.mcap", fixes=80)
    path = tmp_path / "field.mcap"
    lost = 0
    if case.startswith("a flipped bit"):
        ref, topics = chunk_of(whole, CAMERA if "frames" in case else "/gnss/fix")
        path.write_bytes(damage(whole.read_bytes(), ref, "content"))
        lost = topics.count(CAMERA)
        said = "the chunk at byte %d is damaged" % ref.offset
    elif case == "a cut tail":
        ref, _ = chunk_of(whole, CAMERA)
        path.write_bytes(whole.read_bytes()[:ref.offset + ref.length + 100])
        said = "incomplete ("
    else:
        declared = {"1 KiB": 1 << 10, "65 MiB": 65 << 20, "1 TiB": 1 << 40}[case.split("declaring ")[1]]
        rec = SyntheticRecording(path)
        rec.camera("alliedvision", "50-0536", 48, 64, 3)
        for i in range(20):
            rec.frame(CAMERA, T0 + i * TENTH, gray_jpeg(48, 64, 20 + 2 * i))
        append_chunk(rec, "zstd", bomb("zstd", 128 << 20), declared, topic=CAMERA)
        rec.close()
        said = "the chunk at byte "
    result = export(tmp_path, path)
    assert result.returncode == 1, result.stdout + result.stderr
    assert len(result.stderr.splitlines()) == 1 and said in result.stderr, result.stderr
    rows = exported(tmp_path)
    if case == "a cut tail":
        assert 0 < len(rows) < 80
    else:
        assert len(rows) == (80 - lost if case.startswith("a flipped bit") else 20)
    assert result.stdout.startswith("exported %d frames" % len(rows))
    assert len(os.listdir(str(tmp_path / "frames"))) == len(rows) + 1


@pytest.mark.parametrize("command", ["export", "info"])
@pytest.mark.parametrize("content, said", [
    (b"", "is empty: no recording"),
    (b"\x89MC", "ends after 3 bytes, within the MCAP magic"),
    (b"PK\x03\x04 a zip file, not a recording at all", "is not an MCAP file"),
])
def test_an_input_that_is_no_recording_is_bad_input_with_its_reason(tmp_path, command, content, said):
    path = tmp_path / "input.mcap"
    path.write_bytes(content)
    options = ["--frames", str(tmp_path / "frames")] if command == "export" else []
    result = run_kx(command, path, *options, root_path=tmp_path)
    assert_one_line_error(result, 2)
    assert said in result.stderr


def test_a_folder_is_one_recording_numbered_across_its_files_and_others_are_named_and_left_out(tmp_path):
    folder = tmp_path / "day"
    folder.mkdir()
    began = T0 - 10 ** 9
    for part in range(3):
        drive(folder / ("day_%03d.mcap" % part), fixes=20, first=20 * part, start=T0 + 2 * part * 10 ** 9,
              summary=part < 2, began=began)
    (folder / "day_001 (copy).mcap").write_bytes((folder / "day_001.mcap").read_bytes())
    drive(folder / "night_000.mcap", fixes=20, start=T0 + 12 * 3600 * 10 ** 9)
    drive(folder / "day_003.mcap", fixes=20, first=60, start=T0 + 6 * 10 ** 9, began=began + 3600 * 10 ** 9)
    (folder / "notes.txt").write_text("not a recording")
    from mcap.writer import Writer

    with open(str(folder / "day_004.mcap"), "wb") as f:  # another program's file of the same name
        other = Writer(f)
        other.start(profile="", library="another-logger 2.0")
        other.finish()
    others = ["day_001 (copy).mcap", "night_000.mcap", "day_003.mcap", "day_004.mcap (written by another-logger)"]

    document = json.loads(run_kx("info", folder, "--json", root_path=tmp_path).stdout)
    assert [os.path.basename(f["path"]) for f in document["files"]] == ["day_000.mcap", "day_001.mcap",
                                                                      "day_002.mcap"]
    frames = dict((c["topic"], c["messages"]) for c in document["channels"])[CAMERA]
    assert frames == 60
    for result in (run_kx("info", folder, root_path=tmp_path), export(tmp_path, folder)):
        lines = [line for line in result.stderr.splitlines() if "left out" in line]
        assert len(lines) == 1 and all(name in lines[0] for name in others), result.stderr
    rows = exported(tmp_path)
    assert [row["file"] for row in rows] == ["alliedvision+50-0536_%06d.jpg" % n for n in range(1, frames + 1)]
    assert [int(row["exposure_time_utc"][17:19]) for row in rows][::20] == [0, 2, 4]
    # The same set given file by file; a second export into the same folder replaces nothing.
    files = [str(folder / ("day_%03d.mcap" % part)) for part in range(3)]
    assert len(exported(tmp_path, "frames")) == 60
    assert export(tmp_path, *files, out="by_file").returncode == 1  # its last file is cut
    assert exported(tmp_path, "by_file") == rows
    before = (tmp_path / "frames" / rows[0]["file"]).stat().st_mtime_ns
    again = export(tmp_path, files[0])
    assert_one_line_error(again, 2)
    assert "holds an earlier export" in again.stderr
    assert (tmp_path / "frames" / rows[0]["file"]).stat().st_mtime_ns == before


def test_a_set_of_json_and_protobuf_files_is_read_each_with_its_own_encoding(tmp_path):
    folder = tmp_path / "mixed"
    folder.mkdir()
    drive(folder / "trip_000.mcap", fixes=30, encoding="json")
    drive(folder / "trip_001.mcap", fixes=30, first=30, start=T0 + 3 * 10 ** 9, encoding="protobuf")
    result = run_kx("info", folder, root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "cannot be decoded" not in result.stdout
    assert "GNSS track: 60 fixes" in result.stdout
    result = export(tmp_path, folder)
    assert result.returncode == 0 and "unreadable" not in result.stdout, result.stdout + result.stderr
    assert len(exported(tmp_path)) == 60
    frames, said = play_nav_pvt(str(folder), 60, speed=10.0)
    assert [f["iTOW"] for f in frames] == [i * 100 for i in range(60)] and said == []
    # and the cameras' frames of both files are pictures to a replay
    said = []
    playback = Playback(str(folder), speed=2.0, warn=said.append)
    cam = playback.cameras[0]
    source = playback._source(cam)
    playback.start()
    try:
        while not playback.done.is_set():
            source(0)
    finally:
        playback.stop()
    assert cam.skipped == 0 and cam.delivered > 0 and said == [], said


def fix_body(ns, lat, lon, **more):
    body = {"timestamp": {"sec": ns // 10 ** 9, "nsec": ns % 10 ** 9}, "latitude": lat, "longitude": lon}
    body.update(more)
    return json.dumps(body).encode()  # NaN and Infinity as Python's JSON writes them


def test_export_leaves_out_what_info_counts_unusable_and_writes_no_impossible_position(tmp_path):
    from PIL import Image

    path = tmp_path / "odd.mcap"
    rec = SyntheticRecording(path)
    rec.camera("alliedvision", "50-0536", 48, 64, 3)
    for i in range(21):
        ns = T0 + i * TENTH
        rec.raw("/gnss/fix", "foxglove.LocationFix", ns, fix_body(ns, 48.5 + i * 1e-5, 8.5))
        rec.frame(CAMERA, ns + TENTH // 2, gray_jpeg(48, 64, 20 + 2 * i))
    odd = [json.dumps(body).encode() for body in ODD_FIXES] + [
        fix_body(T0 + 5 * TENTH + 1, 200.0, 500.0),  # as kx info counts it: out of range
        fix_body(10 ** 21, 48.6, 8.6),  # 1e12 s: no date of a calendar
    ]
    for i, data in enumerate(odd):
        rec.raw("/gnss/fix", "foxglove.LocationFix", T0 + i * TENTH + 3, data)
    ns = T0 + 7 * TENTH + 7  # a fix with an infinite covariance keeps its position, not its accuracy
    rec.raw("/gnss/fix", "foxglove.LocationFix", ns, fix_body(ns, 48.50007, 8.5, position_covariance=[
        float("inf")] + [0.0] * 8))
    stamp = 10 ** 12  # a frame stamped far past year 9999: its log time stands in
    rec.raw(CAMERA, "foxglove.CompressedImage", T0 + 3 * TENTH + 1, json.dumps({
        "timestamp": {"sec": stamp, "nsec": 0}, "format": "jpeg",
        "data": base64.b64encode(gray_jpeg(48, 64, 99)).decode()}).encode())
    rec.close()

    info = json.loads(run_kx("info", path, "--json", root_path=tmp_path).stdout)["track"]
    assert info["unusable_fixes"] == len(ODD_FIXES) + 1
    result = export(tmp_path, path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "GNSS: %d fixes without a usable position or time left out" % (len(ODD_FIXES) + 2) in result.stdout
    rows = exported(tmp_path)
    assert len(rows) == 22 and sum(1 for row in rows if row["lat"]) == 21  # the last frame is past the fixes
    for row in rows:
        assert row["exposure_time_utc"].startswith("2025-12-13T08:00:0"), row
        if row["lat"]:
            assert 48.5 <= float(row["lat"]) <= 48.5003 and float(row["lon"]) == 8.5, row
            tags = Image.open(str(tmp_path / "frames" / row["file"])).getexif().get_ifd(0x8825)
            assert float(tags[2][0]) == 48 and float(tags[4][0]) == 8


def test_a_protobuf_fix_without_latitude_and_longitude_is_no_fix_at_zero(tmp_path):
    from libs.kx_record import messages

    path = tmp_path / "unset.mcap"
    rec = SyntheticRecording(path, encoding="protobuf")
    rec.nav_pvt(T0, iTOW=0)
    empty = messages._length_delimited(6, messages.timestamp(T0 + TENTH))  # a time, nothing else
    rec.raw("/gnss/fix", "foxglove.LocationFix", T0 + TENTH, empty)
    rec.close()
    assert messages.decode("foxglove.LocationFix", "protobuf", empty)["latitude"] is None
    info = json.loads(run_kx("info", path, "--json", root_path=tmp_path).stdout)["track"]
    assert info["fixes"] == 1 and info["unusable_fixes"] == 1 and info["box"]["south"] == 48.7665


# -- kx info from each file's kx.info record, and of a ring's holes --

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")


def day_file(path, encoding, info=True, start=T0, fixes=30, summary=True, mark=None, removed=(), stale=False):
    """Fixes at 10 Hz (an odd one among them), a log line, a clock step; a
    mark and the ring's removal lines when given. stale: the kx.info record
    is written before the last fix, as no writer would."""
    rec = SyntheticRecording(path, encoding=encoding, info=info)
    cam = rec.camera("basler", "40012345", 48, 64, 3)
    for i in range(fixes):
        ns = start + i * TENTH
        rec.frame(cam, ns, gray_jpeg(48, 64, 100))
        rec.nav_pvt(ns, iTOW=i * 100, lat=487665000 + 7 * i, lon=88015000 - 3 * i)
    if encoding == "json":
        rec.fix(start + TENTH // 2, {"latitude": float("nan"), "longitude": 8.8})
    else:
        rec.raw("/gnss/fix", "foxglove.LocationFix", start + TENTH // 2, b"\x0a\xff")  # cannot be decoded
    rec.log(start + 2 * TENTH, "clock step of +3600.000 s; re-anchored", name="kx_record.clock")
    for name in removed:
        rec.log(start + 3 * TENTH, "removed %s (1.2 MB), the oldest file, to stay within the disk budget" % name)
    if mark is not None:
        rec.mark(start + 4 * TENTH, mark)
    if stale:
        rec._info.write(rec.writer)
        rec._info = None
        rec.nav_pvt(start + fixes * TENTH, iTOW=0, lat=1, lon=2)
    rec.close(summary=summary)
    return path


def decoding_every_file(monkeypatch):
    from libs.kx_record import reading

    monkeypatch.setattr(reading, "_stored_digest", lambda part: None)


@pytest.mark.parametrize("files, decoded", [
    ([dict(encoding="protobuf", mark="pothole")], 0),  # as the recorder writes it
    ([dict(encoding="json", mark="bump")], 0),
    ([dict(encoding="protobuf", info=False, mark="older")], 1),  # written before the record
    ([dict(encoding="protobuf", stale=True)], 1),  # a record whose counts are not the file's
    ([dict(encoding="protobuf"), dict(encoding="protobuf", summary=False, mark="cut")], 1),  # a power cut
    ([dict(encoding="json", info=False), dict(encoding="protobuf", mark="new", removed=["day_000.mcap"])], 1),
], ids=["protobuf", "json", "without-record", "stale-record", "cut-last-file", "older-then-newer"])
def test_info_tells_the_same_from_the_kx_info_record_as_from_decoding_and_decodes_only_without_it(
        tmp_path, monkeypatch, files, decoded):
    from libs.kx_record import reading

    folder = tmp_path / "day"
    folder.mkdir()
    for index, options in enumerate(files):
        day_file(folder / ("day_%03d.mcap" % (index + 1)), start=T0 + index * 4 * 10 ** 9, **options)
    read = []
    real_read_chunk = reading.read_chunk
    monkeypatch.setattr(reading, "read_chunk", lambda f, ref, wanted=None: read.append(f.name) or
                        real_read_chunk(f, ref, wanted))
    stored = reading.describe(Recording([folder]))
    assert len(set(read)) == decoded  # the chunks of a file with its record are never read
    decoding_every_file(monkeypatch)
    assert stored == reading.describe(Recording([folder]))
    assert stored["track"]["fixes"] == sum(30 + o.get("stale", 0) for o in files)
    assert stored["track"]["unusable_fixes"] == len(files)
    assert [m["text"] for m in stored["marks"]] == [o["mark"] for o in files if "mark" in o]
    assert len(stored["clock_steps"]) == len(files)
    assert "kx.info" not in [m["name"] for m in stored["metadata"]]


def test_a_ring_of_split_files_tells_its_gaps_the_missing_files_and_those_it_removed(tmp_path):
    folder = tmp_path / "ring"
    folder.mkdir()
    for index in (3, 4, 10, 11):  # 0-2 and 5-9 are gone; 4 was marked
        day_file(folder / ("ring_%03d.mcap" % index), "protobuf", start=T0 + index * 3 * 10 ** 9,
                 mark="pothole" if index == 4 else None,
                 removed={4: ["ring_000.mcap", "ring_001.mcap"], 11: ["ring_005.mcap", "ring_004.mcap"]}.get(index, []))
    result = run_kx("info", folder, "--json", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["missing_files"] == ["ring_%03d.mcap" % i for i in (0, 1, 2, 5, 6, 7, 8, 9)]
    # ring_004.mcap is there: not among those removed, whatever a line said
    assert document["removed_files"] == ["ring_000.mcap", "ring_001.mcap", "ring_005.mcap"]
    [gap] = document["gaps"]
    assert (gap["after"], gap["before"]) == ("ring_004.mcap", "ring_010.mcap")
    assert gap["missing_files"] == ["ring_%03d.mcap" % i for i in range(5, 10)]
    assert gap["seconds"] == pytest.approx(30 - 12 - 2.9)
    assert document["duration_seconds"] == pytest.approx(33 + 2.9 - 9)
    assert document["recorded_seconds"] == pytest.approx(4 * 2.9 + 0.1 * 2)  # two files each follow another

    def times(node):
        if isinstance(node, dict):
            return [v for k, v in node.items() if k == "utc"] + [t for v in node.values() for t in times(v)]
        return [t for v in node for t in times(v)] if isinstance(node, list) else []

    assert times(document) and all(ISO_UTC.match(t) for t in times(document)), times(document)
    text = run_kx("info", folder, root_path=tmp_path).stdout
    assert text.startswith("%s: split set of 4 files (8 missing), complete, " % folder)
    assert "\nrecorded 11.800 s of them, in 2 pieces\n" \
           "  gap of 15.100 s after ring_004.mcap, from 2025-12-13 08:00:14.900 to 2025-12-13 08:00:30.000 UTC " \
           "(ring_005.mcap .. ring_009.mcap missing)\n" \
           "missing files: ring_000.mcap .. ring_002.mcap, ring_005.mcap .. ring_009.mcap\n" \
           "removed by the disk budget, as the recorder's log in the files present says: ring_000.mcap, ring_001.mcap, ring_005.mcap\n" in text, text


def mangled(data, seed, count=3000):
    """`count` copies of data, each with up to 3 bytes changed, dropped or put in (the same for a seed)."""
    import random

    chance = random.Random(seed)
    for _ in range(count):
        out = bytearray(data)
        for _ in range(chance.randint(0, 3)):
            at = chance.randrange(len(out) + 1)
            how = chance.random()
            if how < 0.5 and at < len(out):
                out[at] = chance.randrange(256)
            elif how < 0.75 and at < len(out):
                del out[at]
            else:
                out.insert(at, chance.randrange(256))
        yield bytes(out)


@pytest.mark.parametrize("ns, fields", [
    (T0 + 123, {"lat": 487665000, "lon": 88015000, "height": 512000, "hAcc": 1500, "vAcc": 2500}),
    (0, {"lat": 0, "lon": -1800000000}),
    (-5, {"lat": -900000000, "lon": 1, "hAcc": 1, "vAcc": 0}),
])
def test_a_fix_position_read_without_decoding_is_the_decoders_also_of_damaged_fixes(ns, fields):
    import math

    from libs.kx_record import messages

    def position(read, data):
        try:
            return tuple(read(data))
        except ValueError:
            return "cannot be decoded"

    fast = lambda data: messages.fix_position("foxglove.LocationFix", "protobuf", data)  # noqa: E731
    full = lambda data: (lambda b: (b["latitude"], b["longitude"]))(  # noqa: E731
        messages.decode("foxglove.LocationFix", "protobuf", data))
    recorded = messages.location_fix(ns, fields)
    # the recorder's own fixes take the short way; a zero, which it leaves out, the decoder's
    assert bool(messages._RECORDED_FIX.match(recorded)) == bool(fields["lat"] and fields["lon"])
    for data in list(mangled(recorded, ns)) + [recorded + b"\x38\x80\x80\x80\x80\x80\x80\x01"]:
        for given in (data, memoryview(data)):
            a, b = position(fast, given), position(full, given)
            assert a == b or "cannot be decoded" not in (a, b) and all(
                x == y or math.isnan(x) and math.isnan(y) for x, y in zip(a, b)), (data, a, b)


def test_a_fix_whose_frame_name_is_a_huge_number_cannot_be_decoded_and_costs_no_memory():
    from libs.kx_record import messages

    data = messages.location_fix(T0, {"lat": 1, "lon": 2})[:-1] + b"\x38\x80\x80\x80\x80\x80\x80\x01"
    with pytest.raises(ValueError, match="field 7 is a number"):
        messages.decode("foxglove.LocationFix", "protobuf", b"\x38\x80\x80\x80\x80\x80\x80\x80\x01")
    with pytest.raises(ValueError):
        messages.fix_position("foxglove.LocationFix", "protobuf", data + b"\x38\x80\x80\x80\x80\x80\x80\x80\x01")
