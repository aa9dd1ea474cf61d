"""Status server: what an open page costs the host, frame-to-page latency, CPU per scrape.

The host is a child process: an Allied Vision camera on the simulated Vimba
API (1280x960 at 30 frames/s), a simulated receiver at 10 solutions a second
read by kx_gps, and the status server. Its main thread does pure-Python work
when told. Headless Debian chromium (through playwright) opens the page in
this process. The host runs on one core and the browser on the other, as a
browser on another machine would not share the box's cores.

- host work rate: the host's pure-Python iterations with the page open
  (default refresh) and with it closed (about:blank), a second and per CPU
  second of the whole host process, and the main thread's share of the
  host's CPU (on the host's one core, the rate left to the application:
  steady when other programs load the machine, which moves the first two);
  paired rounds in alternating order, median of the ratios.
- latency: from the simulated camera's delivery of a frame (the time is
  stamped per frame number) to the page showing its picture (the image's
  load, on the browser's clock, which is this machine's).
- host CPU: % of a core with the page open and closed, the host idle.
- CPU per scrape: the host's CPU over N sequential /metrics scrapes, less
  the same time idle, divided by N.
- the server's own share: the idle host's CPU with the server, then
  without it (stopped).

    .venv/bin/python bench/bench_status.py [--rounds 20] [--seconds 1]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

SERIAL = "50-0536"


# -- the host (child process) --

def host_main(args):
    from simulated_devices import allied_vimba
    from simulated_devices.gnss_drive import Drive
    from simulated_devices.ubx_receiver import SimulatedReceiver

    try:
        import libs.pyubx2  # noqa: F401
    except ImportError:
        from simulated_devices import ubx_standin
        sys.modules["libs.pyubx2"] = ubx_standin
    allied_vimba.install()
    device = allied_vimba.system().add_camera(SERIAL, width=1280, height=960, fps=30)
    delivered = {}
    fill = device._fill

    def stamped_fill(frame, event):  # when each frame number was delivered
        delivered[device._next_id] = time.time()
        if len(delivered) > 1000:
            delivered.pop(min(delivered))
        return fill(frame, event)

    device._fill = stamped_fill
    null = open(os.devnull, "w")
    saved, sys.stdout = sys.stdout, null
    import libs.kx_camera_alliedvision as av
    import libs.kx_gps as kx_gps
    from libs.kx_status import StatusServer

    class StampedCamera(object):
        """The camera with getFrameAndInfo: the frame's number (the simulated
        camera stamps it into the first bytes) and its delivery time."""
        __module__ = av.__name__  # the server names it as the module's own

        def __init__(self, cam):
            self.cam = cam

        def getSerial(self):
            return self.cam.getSerial()

        def getVersion(self):
            return self.cam.getVersion()

        def getFlagAndFrame(self):
            return self.cam.getFlagAndFrame()

        def getFrameAndInfo(self):
            frame = self.cam.getFlagAndFrame()[1]
            if frame is None:
                return None, None
            number = int.from_bytes(frame.reshape(-1)[:8].tobytes(), "little")
            return frame, {"frame_id": number, "host_time": delivered.get(number)}

    drive = [s.values() for s in Drive().solutions()]
    with SimulatedReceiver(baudrate=115200) as wire:
        wire.stream(rate_hz=10, values=lambda i: drive[i % len(drive)])
        cam = av.kx_camera(SERIAL)
        rx = kx_gps.kx_gps("NAV-PVT", wire.port)
        server = StatusServer(cameras=[StampedCamera(cam)], receivers=[rx], port=0).start()
        sys.stdout = saved
        print("ready %d" % server.port, flush=True)
        try:
            for line in sys.stdin:
                words = line.split()
                if words[0] == "work":
                    print("rate %.1f %.1f %.6f" % work(float(words[1])), flush=True)
                elif words[0] == "cpu":
                    print("cpu %.6f" % time.process_time(), flush=True)
                elif words[0] == "unserve":
                    server.stop()
                    print("stopped 0", flush=True)
                else:
                    break
        finally:
            sys.stdout = null
            server.stop()
            cam.stop()
            rx.stop()
            cam.t1.join(30)
            rx.t1.join(30)
            wire.stop_streams()
            sys.stdout = saved


def work(seconds):
    """Pure-Python iterations on the main thread a second and per CPU second of the whole process, and
    the main thread's share of the process's CPU."""
    count = 0
    end = time.monotonic() + seconds
    begin, cpu, own = time.monotonic(), time.process_time(), time.thread_time()
    while time.monotonic() < end:
        for _ in range(500):
            count += 1
    process = time.process_time() - cpu
    return count / (time.monotonic() - begin), count / process, (time.thread_time() - own) / process


# -- the bench --

def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2.0


class Host(object):
    def __init__(self, cpu):
        self.process = subprocess.Popen([sys.executable, __file__, "--host"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, universal_newlines=True,
                                        env=dict(os.environ, ROOT_PATH=tempfile.mkdtemp(prefix="bench-status-")))
        if cpu is not None:
            os.sched_setaffinity(self.process.pid, {cpu})
        line = self.process.stdout.readline()
        if not line.startswith("ready "):
            raise SystemExit("the host did not start: %r" % line)
        self.url = "http://127.0.0.1:%d/" % int(line.split()[1])

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        values = [float(v) for v in self.process.stdout.readline().split()[1:]]
        return values[0] if len(values) == 1 else values

    def stop(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        self.process.wait(60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=1.0, help="work per round")
    parser.add_argument("--scrapes", type=int, default=300)
    parser.add_argument("--latency-seconds", type=float, default=20.0)
    parser.add_argument("--no-pin", dest="pin", action="store_false",
                        help="let the host and the browser share all cores")
    args = parser.parse_args()
    if args.host:
        return host_main(args)

    from playwright.sync_api import sync_playwright

    chromium = shutil.which("chromium")
    if chromium is None:
        raise SystemExit("no chromium here (make test-services installs Debian's)")
    cores = sorted(os.sched_getaffinity(0))
    host_cpu, own_cpus = (cores[0], set(cores[1:])) if len(cores) > 1 and args.pin else (None, set(cores))
    os.sched_setaffinity(0, own_cpus)  # the browser, started from here, inherits it
    host = Host(host_cpu)
    out = sys.stdout
    out.write("status server bench: host on core %s, browser on %s; machine load %.1f; CPython %d.%d\n" % (
        host_cpu, sorted(own_cpus), os.getloadavg()[0], sys.version_info[0], sys.version_info[1]))
    try:
        with sync_playwright() as playwright:
            browser = playwright.chromium.launch(executable_path=chromium, args=["--no-sandbox", "--disable-gpu"])
            page = browser.new_page(viewport={"width": 1100, "height": 760})

            def open_page():
                page.goto(host.url)
                page.wait_for_selector("#img-0[src^='blob:']", timeout=60000)

            def close_page():
                page.goto("about:blank")

            # 1. Work rate, page open against closed.
            ratios, cpu_ratios, share_ratios = [], [], []
            for index in range(args.rounds):
                rates = {}
                for state in (("open", "closed") if index % 2 == 0 else ("closed", "open")):
                    (open_page if state == "open" else close_page)()
                    time.sleep(1.0)
                    rates[state] = host.ask("work %g" % args.seconds)
                ratios.append(rates["open"][0] / rates["closed"][0])
                cpu_ratios.append(rates["open"][1] / rates["closed"][1])
                share_ratios.append(rates["open"][2] / rates["closed"][2])
            out.write("host pure-Python work rate, page open / closed, per second: median %.3f [%.3f-%.3f]; "
                      "per CPU second of the host process (what one core would give): median %.3f [%.3f-%.3f]; "
                      "%d paired rounds of %g s\n" % (median(ratios), min(ratios), max(ratios), median(cpu_ratios),
                                                     min(cpu_ratios), max(cpu_ratios), len(ratios), args.seconds))
            out.write("the main thread's share of the host's CPU, page open / closed: median %.3f [%.3f-%.3f] "
                      "(on one core: the work rate left to the application, whatever else runs on the machine)\n"
                      % (median(share_ratios), min(share_ratios), max(share_ratios)))

            # 2. Host CPU, idle, page open and closed.
            shares = {}
            for state in ("closed", "open", "closed2", "open2"):
                (open_page if state.startswith("open") else close_page)()
                time.sleep(1.0)
                begin, cpu = time.monotonic(), host.ask("cpu")
                time.sleep(5.0)
                shares[state] = 100 * (host.ask("cpu") - cpu) / (time.monotonic() - begin)
            out.write("host CPU, idle: page closed %.1f %% / %.1f %% of a core, open %.1f %% / %.1f %%\n" % (
                shares["closed"], shares["closed2"], shares["open"], shares["open2"]))

            # 3. Frame publication to display.
            open_page()
            page.evaluate("window.kxLatencies.length = 0")
            time.sleep(args.latency_seconds)
            latencies = sorted(1000 * v for v in page.evaluate("window.kxLatencies"))
            out.write("frame delivered to picture shown: median %.0f ms [%.0f-%.0f], %d pictures in %g s "
                      "(page default refresh)\n" % (median(latencies), latencies[0], latencies[-1], len(latencies),
                                                   args.latency_seconds))
            close_page()
            browser.close()

        # 4. CPU per scrape.
        time.sleep(1.0)
        per_scrape = []
        size = 0
        for _ in range(3):
            begin, cpu = time.monotonic(), host.ask("cpu")
            for _ in range(args.scrapes):
                # As Prometheus asks: OpenMetrics (without the header, the classic text).
                ask = urllib.request.Request(host.url + "metrics",
                                             headers={"Accept": "application/openmetrics-text;version=1.0.0"})
                with urllib.request.urlopen(ask, timeout=30) as r:
                    size = len(r.read())
            busy = host.ask("cpu") - cpu
            elapsed = time.monotonic() - begin
            cpu = host.ask("cpu")
            time.sleep(elapsed)
            idle = host.ask("cpu") - cpu
            per_scrape.append(1000 * (busy - idle) / args.scrapes)
        out.write("CPU per /metrics scrape (%d bytes): median %.2f ms [%.2f-%.2f]; at one scrape every 5 s: "
                  "%.3f %% of a core\n" % (size, median(per_scrape), min(per_scrape), max(per_scrape),
                                          median(per_scrape) / 50.0))

        # 5. The server's own share of the idle host: with it, then without it.
        shares = []
        for state in ("with", "without"):
            if state == "without":
                host.ask("unserve")
            time.sleep(1.0)
            begin, cpu = time.monotonic(), host.ask("cpu")
            time.sleep(10.0)
            shares.append(100 * (host.ask("cpu") - cpu) / (time.monotonic() - begin))
        out.write("host CPU, idle, no page: with the status server %.2f %%, without it %.2f %% of a core\n" % (
            shares[0], shares[1]))
    finally:
        host.stop()


if __name__ == "__main__":
    sys.exit(main())
