"""GNSS reader: position latency, reader-thread CPU use, getgps() cost.

Runs on the simulated receiver (simulated_devices.ubx_receiver): real
pyserial on a pseudo-terminal, the real UBX reader (libs.pyubx2), NAV-PVT
frames at 10 Hz.  Every figure is given for kx_gps and for the plain-Python
reader a user would write (PythonGps below: a thread blocking in `read`
with no pause, storing the same attributes, and the same getters),
measured in the same run, in alternating blocks.

- latency: from the time the last byte of a NAV-PVT frame is written to the
  terminal to the time the reader thread stores its longitude (the value
  getgps() returns from then on).  The store is timed where it happens, by
  a property on `lon` of a subclass (the same for both classes), so no
  polling interval of the host's adds to the figure.  NAV-PVT at 10 Hz,
  alone and under NMEA load (each epoch eight NMEA sentences, then the
  NAV-PVT, as a USB receiver sends them), at full pseudo-terminal speed, as
  a receiver on USB (/dev/ttyACM0) is not held to 9600 baud.  p50, p99 and
  max over --messages messages each, in blocks of --block messages with a
  fresh receiver each (kx_gps and Python alternating), and the spread of
  the blocks' p50 and p99 (min and max).  Frames whose position was not
  stored within 120 s of the block's end are counted as unpublished;
- CPU: the reader thread's own CPU time (/proc/self/task/<tid>/schedstat) over
  --cpu-seconds of wall time, at 10 Hz and with a silent receiver, the host
  idle; medians of --rounds paired rounds;
- loop cost: the reader loop's own CPU time per accepted message, with the
  port, the pause and the decoding taken out (a reader that hands over one
  decoded NAV-PVT at once, a pause that returns at once), medians of paired
  rounds: what the thread costs beyond pyserial and the UBX reader;
- numbered ring: with --previous-build DIR (a directory holding an earlier
  build's kx_gps*.so), the same loop cost of this build against that one,
  each in a fresh interpreter, in paired rounds: the reader's added work
  per message for keeping every accepted message (a clock reading more and
  a ring slot); and the cost of accepted_since() per record handed out;
- getgps(): time per call on an object at rest, medians of paired rounds.

The module's printed lines go to /dev/null; its log lines go to a temporary
ROOT_PATH that is removed afterwards.

    .venv/bin/python bench/bench_gps.py [--messages 2000] [--block 250] [--loads nav-pvt,nmea]
                                        [--kinds kx_gps,python] [--latency-only] [--cpu-seconds 8] [--rounds 5]
"""
import argparse
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import timeit
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

os.environ["ROOT_PATH"] = tempfile.mkdtemp(prefix="bench-gps-")

try:
    import libs.pyubx2  # noqa: E402,F401
    import pyubx2  # noqa: E402
    READER = "libs.pyubx2 over pyubx2 " + pyubx2.__version__
except ImportError:  # Python 3.7: no pyubx2 release; the stand-in decodes
    from simulated_devices import ubx_standin  # noqa: E402
    sys.modules["libs.pyubx2"] = ubx_standin
    READER = "simulated_devices.ubx_standin (no pyubx2 release for this Python)"
if os.environ.get("KX_GPS_BUILD"):
    # One given build of the module in place of the checkout's (see measure_ring).
    import importlib.util  # noqa: E402
    import libs  # noqa: E402
    _spec = importlib.util.spec_from_file_location("libs.kx_gps", os.environ["KX_GPS_BUILD"])
    _module = importlib.util.module_from_spec(_spec)
    sys.modules["libs.kx_gps"] = _module
    libs.kx_gps = _module
    _spec.loader.exec_module(_module)
import libs.kx_gps as gps  # noqa: E402
from simulated_devices.ubx_receiver import SimulatedReceiver, nmea  # noqa: E402

