"""Allied Vision frame handler: cost per frame, and the rate it sustains.

- handler cost: the module's Handler on 1920x1200 BGR frames (status, copy,
  same-image check, frame info, publish, and the once-a-second report: the
  mean of the frame and a log line, made on one frame in --fps), against one
  memcpy of the frame into a ready buffer and against the straightforward
  numpy way (copy, element-wise compare, `all`, and the same report's
  `np.average` once in --fps frames) in Python. The frames come from
  --buffers buffers in turn, as the camera API fills its ring of frame
  buffers (10 by default, as the module asks for), so no variant works on
  frames that stay in the caches. Four cases: consecutive frames that
  differ in their first byte, in a byte in the middle, only in their last
  byte (the compare runs to the end and a new frame is published: the worst
  case), and identical frames. Each round times every variant over the same
  --fps frames (one second of them, in this thread's CPU time); the figures
  are medians over the rounds of the per-round ratio to memcpy, with the
  lowest and highest of those ratios, and the minor page faults per frame of
  the module;
- sustained rate: frames per second that a kx_camera streaming from the
  simulated Vimba API (simulated_devices.allied_vimba, no pacing) publishes,
  against the simulation with a handler that only gives the frames back, and
  the process's RSS growth over the run.

The module's printed lines go to /dev/null while measuring; its log lines go
to a temporary ROOT_PATH that is removed afterwards.

With --fresh-mappings the run is made again under an allocator that maps
every large array afresh (glibc's MALLOC_MMAP_THRESHOLD_ fixed at 128 KiB,
so freed frames go back to the system): what a new array per frame would
cost in page faults, which the module avoids by writing a replaced frame
again once nobody holds it.

    .venv/bin/python bench/bench_alliedvision.py [--rounds N] [--fps N] [--buffers N] [--seconds S]
                                                 [--handler-only] [--fresh-mappings]
"""
import argparse
import ctypes
import os
import resource
import shutil
import statistics
import sys
import tempfile
import threading
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

from simulated_devices import allied_vimba  # noqa: E402

WIDTH, HEIGHT = 1920, 1200
SERIAL = "40012345"
out = sys.stdout


class quiet_stdout(object):
    def __enter__(self):
        self.null = open(os.devnull, "w")
        sys.stdout = self.null

    def __exit__(self, *exc):
        sys.stdout = out
        self.null.close()


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ReadyFrame(object):
    """A complete frame whose image is a view on a buffer, as the API hands it over."""

    def __init__(self, picture):
        self.buffer = bytearray(picture.tobytes())
        self.view = np.ndarray(picture.shape, np.uint8, buffer=self.buffer)

    def get_status(self):
        return allied_vimba.FrameStatus.Complete

    def as_opencv_image(self):
        return self.view


class QueueOnly(object):
    def queue_frame(self, frame):
        pass


class NumpyHandler(object):
    """The handler the module replaces, written the straightforward numpy way, with its copy
    and its once-a-second report (`report_due` set by the caller)."""

    def __init__(self):
        self.flag = False
        self.frame = None
        self.counter = 0
        self.last_frame = []
        self.report_due = False
        self.means = []

    def __call__(self, cam, img):
        try:
            if img.get_status() == allied_vimba.FrameStatus.Complete:
                self.flag = True
                frame = img.as_opencv_image().copy()
                self.frame = frame
                if len(self.last_frame) == 0:
                    self.last_frame = frame
                elif self.last_frame.shape == frame.shape and (frame == self.last_frame).all():
                    self.counter += 1
                else:
                    self.last_frame = frame
                    self.counter = 0
                if self.report_due:
                    self.means.append(np.average(frame))
        finally:
            cam.queue_frame(img)


