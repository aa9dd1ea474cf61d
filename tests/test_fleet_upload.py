"""Recordings home, against a real SeaweedFS: kx upload and the Recorder's
upload beside the recording, resumed after a drop, skipped when already
there; the ring that knows what is home; the catalogue, kx fleet find and
kx fleet get, and what they refuse from the store."""
import errno
import hashlib
import json
import os
import uuid

import pytest

from libs.kx_fleet import catalogue
from libs.kx_fleet.store import Store, StoreError
from libs.kx_fleet.upload import JOURNAL, Beside, Uploader, sha256_of
from libs.kx_record import Recorder, mcap_writer, ring
from simulated_devices.box_recording import write_split_set
from tests.alliedvision_helpers import av, cameras, clock, system  # noqa: F401
from tests.device_helpers import wait_until
from tests.fleet_helpers import CuttingProxy, identity_store
from tests.gps_helpers import receivers  # noqa: F401
from tests.kx_helpers import kx_env, run_kx
from tests.store_helpers import seaweed  # noqa: F401

MiB = 1024 * 1024
# Two boxes' drives that cross at the town's square.
SQUARE = (48.1374, 11.5755)
TRACKS = {"box-a": [(48.1360, 11.5700), SQUARE, (48.1390, 11.5800)],
          "box-b": [(48.1300, 11.5755), SQUARE, (48.1450, 11.5755)]}