out = sys.stdout
thread_clock = time.thread_time
FIELDS = ("gSpeed", "headMot", "headAcc", "fullyResolved", "validMag", "tAcc", "fixType", "gnssFixOk", "difSoln",
          "psmState", "headVehValid", "carrSoln", "confirmedAvai", "confirmedDate", "confirmedTime", "numSV",
          "height", "hMSL", "hAcc", "vAcc", "velN", "velE", "velD", "sAcc", "pDOP", "reserved1", "headVeh",
          "magDec", "magAcc")


# What a receiver sends besides NAV-PVT in each epoch: eight NMEA sentences.
NMEA_EPOCH = b"".join(nmea(body) for body in (
    "GPRMC,120000.00,A,4845.99000,N,00848.09000,E,0.010,,121226,,,A",
    "GPVTG,,T,,M,0.010,N,0.019,K,A",
    "GPGGA,120000.00,4845.99000,N,00848.09000,E,1,12,1.35,372.0,M,48.0,M,,",
    "GPGSA,A,3,02,05,12,13,15,18,20,23,25,26,29,31,2.10,1.35,1.61",
    "GPGSV,3,1,12,02,35,305,40,05,61,070,44,12,20,130,33,13,44,242,41",
    "GPGSV,3,2,12,15,08,200,28,18,21,312,35,20,55,100,45,23,10,045,30",
    "GPGSV,3,3,12,25,67,285,46,26,05,030,25,29,33,160,39,31,12,330,31",
    "GPGLL,4845.99000,N,00848.09000,E,120000.00,A,A"))
LOADS = {"nav-pvt": ("NAV-PVT alone", b""), "nmea": ("NAV-PVT + 8 NMEA", NMEA_EPOCH)}


class PythonGps(object):
    """The baseline: the reader a user would write in plain Python: a thread
    that blocks in `read` (no pause between reads) and stores what kx_gps
    stores, and the same getters."""

    def __init__(self, port):
        self.lat, self.lon, self.acc, self.gpsmode, self.numofsat = 0, 0, 99.99, "NAV-PVT", -1
        self.gSpeed = self.headAcc = self.headMot = -1
        self.last_Time, self.parsed_data, self.stopit, self.flag = time.time(), None, 0, False
        for name in FIELDS[3:]:
            setattr(self, name, -1)
        self.ser = gps.serial.Serial(port=port, baudrate=9600, timeout=2)
        self.ubr = gps.UBXReader(self.ser)
        self.t1 = threading.Thread(target=self.loop_gps)
        self.t1.start()

    def loop_gps(self):
        errors = 0
        try:
            while not self.stopit:
                try:
                    raw, parsed = self.ubr.read()  # waits for the next message (or the time-out)
                except Exception:
                    errors += 1
                    if errors > 100:
                        break
                    continue
                if parsed is not None and not isinstance(parsed, str) and parsed.identity == self.gpsmode:
                    errors = 0
                    self.parsed_data = parsed
                    self.lon = parsed.lon / 10000000
                    self.lat = parsed.lat / 10000000
                    self.acc = parsed.pDOP / 100
                    self.numofsat = parsed.numSV
                    self.last_Time = time.time()
                    self.flag = True
                    for name in FIELDS:
                        if hasattr(parsed, name):
                            setattr(self, name, getattr(parsed, name))
        finally:
            self.flag = False

    def getgps(self):
        return (self.lon, self.lat, self.acc, self.numofsat, self.gSpeed, self.headAcc, self.headMot)

    def stop(self):
        self.stopit = 1
        self.ser.close()
        self.flag = 0


@contextlib.contextmanager
def quiet():
    saved = sys.stdout
    with open(os.devnull, "w") as devnull:
        sys.stdout = devnull
        try:
            yield
        finally:
            sys.stdout = saved


def make(kind, port, cls=None):
    with quiet():
        cls = cls or (gps.kx_gps if kind == "kx_gps" else PythonGps)
        return cls(port=port)