def pictures():
    """The first picture, and one that differs from it at each place."""
    rng = np.random.RandomState(3)
    first = rng.randint(0, 256, (HEIGHT, WIDTH, 3)).astype(np.uint8)
    differing = {}
    for case, index in (("differ early", 0), ("differ middle", first.size // 2), ("differ end only", first.size - 1)):
        other = first.copy()
        other.reshape(-1)[index] ^= 0xFF
        differing[case] = other
    return first, differing


def time_frames(call, frames):
    """CPU time of this thread per frame (the handler's copy runs on it too):
    other processes on a shared machine do not count, time in the kernel
    (page faults) does."""
    start = time.thread_time()
    for index, frame in enumerate(frames):
        call(index, frame)
    return (time.thread_time() - start) / len(frames)


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def ring(first, other, buffers):
    """`buffers` frame buffers, as the API fills them in turn: consecutive ones hold
    `first` and `other` by turns."""
    return [ReadyFrame(first if i % 2 == 0 else other) for i in range(buffers)]


def measure_handler(av, rounds, fps, buffers):
    first, differing = pictures()
    cam = QueueOnly()
    cases = list(differing.items()) + [("identical", first)]
    target = np.empty_like(first)
    size = first.nbytes

    def memcpy(index, frame):
        ctypes.memmove(target.ctypes.data, frame.view.ctypes.data, size)

    def module_call(handler):
        def call(index, frame):
            handler.counter = 0  # keeps the same-image watchdog quiet
            # The report once a second: on the first frame of each second's worth.
            handler.lastTime = 0.0 if index == 0 else 1e18
            handler(cam, frame)
        return call

    def numpy_call(handler):
        def call(index, frame):
            handler.report_due = index == 0
            handler(cam, frame)
        return call

    results = {}
    for kind, other in cases:
        frames = ring(first, other, buffers)  # made per case: ten frames of 6.9 MB each
        module = av.Handler()
        numpy_way = NumpyHandler()
        sequence = [frames[i % buffers] for i in range(fps)]
        variants = [("memcpy", memcpy), ("module", module_call(module)), ("numpy", numpy_call(numpy_way))]
        for _, call in variants:  # first touch of every buffer
            time_frames(call, sequence)
        seconds = {name: [] for name, _ in variants}
        faults = []
        for round_ in range(rounds):
            order = variants if round_ % 2 == 0 else variants[::-1]
            for name, call in order:
                before = minor_faults()
                seconds[name].append(time_frames(call, sequence))
                if name == "module":
                    faults.append((minor_faults() - before) / len(sequence))
        seconds["faults"] = faults
        results[kind] = seconds
        # The module saw what the frames were: each one equal to the last, or not.
        assert module.counter == (1 if kind == "identical" else 0)
        # Both made their report, once a round.
        assert numpy_way.means and "frameAndInfo" in vars(module)
        del frames, sequence
    return results


def report_handler(results, fps, buffers):
    some = next(iter(results.values()))
    out.write("handler cost per 1920x1200x3 frame, %d buffers in turn, the report once in %d frames\n"
              "(median of %d paired rounds of %d frames; ratio: median [min-max])\n" % (
                  buffers, fps, len(some["memcpy"]), fps))
    out.write("%-16s %9s %9s %9s %22s %22s %8s\n" % ("frames", "memcpy", "module", "numpy", "module/memcpy",
                                                    "numpy/memcpy", "faults"))
    for kind, seconds in results.items():
        memcpy = seconds["memcpy"]
        module_ratios = [m / c for m, c in zip(seconds["module"], memcpy)]
        numpy_ratios = [n / c for n, c in zip(seconds["numpy"], memcpy)]
        out.write("%-16s %7.2fms %7.2fms %7.2fms %8.2fx [%.2f-%.2f] %8.2fx [%.2f-%.2f] %8.0f\n" % (
            kind, statistics.median(memcpy) * 1e3, statistics.median(seconds["module"]) * 1e3,
            statistics.median(seconds["numpy"]) * 1e3, statistics.median(module_ratios), min(module_ratios),
            max(module_ratios), statistics.median(numpy_ratios), min(numpy_ratios), max(numpy_ratios),
            statistics.median(seconds["faults"])))
    out.flush()


def measure_rate(av, seconds, mode):
    system = allied_vimba.reset()
    device = system.add_camera(SERIAL, width=WIDTH, height=HEIGHT, fps=None)
    device.mode = mode
    start_rss = rss_kib()
    with quiet_stdout():
        cam = av.kx_camera(SERIAL)
    try:
        while cam.handler.deliveries == 0:
            time.sleep(0.01)
        first, t0 = cam.handler.deliveries, time.perf_counter()
        time.sleep(seconds)
        count, elapsed = cam.handler.deliveries - first, time.perf_counter() - t0
    finally:
        with quiet_stdout():
            cam.stop()
            cam.t1.join()
    return count / elapsed, device.dropped, rss_kib() - start_rss


def measure_simulation_alone(seconds):
    system = allied_vimba.reset()
    device = system.add_camera(SERIAL, width=WIDTH, height=HEIGHT, fps=None)
    device.pixel_format = allied_vimba.PixelFormat.Bgr8
    with allied_vimba.Vimba.get_instance() as vimba:
        with vimba.get_camera_by_id(SERIAL) as camera:
            camera.start_streaming(lambda cam, frame: cam.queue_frame(frame), buffer_count=10)
            time.sleep(0.2)
            first, t0 = device.delivered, time.perf_counter()
            time.sleep(seconds)
            count, elapsed = device.delivered - first, time.perf_counter() - t0
    return count / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--fps", type=int, default=30,
                        help="frames per second: one round, with one once-a-second report")
    parser.add_argument("--buffers", type=int, default=10, help="frame buffers the API fills in turn (at least 10)")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each rate measurement")
    parser.add_argument("--handler-only", action="store_true", help="the handler cost table only")
    parser.add_argument("--fresh-mappings", action="store_true",
                        help="run under an allocator that maps every large array afresh")
    args = parser.parse_args()
    if args.buffers < 10 or args.fps < 1:
        parser.error("--buffers must be at least 10 and --fps at least 1")
    if args.fresh_mappings and os.environ.get("MALLOC_MMAP_THRESHOLD_") != "131072":
        sys.stdout.flush()
        os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072"))
    if args.fresh_mappings:
        out.write("allocator: every array over 128 KiB mapped afresh (MALLOC_MMAP_THRESHOLD_=131072)\n")

    root = tempfile.mkdtemp(prefix="kx-bench-")
    os.environ["ROOT_PATH"] = root
    try:
        allied_vimba.install()
        import libs.kx_camera_alliedvision as av
        av.time = types.SimpleNamespace(time=time.time, monotonic=time.monotonic,
                                        sleep=lambda s: time.sleep(min(s, 0.05)))

        report_handler(measure_handler(av, args.rounds, args.fps, args.buffers), args.fps, args.buffers)
        if args.handler_only:
            return

        out.write("\nsustained rate on the simulated API, 1920x1200x3, no pacing (%.0f s each)\n" % args.seconds)
        alone = measure_simulation_alone(args.seconds)
        out.write("%-38s %8.1f frames/s\n" % ("simulation, handler only queues", alone))
        # Identical frames end streaming after 101 of them (the same-image
        # watchdog); their cost is in the table above.
        rate, dropped, grown = measure_rate(av, args.seconds, "new")
        out.write("%-38s %8.1f frames/s  (%d dropped, RSS %+d KiB)\n" % (
            "kx_camera, frames that differ", rate, dropped, grown))
        out.write("threads left: %d\n" % (threading.active_count() - 1))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
