"""Soak: an application's hour with the simulated devices in one process.

Two cameras (a Basler camera on the pylon stand-in, an Allied Vision camera on
the simulated Vimba API), a receiver on a pseudo-terminal read by kx_gps on
the host's clock, the recorder into short split files under a disk budget
(a ring), and the status server with pages and scrapers that come and go.
The simulators' faults come on a schedule: the cameras' failed, incomplete,
undecodable and missing frames, and the receiver unplugged and plugged in
again (then the application restarts kx_gps, as it would).

Every --interval seconds it prints the process's resident memory, open file
descriptors, threads and pseudo-terminals; at the end, the slope of memory
after the warm-up (least squares over the samples) in MiB an hour, and the
range of the counts. Exit status 0 when the goal is met, else 1.

Goal: after the first 10 minutes memory grows by less than 5 MiB an hour,
and descriptors, threads and pseudo-terminals are flat (see `flat`).

    .venv/bin/python bench/soak.py [--minutes 60] [--warm-up 10] [--interval 60] [--json FILE]
"""
import argparse
import json
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

MIB = 1024.0 * 1024.0
GOAL_MIB_PER_HOUR = 5.0


# -- what the process holds --

def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def descriptors():
    """(open descriptors, of them pseudo-terminals)."""
    count = ptys = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(os.path.join("/proc/self/fd", name))
        except OSError:
            continue  # the listing's own descriptor, closed meanwhile
        count += 1
        if target.startswith("/dev/pts/") or target == "/dev/ptmx":
            ptys += 1
    return count, ptys


def sample(began):
    fds, ptys = descriptors()
    return dict(minute=(time.monotonic() - began) / 60.0, rss_mib=resident_mib(), fds=fds,
                threads=threading.active_count(), ptys=ptys)


def slope_per_hour(samples, key, after_minutes):
    """Least-squares slope of `key` over the samples after the warm-up, per hour."""
    points = [(s["minute"] / 60.0, s[key]) for s in samples if s["minute"] >= after_minutes]
    if len(points) < 2:
        return None
    mean_t = sum(t for t, _ in points) / len(points)
    mean_v = sum(v for _, v in points) / len(points)
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    if spread == 0:
        return None
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread


# -- the application --

