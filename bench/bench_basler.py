"""Basler grab thread: what it costs the host, per-frame rate, construct/stop cycles, optional soak.

Every comparison is made of paired runs, one of each kind per round in
rotating order, and reported as the median over the rounds, with each
round's ratio taken within the round and the spread (min-max) of those
ratios beside it.

Three rigs:
- the SDK's own camera emulation (pypylon with PYLON_CAMEMU, serial
  0815-0000): real pylon calls, test images of 1024x1040 at the frame rate
  the camera is set to (--emulation-fps, which both loops write);
- the pylon stand-in (simulated_devices.basler_pylon) with ready 1920x1200
  BGR frames handed over as fast as the loop takes them, whose methods are
  Python functions as pypylon's are;
- cameras whose per-frame operations are C callables, which leaves each
  loop's own work.

The plain-Python loop sets its camera up as the module does: the same ten
feature writes with the module's values, each in its own guard, and the
same grab strategy; on the emulation that includes the frame rate.

- host work: the rate of pure-Python work on the host's main thread while a
  camera grabs, with kx_camera's grab thread and with the plain-Python loop
  on a thread making the same calls (retrieve, check, convert, GetArray,
  publish the attributes, the once-a-second report with one mean and one
  text for log and print), against the same work with no camera at all;
  beside it, the frames each loop handled meanwhile: a loop that handles
  fewer frames leaves the host more time;
- grab rate: frames per second each of the two loops publishes while the
  host's main thread sleeps;
- cycles: construct a camera, wait for its first frame, stop it, join its
  thread; threads, open file descriptors, gc-tracked objects and RSS before
  and after, and objects left alive;
- soak (--soak-minutes N): one camera at --soak-fps frames per second, each
  frame a fresh array as the SDK hands over, a host polling getFlagAndFrame;
  RSS sampled every --sample-seconds.

Frames handled are counted at the conversion: by the stand-in itself, by
the C-level camera, and on the emulation by a counting wrapper around each
loop's converter (one Python call per frame, the same for both loops).

The module's printed lines go to /dev/null while measuring; its log lines go
to a temporary ROOT_PATH that is removed afterwards.

    .venv/bin/python bench/bench_basler.py [--emulation-fps 100] [--soak-minutes N]
"""
import argparse
import ctypes
import gc
import os
import shutil
import sys
import tempfile
import threading
import time
import warnings
import weakref

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

from simulated_devices import basler_pylon, c_level_pylon  # noqa: E402

SERIAL = "40012345"
EMULATED_SERIAL = "0815-0000"
# The SDK reads this when its transport-layer factory first starts.
os.environ.setdefault("PYLON_CAMEMU", "1")
# pypylon 26 prefers `.Value = ` to assigning a feature; the module, and so the loop, assign.
warnings.filterwarnings("ignore", "Setting a feature value by direct assignment", DeprecationWarning)
out = sys.stdout  # the table; the module's prints go to /dev/null


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def os_threads():
    return len(os.listdir("/proc/self/task"))


class quiet_stdout(object):
    """The module prints once a second and on every construction; keep that off the terminal."""

    def __enter__(self):
        self.null = open(os.devnull, "w")
        sys.stdout = self.null

    def __exit__(self, *exc):
        sys.stdout = out
        self.null.close()


# The Python loop the module's grab thread replaces, making the same calls
# through the same module-level names (looked up per call, as in a module).
pylon = None
l = None