def finish(obj):
    with quiet():
        obj.stop()
    obj.t1.join(30)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def stamping(kind, stamps):
    """The class of `kind` whose every store of `lon` is timed into `stamps`."""
    base = gps.kx_gps if kind == "kx_gps" else PythonGps
    clock = time.perf_counter

    def store(self, value):
        self.__dict__["lon"] = value
        stamps[value] = clock()

    return type("Stamped", (base,), {"lon": property(lambda self: self.__dict__["lon"], store)})


def latency_block(kind, count, first_value, extra):
    """Latencies (s) of `count` NAV-PVT frames at 10 Hz, each after `extra`
    bytes of the same epoch, from the wire to the store of the position;
    and the number of frames whose position was never stored."""
    stamps = {}
    sent = []
    with SimulatedReceiver(baudrate=None) as receiver:
        obj = make(kind, receiver.port, stamping(kind, stamps))
        try:
            time.sleep(0.3)  # the reader is in its loop
            start = time.perf_counter()
            for index in range(count):
                delay = start + index * 0.1 - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                if extra:
                    receiver.send(extra)
                value = first_value + index
                sent.append((value / 1e7, receiver.send_nav_pvt(lon=value)))
            last = sent[-1][0]
            deadline = time.perf_counter() + 120
            while last not in stamps and time.perf_counter() < deadline:
                time.sleep(0.01)
        finally:
            finish(obj)
    latencies = []
    for value, transfer in sent:
        transfer.wait()
        if value in stamps:
            latencies.append(stamps[value] - transfer.time)
    return latencies, count - len(latencies)


def measure_latency(messages, block, extra, kinds):
    """{kind: (all latencies, [latencies of each block], unpublished)}"""
    results = {kind: ([], [], 0) for kind in kinds}
    value = 1
    done = 0
    while done < messages:
        n = min(block, messages - done)
        for kind in kinds:
            values, lost = latency_block(kind, n, value, extra)
            every, blocks, unpublished = results[kind]
            results[kind] = (every + values, blocks + [values], unpublished + lost)
            value += n
        done += n
    return results


def report_latency(results):
    for kind, (every, blocks, unpublished) in results.items():
        ms = [v * 1000 for v in every]
        p50s = [percentile(b, 0.5) * 1000 for b in blocks if b]
        p99s = [percentile(b, 0.99) * 1000 for b in blocks if b]
        if not ms:
            out.write("  %-8s no position stored (%d unpublished)\n" % (kind, unpublished))
            continue
        out.write("  %-8s p50 %7.2f   p99 %7.2f   max %7.2f   blocks: p50 %.2f-%.2f, p99 %.2f-%.2f   "
                  "unpublished %d\n" % (kind, percentile(ms, 0.5), percentile(ms, 0.99), max(ms), min(p50s),
                                        max(p50s), min(p99s), max(p99s), unpublished))


def thread_cpu_seconds(thread):
    """The thread's time on a CPU: schedstat in nanoseconds, else stat in clock ticks."""
    task = "/proc/self/task/%d/" % thread.native_id
    try:
        with open(task + "schedstat") as schedstat:
            return int(schedstat.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        with open(task + "stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))


def cpu_share(kind, seconds, rate_hz):
    with SimulatedReceiver(baudrate=None) as receiver:
        obj = make(kind, receiver.port)
        try:
            if rate_hz:
                receiver.stream(rate_hz, lambda index: dict(lon=index))
            time.sleep(1.0)  # settled
            start_cpu, start = thread_cpu_seconds(obj.t1), time.monotonic()
            time.sleep(seconds)
            used = thread_cpu_seconds(obj.t1) - start_cpu
            wall = time.monotonic() - start
            receiver.stop_streams()
        finally:
            finish(obj)
    return used / wall


def measure_cpu(seconds, rounds, rate_hz):
    pairs = [(cpu_share("kx_gps", seconds, rate_hz), cpu_share("python", seconds, rate_hz)) for _ in range(rounds)]
    return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs))