class Application(object):
    def __init__(self, folder, args):
        from simulated_devices import allied_vimba, basler_pylon
        from simulated_devices.gnss_drive import HOST_CLOCK, Course
        from simulated_devices.ubx_receiver import SimulatedReceiver

        try:
            import libs.pyubx2  # noqa: F401
        except ImportError:  # no release for this Python: the checkout's UBX reader stands in
            from simulated_devices import ubx_standin
            sys.modules["libs.pyubx2"] = ubx_standin
        allied_vimba.install()  # before the module's `from vimba import *`
        import libs.kx_camera_alliedvision as av
        import libs.kx_camera_basler as basler
        import libs.kx_gps as kx_gps
        from libs.kx_record import Recorder
        from libs.kx_status import StatusServer

        width, height = args.size
        self.world = basler_pylon.World(timeout_scale=0.2)
        basler.pylon = self.world.activate()
        self.basler_sim = self.world.add_camera("40000001", device_class="BaslerUsb", width=width, height=height,
                                                fps=args.fps)
        self.av_device = allied_vimba.reset().add_camera("50-0536", width=width, height=height, fps=args.fps)
        self.cameras = [basler.kx_camera("40000001"), av.kx_camera("50-0536")]
        self.wire = SimulatedReceiver(baudrate=115200)
        course = Course(start=HOST_CLOCK)
        self.wire.stream_on_host_clock(10, lambda moment: course.solution(moment).values())
        self.rx = kx_gps.kx_gps("NAV-PVT", self.wire.port)
        self.recorder = Recorder(os.path.join(folder, "soak.mcap"), max_fps=args.record_fps,
                                 split_seconds=args.split_seconds, keep_bytes=int(args.keep_mb * 1e6),
                                 keep_around=5.0)
        for cam in self.cameras:
            self.recorder.add_camera(cam)
        self.recorder.add_receiver(self.rx)
        self.recorder.start()
        self.server = StatusServer(cameras=self.cameras, receivers=[self.rx], recorder=self.recorder,
                                   port=0, event_seconds=0.5).start()
        self.stopping = threading.Event()
        self.faults = dict(camera=0, unplugs=0, clients=0, client_errors=0, restart_failures=0)
        self._threads = [threading.Thread(target=self._clients, args=(seed,), name="soak-client-%d" % seed,
                                          daemon=True) for seed in range(2)]
        self._threads.append(threading.Thread(target=self._fault_schedule, args=(args.fault_seconds,),
                                              name="soak-faults", daemon=True))
        for thread in self._threads:
            thread.start()

    # Pages and scrapers: a page holds its event stream open for a while, a
    # scraper fetches /metrics, state and a picture, and both go again.
    def _clients(self, seed):
        rng = random.Random(seed)
        base = "http://127.0.0.1:%d" % self.server.port
        while not self.stopping.is_set():
            try:
                if rng.random() < 0.4:
                    self._page(base, rng.uniform(2.0, 15.0))
                else:
                    for path in ("/metrics", "/state.json", "/camera/%d.jpg" % rng.randrange(2), "/"):
                        with urllib.request.urlopen(base + path, timeout=10) as answer:
                            answer.read()
                self.faults["clients"] += 1
            except OSError:
                self.faults["client_errors"] += 1  # a picture not there yet, a busy server: the client goes again
            self.stopping.wait(rng.uniform(0.2, 3.0))

    def _page(self, base, seconds):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as page:
            page.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            until = time.monotonic() + seconds
            while time.monotonic() < until and not self.stopping.is_set():
                if not page.recv(65536):
                    break

    def _fault_schedule(self, every):
        rng = random.Random(7)
        turn = 0
        while not self.stopping.wait(every):
            turn += 1
            if turn % 3 == 0:
                self._unplug_receiver()
            else:
                self.basler_sim.script(*rng.sample(["timeout", "fail", "convert_error", "frame", "frame"], 4))
                self.av_device.play(*rng.sample(["incomplete", "bad", "same", "stall", "new"], 4), then="new")
                self.faults["camera"] += 1

    def _unplug_receiver(self):
        """The receiver unplugged for a few seconds; once it is back, the application restarts kx_gps."""
        self.wire.hang_up()
        self.faults["unplugs"] += 1
        deadline = time.monotonic() + 30
        while self.rx.t1.is_alive() and time.monotonic() < deadline and not self.stopping.is_set():
            time.sleep(0.1)
        if self.stopping.wait(3.0):
            return
        self.wire.plug_in()
        if not self.rx.t1.is_alive():
            self.rx.restart()
        if not self.rx.t1.is_alive():
            self.faults["restart_failures"] += 1

    def stop(self):
        self.stopping.set()
        for thread in self._threads:
            thread.join(30)
        self.server.stop()
        self.recorder.stop(30)
        for cam in self.cameras:
            cam.stop()
            cam.t1.join(30)
        self.rx.stop()
        self.rx.t1.join(30)
        self.wire.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=60.0, help="length of the run (default: 60)")
    parser.add_argument("--warm-up", type=float, default=10.0, help="minutes left out of the slopes (default: 10)")
    parser.add_argument("--interval", type=float, default=60.0, help="seconds between samples (default: 60)")
    parser.add_argument("--fps", type=float, default=15.0, help="each camera's frame rate (default: 15)")
    parser.add_argument("--size", default="320x240", help="the cameras' frame size (default: 320x240)")
    parser.add_argument("--record-fps", type=float, default=5.0, help="frames a second recorded of each camera")
    parser.add_argument("--split-seconds", type=float, default=20.0, help="length of each split file")
    parser.add_argument("--keep-mb", type=float, default=8.0, help="the ring's budget for its files, MB")
    parser.add_argument("--fault-seconds", type=float, default=20.0, help="seconds between scheduled faults")
    parser.add_argument("--json", help="write the samples and slopes to this file")
    args = parser.parse_args()
    args.size = tuple(int(v) for v in args.size.lower().split("x"))

    folder = tempfile.mkdtemp(prefix="kx-soak-")
    sys.stdout.flush()
    # The modules' own lines (start-up, recovery) go to a log beside the files, not between the figures.
    log_path = os.path.join(folder, "modules.log")
    report = os.fdopen(os.dup(1), "w", 1)
    log = open(log_path, "w")
    os.dup2(log.fileno(), 1)
    began = time.monotonic()
    samples = []
    app = Application(folder, args)
    try:
        report.write("%6s %9s %5s %7s %5s   (recording in %s, the modules' lines in %s)\n" % (
            "minute", "RSS MiB", "fds", "threads", "ptys", folder, log_path))
        ends = began + args.minutes * 60.0
        while True:
            now = sample(began)
            samples.append(now)
            report.write("%6.1f %9.1f %5d %7d %5d\n" % (now["minute"], now["rss_mib"], now["fds"], now["threads"],
                                                       now["ptys"]))
            if time.monotonic() >= ends:
                break
            time.sleep(max(0.0, min(args.interval, ends - time.monotonic())))
    finally:
        status = app.recorder.status()
        app.stop()
        os.dup2(report.fileno(), 1)
    slopes = dict((key, slope_per_hour(samples, key, args.warm_up)) for key in ("rss_mib", "fds", "threads", "ptys"))
    after = [s for s in samples if s["minute"] >= args.warm_up]
    spans = dict((key, (min(s[key] for s in after), max(s[key] for s in after)) if after else None)
                 for key in ("fds", "threads", "ptys"))
    print("after minute %g: RSS %s MiB/h (goal < %g), fds %s..%s, threads %s..%s, ptys %s..%s" % (
        args.warm_up, "%.2f" % slopes["rss_mib"] if slopes["rss_mib"] is not None else "n/a", GOAL_MIB_PER_HOUR,
        *(value for key in ("fds", "threads", "ptys") for value in (spans[key] or ("n/a", "n/a")))))
    print("faults: %(camera)d camera scripts, %(unplugs)d receiver unplugs (%(restart_failures)d restarts failed); "
          "%(clients)d client visits, %(client_errors)d refused" % app.faults)
    print("recorder: %d files written, %d removed by the ring, error %s" % (
        len(status["files"]), len(status["removed_files"]), app.recorder.error))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(dict(samples=samples, slopes_per_hour=slopes, faults=app.faults, args=vars(args)), out,
                      indent=1)
    shutil.rmtree(folder, ignore_errors=True)
    ok = slopes["rss_mib"] is not None and slopes["rss_mib"] < GOAL_MIB_PER_HOUR and all(
        flat(after, key) for key in ("fds", "threads", "ptys"))
    return 0 if ok else 1


def flat(samples, key):
    """Pages come and go and the receiver is unplugged now and then, so the
    counts move by a few: flat is when the last third's highest is no higher
    than the first third's (plus one), where a leak raises it every time."""
    third = len(samples) // 3
    if third < 1:
        return False
    return max(s[key] for s in samples[-third:]) <= max(s[key] for s in samples[:third]) + 1


if __name__ == "__main__":
    sys.exit(main())