class PythonGrabLoop(object):
    def __init__(self, cam):
        self.cam = cam
        self.converter = pylon.ImageFormatConverter()
        self.converter.OutputPixelFormat = pylon.PixelType_BGR8packed
        self.converter.OutputBitAlignment = pylon.OutputBitAlignment_MsbAligned
        self.lastTime = time.time()
        self.isActive = False
        self.isInitializing = True
        self.stopCam = False
        self.frame = None
        self.t1 = threading.Thread(target=self.read, daemon=False)
        self.t1.start()

    def read(self):
        try:
            while self.cam.IsGrabbing():
                if self.stopCam:
                    break
                grabResult = self.cam.RetrieveResult(5000, pylon.TimeoutHandling_ThrowException)
                if not grabResult.GrabSucceeded():
                    continue
                image = self.converter.Convert(grabResult)
                image = image.GetArray()
                self.frame = image
                self.isInitializing = False
                self.isActive = True
                if time.time() > self.lastTime + 1:
                    text = "Grabbed frame shape : " + str(self.frame.shape) + ", mean of image: " + \
                        str(np.average(self.frame))
                    l.info(text)
                    print(text)
                    self.lastTime = time.time()
        except Exception as e:
            if "TimeoutException" in str(e):
                l.info("Sync Camera thread. The program will restart now. Code:637b21")
            else:
                l.info("Sync Camera thread. The program will restart now." + str(e))
            self.isActive = False
        try:
            self.cam.StopGrabbing()
        except Exception:
            print("StopGrabbing did not work.")
        self.isActive = False

    def stop(self):
        self.stopCam = True
        self.isActive = False


def set_up_as_the_module_does(cam, fps=25, exposureMin=27, exposureMax=35000, lighttarget=0.35):
    """The module's feature writes, with its default values, each in its own guard."""
    for name, value in (("AcquisitionMode", "Continuous"), ("AcquisitionFrameRate", fps),
                        ("ExposureAuto", "Continuous"), ("GainAuto", "Off"),
                        ("AutoFunctionProfile", "MinimizeExposureTime"), ("MaxNumBuffer", 2),
                        ("ExposureMode", "Timed"), ("AutoExposureTimeLowerLimit", exposureMin),
                        ("AutoExposureTimeUpperLimit", exposureMax), ("AutoTargetBrightness", lighttarget)):
        try:
            if name == "MaxNumBuffer":
                cam.MaxNumBuffer = value
            else:
                getattr(cam, name).SetValue(value)
            l.info(name + " was set.")
        except Exception:
            l.info(name + " was not set.")


def python_loop_on(serial, fps=25):
    factory = pylon.TlFactory.GetInstance()
    info = [i for i in factory.EnumerateDevices() if i.GetSerialNumber() == serial][0]
    cam = pylon.InstantCamera(factory.CreateFirstDevice(info))
    cam.Open()
    set_up_as_the_module_does(cam, fps)
    try:
        cam.StartGrabbing(pylon.GrabStrategy_LatestImageOnly)
    except Exception:
        l.info("GrabStrategy was not set.")
    return PythonGrabLoop(cam)


class CountingConverter(object):
    """Forwards to a loop's converter and counts the frames it converts."""

    def __init__(self, inner):
        self.inner = inner
        self.converted = 0

    def Convert(self, grab_result):
        self.converted += 1
        return self.inner.Convert(grab_result)


def counted(camera):
    camera.converter = CountingConverter(camera.converter)  # both loops look it up per frame
    return camera


def wait_for_frame(camera, limit=10.0):
    deadline = time.monotonic() + limit
    while camera.frame is None:
        if time.monotonic() > deadline or not camera.t1.is_alive():
            raise RuntimeError("no frame from %r" % (camera,))
        time.sleep(0.001)


def host_work_rate(seconds):
    """Pure-Python work the calling thread gets done per second (additions of a small loop)."""
    deadline = time.perf_counter() + seconds
    began, done, total = time.perf_counter(), 0, 0
    while time.perf_counter() < deadline:
        for i in range(1000):
            total += i & 7
        done += 1000
    return done / (time.perf_counter() - began)


def measured_while_grabbing(start, count, seconds, host_works):
    """(host work rate or None, frames/s handled, frames handled) over `seconds` while a
    camera that `start` makes grabs; with `start` None, the host's rate with no camera at all."""
    if start is None:
        return host_work_rate(seconds), 0.0, 0
    camera = start()
    try:
        wait_for_frame(camera)
        time.sleep(0.2)
        frames, began = count(camera), time.perf_counter()
        if host_works:
            work = host_work_rate(seconds)
        else:
            work = None
            time.sleep(seconds)  # the grab thread has the interpreter to itself meanwhile
        frames, ended = count(camera) - frames, time.perf_counter()
        return work, frames / (ended - began), frames
    finally:
        camera.stop()
        camera.t1.join()


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2.0


