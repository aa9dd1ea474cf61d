"""Replay and kx info against a recording's length.

- Replay memory: peak RSS of a process that replays a 1-minute and a
  60-minute recording into the Allied Vision module (the simulated Vimba
  API) and a reader of the receiver's terminal, at --speed, to the end.
  The recordings are written with the recorder's writer and messages: one
  camera at the default 5 frames/s, NAV-PVT and its fix at 10 Hz, a log line
  a second; the frames are small JPEGs (the frame count is the field's, not
  the bytes). Each process does nothing else; rounds alternate; the ratio
  60-minute / 1-minute of the medians, with their spread [min-max]. Goal:
  within 10 %. Start-up (opening the recording until the clock starts) is
  given for both.
- kx info of a real-rate day: 60 minutes in 6 split files, two 1920x1200
  cameras at the default 5 frames/s (446 KB frames, one a chunk, as holes in
  sparse files), NAV-PVT and its fix at 10 Hz and a log line a second, all
  real and as the recorder writes them, with each file's kx.info record;
  and the same day without the record (older recordings: every fix is
  decoded). `kx info FOLDER` as a command against a process that reads the
  same files' summaries with the mcap package's reader, alternating, 2 x
  --rounds + 1 runs: the ratio of each run to the reader's run before it,
  median [min-max]. Goal: at most 1.5 with the record. --kx-root names
  another checkout whose kx info is measured on the same files (a figure
  before a change).

    .venv/bin/python bench/bench_replay.py [--rounds 3] [--speed 100] [--keep DIR] [--only info]
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from libs.kx_record import mcap_writer  # noqa: E402
from simulated_devices.synthetic_recording import SyntheticRecording, gray_jpeg  # noqa: E402

T0 = 1765612800 * 10 ** 9
SERIAL = "50-0536"
out = sys.stdout


def write_drive(path, minutes, fps=5, fix_hz=10, size=(48, 64)):
    """A recording of `minutes`: frames at fps, NAV-PVT at fix_hz, a log line a second."""
    rec = SyntheticRecording(path, chunk_size=1024 * 1024)
    cam = rec.camera("alliedvision", SERIAL, size[0], size[1], 3)
    pictures = [gray_jpeg(size[0], size[1], level) for level in range(16, 240, 2)]
    step = 10 ** 9 // (fps * fix_hz)  # a common tick of both rates
    ticks = minutes * 60 * fps * fix_hz
    for tick in range(ticks):
        ns = T0 + tick * step
        if tick % fix_hz == 0:
            index = tick // fix_hz
            rec.frame(cam, ns, pictures[index % len(pictures)])
        if tick % fps == 0:
            index = tick // fps
            rec.nav_pvt(ns, iTOW=(index * 100) % 604800000, lat=487665000 + index % 1000, lon=88015000)
            if index % fix_hz == 0:
                rec.log(ns, "second %d" % (index // fix_hz))
    rec.close()
    return path


REPLAY_CHILD = r"""
import json, os, resource, sys, threading, time
sys.path.insert(0, %(root)r)
import serial
from simulated_devices.playback import Playback
began = time.monotonic()
playback = Playback(sys.argv[1], speed=float(sys.argv[2]), warn=lambda text: None)
wire = playback.receiver(baudrate=None)
playback.install_alliedvision()
import libs.kx_camera_alliedvision as alliedvision
read = [0]
stop = threading.Event()
def drain():
    with serial.Serial(wire.port, 115200, timeout=0.1) as link:
        while not stop.is_set():
            read[0] += len(link.read(65536))
reader = threading.Thread(target=drain, daemon=True)
reader.start()
playback.start()
ready = time.monotonic() - began
cam = alliedvision.kx_camera(%(serial)r)
playback.done.wait()
stop.set()
reader.join(10)
cam.stop()
cam.t1.join(15)
playback.stop()
print(json.dumps({"ready_seconds": ready, "frames": playback.cameras[0].delivered, "bytes_read": read[0],
                  "dropped_nav_pvt": playback.dropped_nav_pvt,
                  "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "rss_at_end_kib": int([line.split()[1] for line in open("/proc/self/status")
                                         if line.startswith("VmRSS:")][0])}))