def kx(tmp_path, args, environ=None):
    """kx as a field engineer runs it, with one identity's store credentials."""
    env = kx_env(tmp_path)
    for variable in ("AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL",
                     "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        env.pop(variable, None)
    env.update(environ or {})
    return run_kx(*args, root_path=tmp_path, env=env)


def new_name():
    return "drive" + uuid.uuid4().hex[:8]


def object_sha(store, key):
    body = store.open_range(key, 0)
    try:
        return hashlib.sha256(body.read()).hexdigest()
    finally:
        body.close()


@pytest.fixture
def box_store(seaweed, monkeypatch):  # noqa: F811
    return lambda name="box-a", url=None: identity_store(seaweed, name, monkeypatch, url)


def test_a_drop_mid_upload_resumes_from_the_journal_sending_only_the_part_in_flight(tmp_path, box_store, seaweed):
    name = new_name()
    path, = write_split_set(tmp_path, name, [{"track": TRACKS["box-a"], "marks": ["pothole"], "bytes": 19 * MiB}])
    part = 5 * MiB
    parts = (os.path.getsize(path) + part - 1) // part
    assert parts == 4
    proxy = CuttingProxy(seaweed.s3_port, after=int(2.5 * part), cuts=100, requests=True)
    try:
        box_store()  # box-a's credentials in the environment
        cut_link = Store(seaweed.url.replace(":%d/" % seaweed.s3_port, ":%d/" % proxy.port), retries=1)
        with pytest.raises(StoreError):
            Uploader(cut_link, "box-a", tmp_path, part_bytes=part).run_once()
    finally:
        proxy.close()
    journal = json.loads((tmp_path / JOURNAL).read_text())
    done = len(journal["uploads"][os.path.basename(path)]["parts"])
    assert done == 2
    # A reboot: a new uploader from the journal alone.
    store = box_store()
    again = Uploader(store, "box-a", tmp_path, part_bytes=part)
    assert again.run_once() == {path: "sent"}
    assert again.parts_sent == parts - done
    key = "boxes/box-a/%s/%s" % (name, os.path.basename(path))
    assert store.head(key)[1]["sha256"] == sha256_of(path) == object_sha(store, key)


def test_a_file_already_home_is_skipped_and_only_closed_marked_files_go_by_default(tmp_path, box_store):
    name = new_name()
    marked, near_mark, plain, _ = write_split_set(tmp_path, name, [
        {"track": TRACKS["box-a"], "marks": ["pothole"], "bytes": MiB}, {"start_s": 60, "seconds": 30},
        {"start_s": 600, "seconds": 60}, {"start_s": 660, "seconds": 60}])
    # The last file is cut short: no summary, as the recorder's open file.
    with open(_, "r+b") as f:
        f.truncate(os.path.getsize(_) - 100)
    store = box_store()
    first = Uploader(store, "box-a", tmp_path)
    assert first.run_once() == {marked: "sent", near_mark: "sent"}
    os.remove(str(tmp_path / JOURNAL))  # a box that lost its journal
    second = Uploader(store, "box-a", tmp_path)
    assert second.run_once(marked_only=False) == {marked: "skipped", near_mark: "skipped", plain: "sent"}
    assert second.parts_sent == 1
    assert [p for p, _ in Uploader(store, "box-a", tmp_path).pending()] == []
    # --all: the marked ones first, then the rest, oldest first
    os.remove(str(tmp_path / JOURNAL))
    assert [p for p, _ in Uploader(store, "box-a", tmp_path).pending()] == [marked, near_mark, plain]


HOSTILE_ENTRIES = [
    ("names another box", lambda e: dict(e, box="box-b")),
    ("a track box inside out", lambda e: dict(e, track={"fixes": 3, "box": {"south": 1, "north": 0, "west": 0,
                                                                              "east": 1}})),
    ("a coordinate off the earth", lambda e: dict(e, track={"fixes": 3, "box": {"south": 0, "north": 400,
                                                                                  "west": 0, "east": 1}})),
    ("a file name with ../", lambda e: dict(e, file="../../etc/passwd")),
    ("not JSON", None),
]


@pytest.mark.parametrize("what, change", HOSTILE_ENTRIES, ids=[h[0] for h in HOSTILE_ENTRIES])
def test_a_tampered_catalogue_entry_is_left_out_with_a_warning(tmp_path, box_store, what, change):
    name = new_name()
    path, = write_split_set(tmp_path, name, [{"track": TRACKS["box-a"], "marks": ["pothole"]}])
    store = box_store()
    Uploader(store, "box-a", tmp_path).run_once()
    key = catalogue.index_key("box-a", name)
    index = json.loads(store.get_bytes(key, catalogue.MAX_INDEX_BYTES))
    assert [e["file"] for e in index["files"]] == [os.path.basename(path)]
    if change is None:
        store.put_bytes(key, b"{not json")
        refused_key = key
    else:
        index["files"] = [change(index["files"][0])]
        store.put_bytes(key, json.dumps(index).encode())
        refused_key = "boxes/box-a/%s/%s%s" % (name, index["files"][0]["file"], catalogue.SUFFIX)
    refused = []
    found = catalogue.find(store, box="box-a", on_refused=lambda key, why: refused.append(key))
    assert [e for e in found if e["recording"] == name] == [] and refused_key in refused


def test_hostile_keys_and_a_swapped_object_are_refused_by_find_and_get(tmp_path, box_store, seaweed):
    name = new_name()
    (tmp_path / "a").mkdir()
    write_split_set(tmp_path / "a", name, [{"track": TRACKS["box-a"], "marks": ["x"]}])
    store = box_store()
    Uploader(store, "box-a", tmp_path / "a").run_once()
    for bad in ("boxes/box-a/a b/catalogue.json", "boxes/box-a/..%2F..%2Fx/catalogue.json"):
        store.client.put_object(Bucket=store.bucket, Key=bad, Body=b"{}")
    # The object swapped in the store after its entry was written: get refuses it.
    key = "boxes/box-a/%s/%s_000.mcap" % (name, name)
    local = str(tmp_path / "a" / (name + "_000.mcap"))
    store.put_bytes(key, b"not the recording", metadata={"sha256": sha256_of(local)})
    out = tmp_path / "fetched"
    result = kx(tmp_path, ["fleet", "get", "--store", store.url, "--box", "box-a", "-o", str(out)],
                seaweed.environ("box-a"))
    assert result.returncode == 1
    assert "left out 'boxes/box-a/a b'" in result.stderr and "left out 'boxes/box-a/..%2F..%2Fx'" in result.stderr
    assert "not the one its catalogue entry names" in result.stderr
    assert not (out / "box-a" / name / (name + "_000.mcap")).exists()
    assert not any(n.endswith(".part") for _, _, names in os.walk(str(out)) for n in names)


def test_find_answers_which_boxes_passed_a_place_and_a_fetched_set_reads_and_exports(tmp_path, box_store, seaweed):
    name = new_name()
    start = 1790000000 * 10 ** 9 + uuid.uuid4().int % 10 ** 6 * 10 ** 9  # a time of this test's own
    for box, track in TRACKS.items():
        folder = tmp_path / box
        folder.mkdir()
        write_split_set(folder, name, [{"track": track, "marks": ["crossing"], "bytes": MiB},
                                       {"track": [(47.0, 10.0)], "marks": ["elsewhere"]}], start_ns=start)
        result = kx(tmp_path, ["upload", "--store", seaweed.url, "--box-id", box, str(folder)], seaweed.environ(box))
        assert result.returncode == 0 and "2 sent" in result.stdout, result.stderr
    when = ["--from", _utc(start), "--to", _utc(start + 10 ** 9)]
    result = kx(tmp_path, ["fleet", "find", "--store", seaweed.url, "--near", "%f,%f" % SQUARE, "--radius", "50",
                     "--json"] + when, seaweed.environ("operator"))
    assert result.returncode == 0, result.stderr
    found = [e for e in json.loads(result.stdout) if e["recording"] == name]
    assert [(e["box"], e["file"]) for e in found] == [("box-a", name + "_000.mcap"), ("box-b", name + "_000.mcap")]
    assert all(e["marks"][0][1] == "crossing" for e in found)
    out = tmp_path / "fetched"
    whole = ["--from", _utc(start), "--to", _utc(start + 200 * 10 ** 9)]
    result = kx(tmp_path, ["fleet", "get", "--store", seaweed.url, "--box", "box-b", "-o", str(out)] + whole,
                seaweed.environ("box-b"))
    assert result.returncode == 0, result.stderr
    fetched = out / "box-b" / name
    info = json.loads(kx(tmp_path, ["info", "--json", str(fetched)]).stdout)
    assert info["complete"] and [m["text"] for m in info["marks"]] == ["crossing", "elsewhere"]
    assert info["track"]["fixes"] == 4
    result = kx(tmp_path, ["export", str(fetched), "--frames", str(tmp_path / "frames"), "--track",
                     str(tmp_path / "track.gpx")])
    assert result.returncode == 0, result.stderr


def _utc(ns):
    import time

    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ns // 10 ** 9))


# -- the ring --

def ring_file(name, opened_s, closed_s, home):
    f = ring.RingFile(name, 0, int(opened_s * 1e9), (0, 0))
    f.closed_ns, f.home = int(closed_s * 1e9), home
    return f


@pytest.mark.parametrize("files, expected", [
    ([("a", 0, 100, False), ("b", 100, 200, True)], "b"),  # an uploaded file goes before an older one not home
    ([("a", 0, 100, True), ("b", 100, 200, True)], "a"),
    ([("a", 0, 100, None), ("b", 100, 200, None)], "a"),  # no uploads: the oldest, as ever
])
def test_the_ring_removes_a_file_already_home_first(files, expected):
    found = ring.ring_next([ring_file(*f) for f in files], [], 0, 10 ** 12)
    assert found.path == expected


@pytest.fixture
def camera(system, cameras):  # noqa: F811
    system.add_camera("50-0536", model="1800 U-240c", width=320, height=240, fps=30)
    cam = cameras("50-0536")
    assert wait_until(lambda: cam.getFlagAndFrame()[1] is not None)
    return cam


def test_a_full_disk_with_marked_files_not_home_names_the_file_lost(tmp_path, camera, monkeypatch, box_store):
    """Every file marked, the store out of reach, and the disk full: the
    recording goes on, and /log names the marked file lost before upload."""
    capacity = 1200 * 1000
    real_writev = os.writev

    def used():
        return sum(os.path.getsize(os.path.join(str(tmp_path), n)) for n in os.listdir(str(tmp_path)))

    def writev(fd, views):
        if used() + sum(len(v) for v in views) > capacity:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_writev(fd, views)

    monkeypatch.setattr(mcap_writer.os, "writev", writev)
    box_store()
    unreachable = Uploader(Store("http://127.0.0.1:9/fleet", retries=1), "box-a", tmp_path)
    rec = Recorder(str(tmp_path / "full.mcap"), max_fps=10, split_bytes=150000, keep_bytes=10 ** 12,
                   keep_around=10 ** 6, upload=Beside(unreachable, retry_seconds=0.5))
    rec.add_camera(camera)
    rec.start()
    try:
        rec.mark("all of it")
        assert wait_until(lambda: len(rec.removed_files) >= 2 or not rec.running, 120)
    finally:
        status = rec.stop()
    assert status["error"] is None and status["finished"], status
    logged = " ".join(text for text in _log_lines(tmp_path))
    assert "full_000.mcap (" in logged and "lost before it was uploaded" in logged


def _log_lines(folder):
    from libs.kx_record.reading import Recording
    from libs.kx_record.schemas import LOG_TOPIC
    from libs.kx_record import messages

    rec = Recording([str(folder)])
    return [messages.decode(t.schema, t.encoding, data).get("message", "")
            for t, _, data in rec.messages([LOG_TOPIC])]


@pytest.fixture
def rx(receivers):  # noqa: F811
    from simulated_devices.gnss_drive import Drive
    from simulated_devices.ubx_receiver import SimulatedReceiver

    drive = [s.values() for s in Drive().solutions()]
    with SimulatedReceiver(baudrate=115200) as wire:
        receiver = receivers("NAV-PVT", wire.port)
        wire.stream(rate_hz=10, values=lambda i: drive[i % len(drive)])
        yield receiver


def test_the_recorder_sends_its_marked_closed_files_home_while_it_records(tmp_path, camera, rx, box_store):
    store = box_store("box-b")
    name = new_name()
    upload = Beside(Uploader(store, "box-b", tmp_path), marked_only=True)
    rec = Recorder(str(tmp_path / (name + ".mcap")), max_fps=10, split_seconds=0.7, keep_around=0.0,
                   upload=upload)
    rec.add_camera(camera)
    rec.add_receiver(rx)
    rec.start()
    try:
        assert wait_until(lambda: len(rec.files) >= 3, 60)
        rec.mark("here")
        marked_file = rec.files[-1].path
        # home while the recording goes on
        assert wait_until(lambda: upload.is_home(marked_file) or not rec.running, 120)
        assert rec.running
    finally:
        rec.stop()
    assert upload.error is None
    keys = store.list("boxes/box-b/%s" % name)
    home = sorted(k.rsplit("/", 1)[1] for k in keys if k.endswith(".mcap"))
    assert os.path.basename(marked_file) in home
    assert len(home) < len(rec.files)  # unmarked files stay on the box
    for file_name in home:
        key = "boxes/box-b/%s/%s" % (name, file_name)
        # the closed file, whole: never a copy taken while it was open
        assert object_sha(store, key) == sha256_of(str(tmp_path / file_name))
        entry = catalogue.check_entry(store.get_bytes(key + catalogue.SUFFIX, catalogue.MAX_ENTRY_BYTES),
                                      key + catalogue.SUFFIX)
        assert entry["marks"] and entry["marks"][0][1] == "here"