def measure_rigs(kx, world, sdk_pylon, seconds, rounds, emulation_fps):
    """Per rig and measurement, the runs of each loop: {(rig, what, loop): [(work, frames/s, frames), ...]},
    where round r of every loop belongs to the same pair."""
    global pylon
    sim = world.add_camera(SERIAL, "BaslerUsb")
    stand_in, c_level = world.activate(), c_level_pylon.make_pylon()
    rigs = []
    if sdk_pylon is not None:
        rigs.append(("emulation", sdk_pylon, EMULATED_SERIAL, emulation_fps,
                     lambda camera: camera.converter.converted))
    rigs += [("stand-in", stand_in, SERIAL, 25, lambda camera: sim.converted),
             ("c-level", c_level, SERIAL, 25, lambda camera: camera.cam.handed_over())]
    runs = {}
    with quiet_stdout():
        for rig, sdk, serial, fps, count in rigs:
            pylon = kx.pylon = sdk
            wrap = counted if rig == "emulation" else (lambda camera: camera)
            starts = {"none": None,
                      "module": lambda: wrap(kx.kx_camera(serial, fps=fps, lastImage=True)),
                      "python": lambda: wrap(python_loop_on(serial, fps))}
            for what, loops in (("host", ["none", "module", "python"]), ("rate", ["module", "python"])):
                for r in range(rounds):
                    # Each round in another order, so drift and warm-up hit every loop alike.
                    order = loops[r % len(loops):] + loops[:r % len(loops)]
                    for loop in order:
                        runs.setdefault((rig, what, loop), []).append(
                            measured_while_grabbing(starts[loop], count, seconds, what == "host"))
    pylon = kx.pylon = stand_in
    world.cameras.remove(sim)
    return runs


def spread(values):
    return "%.2f-%.2f" % (min(values), max(values))


RIG_TITLES = (("emulation", "the SDK's camera emulation (pypylon, 1024x1040 test images at the set rate)"),
              ("stand-in", "stand-in (SDK calls are Python methods, like pypylon's; 1920x1200)"),
              ("c-level", "C-level hand-over (each loop's own work only; 1920x1200)"))


def report_rigs(runs, seconds, rounds, emulation_fps):
    rigs = [(rig, title) for rig, title in RIG_TITLES if (rig, "host", "none") in runs]
    out.write("host's pure-Python work on its main thread while one camera grabs\n"
              "(median of %d paired rounds of %.1f s; ratio to the same round's run with no camera, its\n"
              "min-max spread; frames the loop handled meanwhile; emulated camera set to %g frames/s)\n" % (
                  rounds, seconds, emulation_fps))
    out.write("  %-36s %8s %7s %11s %8s %9s   %s\n" % (
        "", "Mops/s", "ratio", "min-max", "frames", "frames/s", "ratios of the rounds"))
    for rig, title in rigs:
        out.write("  %s\n" % title)
        alone = [run[0] for run in runs[(rig, "host", "none")]]
        for loop, label in (("none", "no camera"), ("module", "kx_camera grab thread"),
                            ("python", "plain-Python loop")):
            host = runs[(rig, "host", loop)]
            works = [run[0] for run in host]
            ratios = [work / base for work, base in zip(works, alone)]
            out.write("    %-34s %8.1f %7.2f %11s %8s %9s   [%s]\n" % (
                label, median(works) / 1e6, median(ratios), "-" if loop == "none" else spread(ratios),
                "-" if loop == "none" else "%d" % median([run[2] for run in host]),
                "-" if loop == "none" else "%.0f" % median([run[1] for run in host]),
                " ".join("%.2f" % ratio for ratio in ratios)))

    out.write("\ngrab loop on a thread, host's main thread asleep\n"
              "(frames/s: median of %d paired rounds of %.1f s; all rounds in brackets)\n" % (rounds, seconds))
    out.write("  %-44s %10s %8s\n" % ("", "frames/s", "us/frame"))
    for rig, title in rigs:
        out.write("  %s\n" % title)
        rates = {}
        for loop, label in (("module", "kx_camera grab thread"), ("python", "plain-Python loop")):
            rates[loop] = [run[1] for run in runs[(rig, "rate", loop)]]
            best = median(rates[loop])
            out.write("    %-42s %10.0f %8.2f   [%s]\n" % (
                label, best, 1e6 / best, " ".join("%.0f" % rate for rate in rates[loop])))
        ratios = [m / p for m, p in zip(rates["module"], rates["python"])]
        out.write("    %-42s %10.2fx  min-max %s  [%s]\n" % (
            "module / Python, median of the pairs", median(ratios), spread(ratios),
            " ".join("%.2f" % ratio for ratio in ratios)))