"""


def replay_once(path, speed, workdir):
    child = os.path.join(workdir, "replay_child.py")
    with open(child, "w") as f:
        f.write(REPLAY_CHILD % {"root": ROOT, "serial": SERIAL})
    env = dict(os.environ, ROOT_PATH=workdir, PYTHONPATH=ROOT)
    result = subprocess.run([sys.executable, child, path, str(speed)], cwd=workdir, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=3600)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    if result.returncode != 0 or not lines:
        raise RuntimeError("replay failed: %s %s" % (result.stdout[-2000:], result.stderr[-2000:]))
    return json.loads(lines[-1])


def spread(values, scale=1.0, form="%.1f"):
    values = [v * scale for v in values]
    return (form + " [" + form + "-" + form + "]") % (statistics.median(values), min(values), max(values))


def bench_replay(args, workdir):
    recordings = {}
    for minutes in (1, 60):
        began = time.monotonic()
        recordings[minutes] = write_drive(os.path.join(workdir, "drive-%dmin.mcap" % minutes), minutes)
        out.write("wrote a %d-minute recording: %.1f MB in %.1f s\n" % (
            minutes, os.path.getsize(recordings[minutes]) / 1e6, time.monotonic() - began))
    runs = {1: [], 60: []}
    for round_ in range(args.rounds):
        for minutes in (1, 60):
            runs[minutes].append(replay_once(recordings[minutes], args.speed, workdir))
            out.write("  round %d, %2d min: %s\n" % (round_ + 1, minutes, json.dumps(runs[minutes][-1])))
            out.flush()
    peak = dict((m, [r["peak_rss_kib"] / 1024.0 for r in runs[m]]) for m in runs)
    ready = dict((m, [r["ready_seconds"] for r in runs[m]]) for m in runs)
    ratios = [a / b for a in peak[60] for b in peak[1]]
    out.write("replay at %gx into the Allied Vision module and a terminal reader:\n" % args.speed)
    for minutes in (1, 60):
        out.write("  %2d min (%5d frames): peak RSS %s MiB, RSS at the end %s MiB, start-up %s ms\n" % (
            minutes, minutes * 60 * 5, spread(peak[minutes]),
            spread([r.get("rss_at_end_kib", 0) / 1024.0 for r in runs[minutes]]),
            spread(ready[minutes], 1e3, "%.0f")))
    out.write("  peak RSS 60 min / 1 min: %.3f [%.3f-%.3f] (goal: within 1.10)\n" % (
        statistics.median(peak[60]) / statistics.median(peak[1]), min(ratios), max(ratios)))


def write_sparse_part(path, first_ns, seconds, cameras=2, frame_bytes=446 * 1024, fps=5, fix_hz=10, info=True):
    """A split file of `seconds` as the recorder writes it (protobuf, and
    its kx.info record unless info=False, as older recordings lack it):
    frame chunks whose frames are holes of the file, real fixes, NAV-PVT and
    log lines, each at its real rate."""
    rec = SyntheticRecording(path, chunk_size=1024 * 1024, encoding="protobuf", info=info)
    writer = rec.writer
    channels = [rec._channels[rec.camera("basler", "4001234%d" % c, 1200, 1920, 3)] for c in range(cameras)]
    sequence = 0
    for tick in range(int(seconds * fps * fix_hz)):
        ns = first_ns + tick * (10 ** 9 // (fps * fix_hz))
        if tick % fix_hz == 0:
            for channel in channels:
                # One frame, one chunk: its content is a hole of the file.
                head = mcap_writer._MESSAGE_HEAD.pack(mcap_writer.MESSAGE, 22 + frame_bytes, channel, sequence, ns,
                                                      ns)
                sequence += 1
                size = len(head) + frame_bytes
                chunk_head = struct.pack("<QQQI", ns, ns, size, 0) + struct.pack("<I", 0) + struct.pack("<Q", size)
                start = writer.offset
                os.write(rec._fd, struct.pack("<BQ", mcap_writer.CHUNK, len(chunk_head) + size) + chunk_head + head)
                os.lseek(rec._fd, frame_bytes, os.SEEK_CUR)
                writer.offset += 9 + len(chunk_head) + size
                length = writer.offset - start
                entries = struct.pack("<QQ", ns, 0)
                index_at = writer.offset
                os.write(rec._fd, struct.pack("<BQHI", mcap_writer.MESSAGE_INDEX, 6 + len(entries), channel,
                                              len(entries)) + entries)
                writer.offset += 9 + 6 + len(entries)
                offsets = struct.pack("<HQ", channel, index_at)
                writer.chunk_indexes.append(
                    struct.pack("<BQ", mcap_writer.CHUNK_INDEX, 32 + 4 + len(offsets) + 8 + 4 + 16) +
                    struct.pack("<QQQQI", ns, ns, start, length, len(offsets)) + offsets +
                    struct.pack("<QI", writer.offset - index_at, 0) + struct.pack("<QQ", size, size))
                writer.message_counts[channel] += 1
                writer.start_time = ns if writer.start_time is None else min(writer.start_time, ns)
                writer.end_time = ns if writer.end_time is None else max(writer.end_time, ns)
        if tick % fps == 0:
            index = tick // fps
            rec.nav_pvt(ns, iTOW=index * 100 % 604800000, lat=487665000 + index % 1000, lon=88015000,
                        hAcc=1500, vAcc=2500)
            if index % fix_hz == 0:
                rec.log(ns, "second %d" % (index // fix_hz))
    rec.close()


SUMMARY_CHILD = r"""
import os, sys
from mcap.reader import make_reader
folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), "rb") as f:
        summary = make_reader(f).get_summary()
    counts = summary.statistics.channel_message_counts
    print(name, summary.statistics.message_start_time, summary.statistics.message_end_time,
          " ".join("%s=%d" % (summary.channels[c].topic, n) for c, n in sorted(counts.items())))
