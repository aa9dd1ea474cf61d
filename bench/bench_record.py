"""Field recorder: CPU per recorded frame, what recording costs the host, MB per minute, RSS over a long run.

A Basler camera on the pylon stand-in (simulated_devices.basler_pylon)
delivers 1920x1200 BGR frames at 30 frames/s through kx_camera_basler; the
frames are textured pictures (blurred noise over gradients, a few of them in
turn), which JPEG compresses about as it does a street scene, unlike the
stand-in's own smooth ramps.

- Fixed cost: the process's CPU per second while the recorder runs with the
  camera and records nothing (max_fps so low that no frame is due), less the
  camera alone: the poller's checks, the writer's flushes and syncs.
- CPU per recorded frame: the process's CPU time (all threads) while it
  records N frames, less the same time with the camera running and no
  recorder, divided by the frames recorded and set against cv2.imencode of
  the same frames at the same quality, measured just before; also without
  the fixed cost, and the recorder's own two threads alone. Paired rounds,
  medians with their spread [min-max]; at max_fps 30 (each frame of the
  camera), at the default 5, and with the frame chunks compressed.
- host: frames per second the host's main thread sees through
  getFlagAndFrame, and its pure-Python work rate, with and without a
  recording of the camera at the defaults; paired rounds of --host-seconds
  each, median ratio and spread (the spread is the machine's noise).
- Disk: bytes per recorded frame against the JPEG alone and against the
  same JPEG as the JSON/base64 message recordings had before protobuf;
  MB per minute at the defaults (max_fps 5, quality 85), camera only.
- RSS: sampled every few seconds over --soak-minutes of recording.

    .venv/bin/python bench/bench_record.py [--rounds 7] [--soak-minutes 10]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from simulated_devices import basler_pylon  # noqa: E402

SERIAL = "40012345"
WIDTH, HEIGHT = 1920, 1200
out = sys.stdout


class Quiet(object):
    """The module's printed lines go to /dev/null while measuring."""

    def __enter__(self):
        self.null = open(os.devnull, "w")
        self.saved, sys.stdout = sys.stdout, self.null

    def __exit__(self, *exc):
        sys.stdout = self.saved
        self.null.close()


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def textured_frames(count=4, seed=7):
    rng = np.random.RandomState(seed)
    rows = np.linspace(0, 255, HEIGHT, dtype=np.float32)[:, None]
    cols = np.linspace(0, 255, WIDTH, dtype=np.float32)[None, :]
    frames = []
    for i in range(count):
        noise = rng.rand(HEIGHT // 8, WIDTH // 8, 3).astype(np.float32) * 255
        texture = cv2.resize(noise, (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC)
        texture = cv2.GaussianBlur(texture, (0, 0), 1.5)
        base = np.dstack([(rows * 0.5 + cols * 0.3 + 40 * c + 30 * i) % 256 for c in range(3)])
        frame = np.clip(0.55 * texture + 0.45 * base, 0, 255).astype(np.uint8)
        frame.flags.writeable = False
        frames.append(frame)
    return frames


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2.0


def spread(values, digits=2):
    """median [min-max]"""
    return "%.*f [%.*f-%.*f]" % (digits, median(values), digits, min(values), digits, max(values))


def start_camera(kx):
    with Quiet():
        cam = kx.kx_camera(SERIAL)
    deadline = time.monotonic() + 30
    while cam.getFlagAndFrame()[1] is None and time.monotonic() < deadline:
        time.sleep(0.01)
    return cam


def stop_camera(cam):
    with Quiet():
        cam.stop()
        cam.t1.join(timeout=15)
        cam.cam.Close()


def imencode_cpu(frames, count, quality):
    params = [int(cv2.IMWRITE_JPEG_QUALITY), quality]
    sizes = []
    begin = time.process_time()
    for i in range(count):
        ok, jpeg = cv2.imencode(".jpg", frames[i % len(frames)], params)
        sizes.append(len(jpeg))
    return (time.process_time() - begin) / count, sum(sizes) / len(sizes)


def jpeg_sizes(frames, quality):
    params = [int(cv2.IMWRITE_JPEG_QUALITY), quality]
    return [len(cv2.imencode(".jpg", frame, params)[1]) for frame in frames]


def json_sizes(frames, quality):
    """The message a frame was before protobuf: JSON with the JPEG in base64,
    and its MCAP message record head."""
    import base64
    params = [int(cv2.IMWRITE_JPEG_QUALITY), quality]
    sizes = []
    for frame in frames:
        jpeg = cv2.imencode(".jpg", frame, params)[1]
        head = '{"timestamp":{"sec":1700000000,"nsec":123456789},"frame_id":"/camera/basler/%s","format":"jpeg",' \
               '"data":"' % SERIAL
        sizes.append(31 + len(head) + len(base64.b64encode(jpeg.tobytes())) + 2)
    return sizes


def idle_cpu(seconds):
    """CPU of the process over `seconds` with the camera running and nothing else."""
    begin_cpu, begin = time.process_time(), time.monotonic()
    time.sleep(seconds)
    return (time.process_time() - begin_cpu) / (time.monotonic() - begin)


def thread_cpu(thread):
    """CPU seconds of one running thread so far, to the nanosecond."""
    return time.clock_gettime(time.pthread_getcpuclockid(thread.ident))


def fixed_cpu(Recorder, cam, directory, seconds):
    """Process CPU per second with a recorder that records nothing, and the camera alone, paired."""
    path = os.path.join(directory, "fixed.mcap")
    if os.path.exists(path):
        os.remove(path)
    rec = Recorder(path, max_fps=0.001)  # the first frame, then none due
    rec.add_camera(cam, "basler", SERIAL)
    rec.start()
    while rec.cameras[0].frames < 1:
        time.sleep(0.01)
    recording = idle_cpu(seconds)
    rec.stop()
    return recording, idle_cpu(seconds)


def _wait_for_frames(rec, count):
    """Until the writer has written `count` frames; read just after it has."""
    while rec.cameras[0].frames < count - 2:
        time.sleep(0.05)
    while rec.cameras[0].frames < count:
        time.sleep(0.002)


def recorder_cpu(Recorder, cam, directory, count, quality, max_fps, **options):
    """Process CPU and elapsed time while `count` frames are recorded, once
    the recording runs (a file's start and end are measured apart), the
    recorder's own threads' CPU in the same window, and the CPU of the
    file's start and finish."""
    path = os.path.join(directory, "cpu.mcap")
    if os.path.exists(path):
        os.remove(path)
    rec = Recorder(path, max_fps=max_fps, quality=quality, queue_frames=64, **options)
    rec.add_camera(cam, "basler", SERIAL)
    opening = time.process_time()
    rec.start()
    opening = time.process_time() - opening
    _wait_for_frames(rec, 2)
    threads = [rec._writer_thread, rec._poller]
    begin_cpu, begin, begin_frames = time.process_time(), time.monotonic(), rec.cameras[0].frames
    begin_own = sum(thread_cpu(t) for t in threads)
    _wait_for_frames(rec, begin_frames + count)
    own = sum(thread_cpu(t) for t in threads) - begin_own
    cpu, elapsed, written = time.process_time() - begin_cpu, time.monotonic() - begin, rec.cameras[0].frames
    closing = time.process_time()
    rec.stop()
    closing = time.process_time() - closing
    return cpu, elapsed, written - begin_frames, own / (written - begin_frames), opening + closing


def host_rates(cam, seconds):
    """Frames per second seen through getFlagAndFrame, and pure-Python work per second, on the main thread."""
    seen, last, work = 0, None, 0
    end = time.monotonic() + seconds
    begin = time.monotonic()
    while time.monotonic() < end:
        frame = cam.getFlagAndFrame()[1]
        if frame is not last:
            last = frame
            seen += 1
        for _ in range(200):
            work += 1
    elapsed = time.monotonic() - begin
    return seen / elapsed, work / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--frames", type=int, default=90, help="frames recorded per CPU round at max_fps 30")
    parser.add_argument("--quality", type=int, default=85)
    parser.add_argument("--host-seconds", type=float, default=15.0)
    parser.add_argument("--fixed-seconds", type=float, default=10.0, help="window of the fixed cost")
    parser.add_argument("--rate-seconds", type=float, default=30.0, help="recording for the MB/min figure")
    parser.add_argument("--soak-minutes", type=float, default=0.0)
    parser.add_argument("--sample-seconds", type=float, default=5.0)
    args = parser.parse_args()

    root_path = tempfile.mkdtemp(prefix="bench-record-")
    os.environ["ROOT_PATH"] = root_path
    try:
        with Quiet():
            import libs.kx_camera_basler as kx
        from libs.kx_record import Recorder

        frames = textured_frames()
        world = basler_pylon.World(timeout_scale=1.0)
        world.add_camera(SERIAL, "BaslerUsb", fps=30, width=WIDTH, height=HEIGHT,
                         frame_source=lambda i: frames[i % len(frames)])
        kx.pylon = world.activate()
        cam = start_camera(kx)
        null = open(os.devnull, "w")
        sys.stdout = null  # the grab thread's once-a-second report
        try:
            run(args, Recorder, cam, frames, root_path)
        finally:
            stop_camera(cam)
            sys.stdout = out
            null.close()
    finally:
        shutil.rmtree(root_path, ignore_errors=True)


def run(args, Recorder, cam, frames, directory):
    out.write("recorder CPU: process CPU less the camera's alone; machine load %.1f\n" % os.getloadavg()[0])
    out.write("frames %dx%d, quality %d, camera at 30 frames/s on the pylon stand-in, %s\n" % (
        WIDTH, HEIGHT, args.quality, "CPython %d.%d" % sys.version_info[:2]))

    # 0. The fixed cost per second, paired with the camera alone.
    fixed = []
    for _ in range(args.rounds):
        recording, alone = fixed_cpu(Recorder, cam, directory, args.fixed_seconds)
        fixed.append((recording - alone) * 1000)
    fixed_ms = median(fixed)
    out.write("fixed cost (poller, idle writer, flushes and syncs; nothing recorded): %s ms CPU per second\n"
              % spread(fixed))

    # 1. CPU per recorded frame against cv2.imencode alone, paired round by round.
    setups = [("max_fps 30, frames stored as they are (the default)", 30, {}, 1.05),
              ("max_fps 5 (the default)", 5, {}, 1.10),
              ("max_fps 30, frame chunks zstd-compressed", 30, {"image_compression": "zstd"}, None)]
    for label, max_fps, options, goal in setups:
        ratios, per_frame, encode_only, sizes, thread_ratios, thread_ms, variable = [], [], [], [], [], [], []
        ends = []
        count = args.frames if max_fps >= 30 else max(10, args.frames // 3)  # 3 s at 30, 6 s at 5
        for _ in range(args.rounds):
            encode, size = imencode_cpu(frames, count, args.quality)
            before = idle_cpu(min(count / float(max_fps), 5.0))
            cpu, elapsed, recorded, threads, end_cpu = recorder_cpu(Recorder, cam, directory, count, args.quality,
                                                                    max_fps, **options)
            idle = (before + idle_cpu(min(elapsed, 5.0))) / 2.0
            ends.append(end_cpu * 1000)
            own = (cpu - idle * elapsed) / recorded
            ratios.append(own / encode)
            variable.append((own - fixed_ms / 1000.0 * elapsed / recorded) / encode)
            per_frame.append(own * 1000)
            encode_only.append(encode * 1000)
            sizes.append(size / 1024.0)
            thread_ratios.append(threads / encode)
            thread_ms.append(threads * 1000)
        out.write("%s:\n  process CPU less the camera alone: %s ms per frame; cv2.imencode alone %s ms; "
                  "ratio %s%s; JPEG %.0f KiB\n" % (
                      label, spread(per_frame), spread(encode_only), spread(ratios),
                      " (goal <= %.2f)" % goal if goal else "", median(sizes)))
        out.write("  without the fixed cost: ratio %s; the recorder's two threads alone: %s ms, ratio %s; "
                  "start, and stop with what is still queued: %s ms CPU\n" % (
                      spread(variable), spread(thread_ms), spread(thread_ratios), spread(ends, 1)))

    # 2. What the host sees, with and without a recording at the defaults.
    fps_ratio, work_ratio, fps_with, fps_without = [], [], [], []
    for i in range(args.rounds):
        results = {}
        for recording in ((False, True) if i % 2 == 0 else (True, False)):
            rec = None
            if recording:
                path = os.path.join(directory, "host.mcap")
                if os.path.exists(path):
                    os.remove(path)
                rec = Recorder(path)
                rec.add_camera(cam, "basler", SERIAL)
                rec.start()
            results[recording] = host_rates(cam, args.host_seconds)
            if rec is not None:
                rec.stop()
        fps_with.append(results[True][0])
        fps_without.append(results[False][0])
        fps_ratio.append(results[True][0] / results[False][0])
        work_ratio.append(results[True][1] / results[False][1])
    out.write("host, %d rounds of %.0f s: frames seen %.1f/s recording, %.1f/s not, ratio %s; "
              "pure-Python work ratio %s\n" % (
                  args.rounds, args.host_seconds, median(fps_with), median(fps_without), spread(fps_ratio, 3),
                  spread(work_ratio, 3)))

    # 3. MB per minute at the defaults; 4. RSS over a long recording.
    minutes = max(args.soak_minutes, args.rate_seconds / 60.0)
    path = os.path.join(directory, "soak.mcap")
    rec = Recorder(path)
    rec.add_camera(cam, "basler", SERIAL)
    rss = [rss_kib()]
    begin = time.monotonic()
    rec.start()
    while time.monotonic() - begin < minutes * 60:
        time.sleep(args.sample_seconds)
        rss.append(rss_kib())
    rec.stop()
    elapsed = time.monotonic() - begin
    size = os.path.getsize(path)
    recorded = rec.cameras[0].frames
    jpeg = median(jpeg_sizes(frames, args.quality))
    as_json = median(json_sizes(frames, args.quality))
    out.write("defaults (max_fps 5, quality 85): %.1f MB/min, %d frames in %.0f s, %d dropped; %.0f KiB per frame "
              "in the file, the JPEG alone %.0f KiB, the same JPEG as a JSON/base64 message %.0f KiB: %.1f %% less "
              "disk per frame than JSON\n" % (
                  size / 1e6 / (elapsed / 60.0), recorded, elapsed, rec.cameras[0].drops, size / 1024.0 / recorded,
                  jpeg / 1024.0, as_json / 1024.0, 100.0 * (1 - size / float(recorded) / as_json)))
    third = max(1, len(rss) // 3)
    out.write("RSS over %.1f min: before %.0f MiB, peak %.0f MiB, first third's peak %.0f MiB, "
              "last third's peak %.0f MiB\n" % (elapsed / 60.0, rss[0] / 1024.0, max(rss) / 1024.0,
                                                max(rss[:third]) / 1024.0, max(rss[-third:]) / 1024.0))


if __name__ == "__main__":
    main()