def fresh_frames(width, height):
    """Each frame a new array, as the SDK's GetArray gives: a frame kept alive by mistake shows in RSS."""
    ready = basler_pylon.ready_frames(width, height)

    def source(index):
        return ready[index % len(ready)].copy()
    return source


_libc = ctypes.CDLL(None)


def live_rss_kib():
    """RSS once the allocator has handed freed heap back: frames are 6.6 MiB each,
    and glibc keeps freed blocks of that size for reuse, which is no leak."""
    gc.collect()
    _libc.malloc_trim(0)
    return rss_kib()


def measure_cycles(kx, world, cycles):
    sim = world.add_camera(SERIAL, "BaslerUsb", frame_source=fresh_frames(1920, 1200))
    alive = weakref.WeakSet()

    def cycle():
        camera = kx.kx_camera(SERIAL)
        alive.add(camera)
        wait_for_frame(camera)
        camera.stop()
        camera.t1.join()
        del sim.writes[:]  # the stand-in's own record of feature writes is not the module's memory

    def state():
        time.sleep(0.1)  # a joined thread's OS task may take a moment to go
        return dict(threads=threading.active_count(), os_threads=os_threads(), fds=open_fds(),
                    rss=rss_kib(), live_rss=live_rss_kib(), objects=len(gc.get_objects()))

    with quiet_stdout():
        for _ in range(5):  # first-use allocations (logger, numpy, frame pool) are not growth
            cycle()
        before = state()
        checkpoints = []
        started = time.perf_counter()
        for done in range(1, cycles + 1):
            cycle()
            if done % max(1, cycles // 4) == 0:
                checkpoints.append((done, live_rss_kib()))
        elapsed = time.perf_counter() - started
        cameras_left = (len(alive), world.live_cameras())
        after = state()
    world.cameras.remove(sim)
    return before, after, elapsed, checkpoints, cameras_left


def soak(kx, world, minutes, fps, sample_seconds):
    sim = world.add_camera(SERIAL, "BaslerUsb", fps=fps, frame_source=fresh_frames(1920, 1200))
    samples = []
    polled = 0
    with quiet_stdout():
        camera = kx.kx_camera(SERIAL, fps=fps)
        began = time.monotonic()
        end = began + minutes * 60.0
        next_sample = began
        while time.monotonic() < end and camera.t1.is_alive():
            flag, frame = camera.getFlagAndFrame()  # a host polling at about 25 per second
            polled += 1
            if time.monotonic() >= next_sample:
                raw = rss_kib()
                samples.append((time.monotonic() - began, raw, live_rss_kib(), sim.converted))
                next_sample += sample_seconds
            time.sleep(0.04)
        alive, active = camera.t1.is_alive(), camera.isActive
        raw = rss_kib()
        samples.append((time.monotonic() - began, raw, live_rss_kib(), sim.converted))
        camera.stop()
        camera.t1.join()
    world.cameras.remove(sim)
    return samples, alive, active, polled


def slope_per_minute(samples, column):
    """Least-squares slope of samples[column] over time, per minute."""
    if len(samples) < 2:
        return 0.0
    times = np.array([s[0] for s in samples]) / 60.0
    values = np.array([s[column] for s in samples], dtype=float)
    return float(np.polyfit(times, values, 1)[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one measurement")
    parser.add_argument("--rounds", type=int, default=5, help="paired rounds per comparison")
    parser.add_argument("--emulation-fps", type=float, default=100.0,
                        help="frame rate both loops set on the emulated camera")
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--soak-minutes", type=float, default=0.0)
    parser.add_argument("--soak-fps", type=float, default=100.0)
    parser.add_argument("--sample-seconds", type=float, default=10.0)
    options = parser.parse_args()

    global pylon, l
    root = tempfile.mkdtemp(prefix="kx-bench-basler-")
    os.environ["ROOT_PATH"] = root  # the module's log file lands here
    try:
        import libs.kx_camera_basler as kx
        sdk_pylon = kx.pylon  # pypylon's, with its camera emulation
        if not any(info.GetSerialNumber() == EMULATED_SERIAL
                   for info in sdk_pylon.TlFactory.GetInstance().EnumerateDevices()):
            out.write("(the SDK's camera emulation lists no %s: its rig is left out)\n" % EMULATED_SERIAL)
            sdk_pylon = None
        world = basler_pylon.World()
        pylon = kx.pylon = world.activate()
        l = kx.l

        report_rigs(measure_rigs(kx, world, sdk_pylon, options.seconds, options.rounds, options.emulation_fps),
                    options.seconds, options.rounds, options.emulation_fps)

        before, after, elapsed, checkpoints, cameras_left = measure_cycles(kx, world, options.cycles)
        out.write("\n%d construct/stop cycles, each up to the first frame (%.1f ms each)\n" % (
            options.cycles, 1000.0 * elapsed / options.cycles))
        out.write("  %-32s %12s %12s %10s\n" % ("", "before", "after", "growth"))
        for key, label in (("threads", "Python threads"), ("os_threads", "OS threads"),
                           ("fds", "open file descriptors"), ("objects", "gc-tracked objects"),
                           ("rss", "RSS KiB"), ("live_rss", "RSS KiB after malloc_trim")):
            out.write("  %-32s %12d %12d %+10d\n" % (label, before[key], after[key], after[key] - before[key]))
        out.write("  RSS KiB after malloc_trim along the way: %s\n" % ", ".join(
            "%d cycles %d" % point for point in checkpoints))
        if len(checkpoints) > 1:
            (first_done, first_rss), (last_done, last_rss) = checkpoints[0], checkpoints[-1]
            out.write("  growth per cycle from cycle %d on: %.2f KiB (a frame is %d KiB; freed frames the\n"
                      "  allocator keeps for reuse show as a step at the start, a leak as a slope)\n" % (
                          first_done, float(last_rss - first_rss) / (last_done - first_done), 1920 * 1200 * 3 // 1024))
        out.write("  left alive right after the last cycle: %d kx_camera, %d InstantCamera objects\n" % cameras_left)

        if options.soak_minutes > 0:
            samples, alive, active, polled = soak(kx, world, options.soak_minutes, options.soak_fps,
                                                  options.sample_seconds)
            seconds, frames = samples[-1][0], samples[-1][3]
            out.write("\nsoak: %.1f min at %.0f frames/s, fresh frame arrays, RSS every %.0f s\n" % (
                seconds / 60.0, options.soak_fps, options.sample_seconds))
            out.write("  frames %d (%.1f/s), host polls %d, thread alive to the end: %s, isActive: %s\n" % (
                frames, frames / seconds, polled, alive, active))
            # The first minute warms up (first frames, allocator); growth after it is what a leak looks like.
            warm = [s for s in samples if s[0] >= 60.0] or samples
            for column, label in ((1, "RSS KiB"), (2, "RSS KiB after malloc_trim")):
                values = [s[column] for s in samples]
                out.write("  %-26s first %d, last %d, max %d, min %d; after the first minute: "
                          "first %d, last %d, slope %+.1f KiB/min\n" % (
                              label, values[0], values[-1], max(values), min(values),
                              warm[0][column], warm[-1][column], slope_per_minute(warm, column)))
        out.flush()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