class InstantReader(object):
    """One decoded NAV-PVT on every read; asks the loop to stop after `count`."""

    def __init__(self, obj, raw, msg, count):
        self.obj, self.result, self.left = obj, (raw, msg), count

    def read(self):
        self.left -= 1
        if self.left <= 0:
            self.obj.stopit = 1
        return self.result


def loop_cost(kind, raw, msg, count, cls=None):
    cls = cls or (gps.kx_gps if kind == "kx_gps" else PythonGps)
    obj = cls.__new__(cls)
    for name, value in dict(lat=0, lon=0, acc=99.99, gpsmode="NAV-PVT", numofsat=-1, gSpeed=-1, headAcc=-1,
                            headMot=-1, last_Time=0, parsed_data=None, stopit=0, flag=False).items():
        setattr(obj, name, value)
    obj.ubr = InstantReader(obj, raw, msg, count)
    obj.ser = None  # a port that cannot tell what waits: the loop pauses as usual
    start = thread_clock()
    obj.loop_gps()
    return (thread_clock() - start) / count


def measure_loop_cost(rounds, count=20000):
    import io
    import types
    from simulated_devices.ubx_receiver import nav_pvt
    raw, msg = gps.UBXReader(io.BytesIO(nav_pvt(lon=5))).read()
    # A module, as `time` is: the module reads its members the same way.
    instant = types.ModuleType("time")
    instant.time, instant.monotonic, instant.sleep = time.time, time.monotonic, lambda seconds: None
    module = globals()  # PythonGps reads this module's `time`, as kx_gps reads its own
    saved = gps.time, module["time"]
    gps.time = module["time"] = instant
    try:
        pairs = [(loop_cost("kx_gps", raw, msg, count), loop_cost("python", raw, msg, count)) for _ in range(rounds)]
    finally:
        gps.time, module["time"] = saved
    return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
            statistics.median(p[0] / p[1] for p in pairs))


def build_of(directory):
    import glob
    found = sorted(glob.glob(os.path.join(directory, "kx_gps*.so")))
    if not found:
        raise SystemExit("no kx_gps*.so in %s" % directory)
    return found[0]


def loop_cost_in_child(build):
    """The reader loop's own CPU per accepted message (s) of `build` (a
    kx_gps*.so), measured in a fresh interpreter that loads only that build:
    two builds in one process share the interpreter's state and disturb
    each other's figures."""
    import subprocess
    env = dict(os.environ, KX_GPS_BUILD=build)
    env.pop("ROOT_PATH", None)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--loop-cost-child"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, check=True)
    return float(out.stdout.split()[-1])


def measure_ring(rounds, previous_dir, count=20000):
    """(added ns per message against the previous build [median, min, max] or
    None, ns per record of accepted_since)."""
    import io
    from simulated_devices.ubx_receiver import nav_pvt
    raw, msg = gps.UBXReader(io.BytesIO(nav_pvt(lon=5))).read()
    added = None
    if previous_dir:
        previous = build_of(previous_dir)
        current = gps.__file__
        differences = sorted((loop_cost_in_child(current) - loop_cost_in_child(previous)) * 1e9
                             for _ in range(rounds))
        added = (statistics.median(differences), differences[0], differences[-1])
    # A receiver object that has accepted 64 messages; the ring read whole.
    obj = gps.kx_gps.__new__(gps.kx_gps)
    for name, value in dict(lat=0, lon=0, acc=99.99, gpsmode="NAV-PVT", numofsat=-1, gSpeed=-1, headAcc=-1,
                            headMot=-1, last_Time=0, parsed_data=None, stopit=0, flag=False).items():
        setattr(obj, name, value)
    obj.ubr = InstantReader(obj, raw, msg, 64)
    obj.ser = None
    instant = types.ModuleType("time")
    instant.time, instant.monotonic, instant.sleep = time.time, time.monotonic, lambda seconds: None
    saved = gps.time
    gps.time = instant
    try:
        obj.loop_gps()
    finally:
        gps.time = saved
    per_record = statistics.median(timeit.timeit(obj.accepted_since, number=2000) / 2000 / 64
                                   for _ in range(rounds))
    return added, per_record * 1e9


