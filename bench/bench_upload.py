"""Recordings home, against a real SeaweedFS on this machine:

- a 1 GiB recording file sent by kx's uploader (SHA-256 first, then a
  resumable multipart upload part by part) against the S3 library's own
  upload_file of the same file (its managed, threaded transfer), runs
  alternating, as a ratio of medians with their spread;
- a link cut at half the file: the parts sent again after the resume;
- kx fleet find over a catalogue of --entries files (cold, and again).

    .venv/bin/python bench/bench_upload.py [--size-mib 1024] [--runs 3] [--entries 10000]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from libs.kx_fleet import catalogue  # noqa: E402
from libs.kx_fleet.store import Store, StoreError  # noqa: E402
from libs.kx_fleet.upload import JOURNAL, Uploader  # noqa: E402
from simulated_devices.box_recording import write_split_set  # noqa: E402
from simulated_devices.seaweed_store import SeaweedStore  # noqa: E402
from tests.fleet_helpers import CuttingProxy  # noqa: E402


def spread(values):
    return "median %.2f s (min %.2f, max %.2f, n=%d)" % (statistics.median(values), min(values), max(values),
                                                         len(values))


def use(seaweed, name):
    for variable in ("AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL"):
        os.environ.pop(variable, None)
    os.environ.update(seaweed.environ(name))


def upload_ratio(seaweed, work, size_mib, runs, part_mib=8):
    folder = os.path.join(work, "rec")
    os.makedirs(folder)
    path, = write_split_set(folder, "big", [{"track": [(48.1, 11.5)], "marks": ["m"], "bytes": size_mib << 20}])
    size = os.path.getsize(path)
    use(seaweed, "box-a")
    store = Store(seaweed.url)
    ours, theirs = [], []
    for run in range(runs):
        for journal in (os.path.join(folder, JOURNAL),):
            if os.path.exists(journal):
                os.remove(journal)
        key = "boxes/box-a/big/big_000.mcap"
        store.delete(key)
        t = time.monotonic()
        outcome = Uploader(store, "box-a", folder, part_bytes=part_mib << 20).send(path)
        ours.append(time.monotonic() - t)
        assert outcome == "sent", outcome
        t = time.monotonic()
        store.client.upload_file(path, store.bucket, "boxes/box-a/library/big_%d.mcap" % run)
        theirs.append(time.monotonic() - t)
        store.delete("boxes/box-a/library/big_%d.mcap" % run)
        print("  run %d: kx upload %.2f s, upload_file %.2f s" % (run + 1, ours[-1], theirs[-1]), flush=True)
    ratio = statistics.median(ours) / statistics.median(theirs)
    print("upload of %.0f MiB: kx %s; the library's upload_file %s; ratio %.2fx (goal <= 1.1x)" % (
        size / 2 ** 20, spread(ours), spread(theirs), ratio))
    return path, folder, ratio


def resume_after_drop(seaweed, path, folder):
    """The link cut at half the file; the parts sent again after it."""
    size = os.path.getsize(path)
    use(seaweed, "box-a")
    store = Store(seaweed.url)
    store.delete("boxes/box-a/big/big_000.mcap")
    if os.path.exists(os.path.join(folder, JOURNAL)):
        os.remove(os.path.join(folder, JOURNAL))
    proxy = CuttingProxy(seaweed.s3_port, after=size // 2, cuts=1, requests=True)
    cut = Uploader(Store(seaweed.url.replace(":%d/" % seaweed.s3_port, ":%d/" % proxy.port), retries=0),
                   "box-a", folder)
    try:
        cut.send(path)
        raise SystemExit("bench: the link was not cut")
    except StoreError:
        pass
    finally:
        proxy.close()
    state = json.load(open(os.path.join(folder, JOURNAL)))["uploads"]["big_000.mcap"]
    done = len(state["parts"])
    attempted = cut.parts_sent + 1  # the one in flight when the link dropped
    again = Uploader(store, "box-a", folder)
    again.send(path)
    parts = (size + state["part_bytes"] - 1) // state["part_bytes"]
    resent = again.parts_sent - (parts - attempted)
    print("resume after a drop at 50%%: %d parts of %d home before the drop, %d sent after it; parts sent "
          "again: %d (goal <= 1)" % (done, parts, again.parts_sent, resent))
    return resent


def find_speed(seaweed, entries):
    use(seaweed, "operator")
    store = Store(seaweed.url)
    base = json.loads(json.dumps({"box": "", "recording": "", "file": "", "sha256": "0" * 64, "bytes": 1,
                                  "start_ns": 0, "end_ns": 60 * 10 ** 9,
                                  "track": {"fixes": 600, "box": None}, "marks": [],
                                  "channels": [["/gnss/fix", 600]]}))

    # 32 boxes, 5-minute files in daily recordings of up to 100 files.
    recordings = {}
    for i in range(entries):
        box, recording = "box-%02d" % (i % 32), "day%02d" % (i // (32 * 100))
        name = "%s_%03d.mcap" % (recording, (i // 32) % 100)
        lat, lon = 48.0 + (i % 100) * 0.01, 11.0 + (i // 100) * 0.01
        entry = dict(base, box=box, recording=recording, file=name, start_ns=i * 300 * 10 ** 9,
                     end_ns=(i + 1) * 300 * 10 ** 9, marks=[[i * 300 * 10 ** 9, "m"]] if i % 7 == 0 else [],
                     track={"fixes": 3000, "box": {"south": lat, "north": lat + 0.005, "west": lon,
                                                   "east": lon + 0.005}})
        recordings.setdefault((box, recording), []).append(entry)

    def put(item):
        (box, recording), files = item
        store.put_bytes(catalogue.index_key(box, recording), json.dumps(
            {"box": box, "recording": recording, "files": files}).encode())

    t = time.monotonic()
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(put, recordings.items()))
    print("  (%d catalogue entries in %d recordings' indexes, written in %.1f s)" % (
        entries, len(recordings), time.monotonic() - t), flush=True)
    times = []
    for _ in range(5):
        t = time.monotonic()
        found = catalogue.find(store, near=(48.5, 11.5), radius_m=2000)
        times.append(time.monotonic() - t)
    print("kx fleet find over %d entries: %s, %d found (goal < 1 s)" % (entries, spread(times), len(found)))
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--part-mib", type=int, default=8, help="kx's part size")
    parser.add_argument("--only", choices=["upload", "find"], default=None)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kx-bench-upload-")
    boxes = ["box-a"] + ["box-%02d" % i for i in range(32)]
    seaweed = SeaweedStore(os.path.join(work, "seaweed"), boxes=boxes).start()
    try:
        if args.only != "find":
            path, folder, _ = upload_ratio(seaweed, work, args.size_mib, args.runs, args.part_mib)
            resume_after_drop(seaweed, path, folder)
        if args.only != "upload":
            find_speed(seaweed, args.entries)
    finally:
        seaweed.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