"""


def bench_info(args, workdir):
    """kx info of a real-rate day against the mcap package's summary reader of the same files."""
    minutes, parts = args.info_minutes, args.info_files
    part_seconds = minutes * 60.0 / parts
    sets = {}
    for info in (True, False):
        folder = sets[info] = os.path.join(workdir, "day-with-record" if info else "day-older")
        began = time.monotonic()
        if os.path.isdir(folder):  # kept from a run before (--keep): the same files for another checkout
            parts = len(os.listdir(folder))
        else:
            os.mkdir(folder)
        for part in range(parts if not os.listdir(folder) else 0):
            write_sparse_part(os.path.join(folder, "day_%03d.mcap" % part), T0 + int(part * part_seconds * 1e9),
                              part_seconds, info=info)
        total = sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder))
        used = sum(os.stat(os.path.join(folder, name)).st_blocks * 512 for name in os.listdir(folder))
        out.write("wrote %s: %d files, %.2f GB (%.1f MB on disk), %.0f minutes, 2 cameras at 5 frames/s, "
                  "fixes at 10 Hz, in %.1f s\n" % (os.path.basename(folder), parts, total / 1e9, used / 1e6, minutes,
                                                 time.monotonic() - began))
    kx_root = os.path.abspath(args.kx_root or ROOT)
    env = dict(os.environ, PYTHONPATH=kx_root)
    child = os.path.join(workdir, "summary_child.py")
    with open(child, "w") as f:
        f.write(SUMMARY_CHILD)

    def timed(argv):
        began = time.monotonic()
        result = subprocess.run([sys.executable] + argv, cwd=workdir, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True)
        took = time.monotonic() - began
        if result.returncode != 0:
            raise RuntimeError(result.stdout + result.stderr)
        return took, result.stdout

    runs = dict((key, []) for key in ("summary", "info", "info-older"))
    for _ in range(args.rounds * 2 + 1):
        runs["summary"].append(timed([child, sets[True]])[0])
        runs["info"].append(timed(["-m", "libs", "info", sets[True]])[0])
        runs["info-older"].append(timed(["-m", "libs", "info", sets[False]])[0])
    document = json.loads(timed(["-m", "libs", "info", sets[True], "--json"])[1])
    fixes = [c["messages"] for c in document["channels"] if c["topic"] == "/gnss/fix"][0]
    out.write("kx info (of %s) of %d files, %d frames, %d fixes:\n" % (
        kx_root, parts, sum(c["messages"] for c in document["channels"] if c["topic"].startswith("/camera/")),
        fixes))
    out.write("  mcap summary reader: %s s\n" % spread(runs["summary"], 1, "%.3f"))
    for key, label in (("info", "files with their kx.info record"), ("info-older", "older files, fixes decoded")):
        ratios = [a / b for a, b in zip(runs[key], runs["summary"])]
        out.write("  kx info, %s: %s s; ratio to the summary reader %s (goal: at most 1.5 with the record)\n" % (
            label, spread(runs[key], 1, "%.3f"), spread(ratios, 1, "%.2f")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--speed", type=float, default=100.0)
    parser.add_argument("--only", choices=("replay", "info"), default=None)
    parser.add_argument("--keep", default=None, help="work in this folder and keep it")
    parser.add_argument("--info-minutes", type=float, default=60.0, help="length of kx info's recording")
    parser.add_argument("--info-files", type=int, default=6, help="files of kx info's recording")
    parser.add_argument("--kx-root", default=None,
                        help="the checkout whose kx info is measured (default: this one), for a figure before a change")
    args = parser.parse_args()
    workdir = args.keep or tempfile.mkdtemp(prefix="bench-replay-")
    os.makedirs(workdir, exist_ok=True)
    try:
        if args.only in (None, "info"):
            bench_info(args, workdir)
        if args.only in (None, "replay"):
            bench_replay(args, workdir)
    finally:
        if args.keep is None:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