def at_rest(kind):
    obj = (gps.kx_gps if kind == "kx_gps" else PythonGps).__new__(gps.kx_gps if kind == "kx_gps" else PythonGps)
    for name, value in dict(lon=8.8015, lat=48.7665, acc=1.35, numofsat=12, gSpeed=3, headAcc=180000,
                            headMot=1234567).items():
        setattr(obj, name, value)
    return obj


def measure_getgps(rounds, number=200000):
    native, python = at_rest("kx_gps"), at_rest("python")
    assert native.getgps() == python.getgps()
    pairs = []
    for _ in range(rounds):
        a = timeit.timeit(native.getgps, number=number) / number
        b = timeit.timeit(python.getgps, number=number) / number
        pairs.append((a, b))
    return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
            statistics.median(p[0] / p[1] for p in pairs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--block", type=int, default=250)
    parser.add_argument("--loads", default="nav-pvt,nmea", help="comma-separated: nav-pvt, nmea")
    parser.add_argument("--kinds", default="kx_gps,python", help="comma-separated: kx_gps, python")
    parser.add_argument("--latency-only", action="store_true")
    parser.add_argument("--cpu-seconds", type=float, default=8.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--previous-build", metavar="DIR",
                        help="a directory with an earlier build's kx_gps*.so, to measure the reader's added work")
    parser.add_argument("--loop-cost-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop_cost_child:
        try:
            out.write("%.9f\n" % measure_loop_cost(3)[0])
        finally:
            shutil.rmtree(os.environ["ROOT_PATH"], ignore_errors=True)
        return
    kinds = args.kinds.split(",")
    try:
        import platform
        out.write("Python %s, UBX reader %s\n" % (platform.python_version(), READER))
        for load in args.loads.split(","):
            label, extra = LOADS[load]
            out.write("position latency from the wire, 10 Hz %s at full pty speed, %d messages each in blocks of "
                      "%d (ms)\n" % (label, args.messages, args.block))
            report_latency(measure_latency(args.messages, args.block, extra, kinds))
            out.flush()
        if args.latency_only:
            return
        out.write("reader thread CPU, %d paired rounds of %.0f s (%% of one core)\n" % (args.rounds,
                                                                                    args.cpu_seconds))
        for label, rate in (("10 Hz", 10), ("silent", 0)):
            if not hasattr(threading.Thread, "native_id"):
                out.write("  (needs Python 3.8 for the thread's id)\n")
                break
            native, python = measure_cpu(args.cpu_seconds, args.rounds, rate)
            out.write("  %-8s kx_gps %5.2f %%   python %5.2f %%\n" % (label, native * 100, python * 100))
        native, python, ratio = measure_loop_cost(max(args.rounds, 5))
        out.write("reader loop's own CPU per accepted message: kx_gps %.2f us, python (no pause) %.2f us, "
                  "ratio %.2f\n" % (
            native * 1e6, python * 1e6, ratio))
        added, per_record = measure_ring(max(args.rounds, 9), args.previous_build)
        if added:
            out.write("numbered ring: reader's added work per accepted message %.0f ns [%.0f-%.0f] against %s\n"
                      % (added + (args.previous_build,)))
        out.write("accepted_since(): %.0f ns per record handed out (64 records a call)\n" % per_record)
        native, python, ratio = measure_getgps(max(args.rounds, 5))
        out.write("getgps() per call: kx_gps %.0f ns, python %.0f ns, ratio %.2f (median of paired rounds)\n" % (
            native * 1e9, python * 1e9, ratio))
    finally:
        shutil.rmtree(os.environ["ROOT_PATH"], ignore_errors=True)


if __name__ == "__main__":
    main()
