"""The box's clock from the receiver: how close chrony's estimate comes.

For each rate (1, 5 and 10 Hz), --rounds times: a real chronyd (-x, never
touching the clock; refclock SOCK, poll 0, noselect so its offsets stay
against the host's own clock), the simulated receiver driving on the host's
clock with its UTC off by a known amount (`kx simulate gnss --host-clock
--utc-offset`, 115200 baud, each fix sent 50 ms after its moment, as
RECEIVER_LATENCY assumes), kx_gps reading it, and the TimeSync observer
feeding chronyd, without PPS; with the observer's wake-up window (the
default) and without it (each sample as read), in alternating rounds.  After --warm-up seconds, chronyd's
`sourcestats` offset is read every second until --seconds: its error
against the truth (the simulation's offset) is the figure, p50 and the
largest |error| per round, then the median and spread over rounds.

What sets the error, measured beside it from the same fixes: each fix's
lateness (host receive time less its moment on the host's clock) less the
delay estimate, i.e. what the estimate does not cover: the reader thread's
wake-up after the last byte (and, in this simulation, the simulator's own
wake-up for sending, which a receiver's hardware does not have).  Both grow
with load: run it also as `/work/shared/tools/with-load .venv/bin/python
bench/bench_timesync.py`.

    .venv/bin/python bench/bench_timesync.py [--rates 1,5,10] [--rounds 2] [--seconds 40] [--warm-up 12]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
os.environ["ROOT_PATH"] = tempfile.mkdtemp(prefix="bench-timesync-")

from libs.kx_timesync import WINDOW, TimeSync, line_delay  # noqa: E402
from tests.chrony_helpers import Chronyd  # noqa: E402
from tests.kx_helpers import interrupt, kx_env, read_line, start_kx  # noqa: E402

BAUD = 115200
UTC_OFFSET = 1.25  # the simulated receiver's UTC less the host's clock
GOAL_MS = 20.0


class Lateness(object):
    """The observer's receiver, seen through: each record's lateness beyond the delay estimate."""

    def __init__(self, receiver, delay):
        self.receiver, self.delay, self.values = receiver, delay, []

    def accepted_since(self, seq):
        records = self.receiver.accepted_since(seq)
        for r in records:
            if r.utc is not None:
                self.values.append(r.host_time - (r.utc - UTC_OFFSET) - self.delay)
        return records


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def one_round(rate, seconds, warm_up, folder, window):
    from libs.kx_gps import kx_gps

    daemon = Chronyd(os.path.join(folder, "chrony"))
    simulator = start_kx("simulate", "gnss", "--drive", "--host-clock", "--utc-offset", UTC_OFFSET, "--rate", rate,
                         "--baud", BAUD, root_path=folder, env=kx_env(folder), stderr=subprocess.DEVNULL)
    errors = []
    try:
        port = read_line(simulator).strip()
        with open(os.devnull, "w") as quiet:
            stdout, sys.stdout = sys.stdout, quiet  # the module prints its start
            try:
                receiver = kx_gps("NAV-PVT", port)
            finally:
                sys.stdout = stdout
        seen = Lateness(receiver, line_delay(BAUD))
        sync = TimeSync(seen, daemon.sample_socket, baud=BAUD, window=window).start()
        try:
            started = time.monotonic()
            while time.monotonic() - started < seconds:
                time.sleep(1.0)
                stats = daemon.sourcestats()
                if time.monotonic() - started >= warm_up and stats is not None and stats[0] >= 3:
                    # chronyc: the local clock less the source
                    errors.append((-stats[1] - UTC_OFFSET) * 1000)
        finally:
            sync.stop()
            receiver.stop()
    finally:
        if simulator.poll() is None:
            interrupt(simulator)
        daemon.stop()
    return errors, [v * 1000 for v in seen.values], sync


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rates", default="1,5,10")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=40.0)
    parser.add_argument("--warm-up", type=float, default=12.0)
    parser.add_argument("--windows", default="%g,0" % WINDOW,
                        help="the observer's wake-up windows to compare, seconds (0: samples as read)")
    args = parser.parse_args()
    print("chrony's offset error without PPS (ms, estimate less truth), delay estimate %.1f ms, load %s" % (
        line_delay(BAUD) * 1000, open("/proc/loadavg").read().split()[0]))
    print("%5s %6s  %-34s  %-40s  %s" % ("rate", "window", "error p50 / max|err| per round", "beyond estimate p50 / p90 / max",
                                     "sent/skipped/undelivered"))
    worst = 0.0
    windows = [float(w) for w in args.windows.split(",")]
    for rate in [float(r) for r in args.rates.split(",")]:
        results = dict((w, ([], [], [], [])) for w in windows)
        for _ in range(args.rounds):
            for window in windows:  # alternating, so that both see the same load
                p50s, maxima, late, counts = results[window]
                folder = tempfile.mkdtemp(prefix="bench-timesync-round-")
                try:
                    errors, lateness, sync = one_round(rate, args.seconds, args.warm_up, folder, window)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
                if not errors:
                    print("%5g  no estimate from chronyd" % rate)
                    continue
                p50s.append(statistics.median(errors))
                maxima.append(max(abs(e) for e in errors))
                late.extend(lateness)
                counts.append("%d/%d/%d" % (sync.sent, sync.skipped, sync.undelivered))
        for window in windows:
            p50s, maxima, late, counts = results[window]
            if not p50s:
                continue
            if window == WINDOW:
                worst = max([worst] + maxima)
            print("%4gHz %5gs  %-34s  %-40s  %s" % (
                rate, window, "%+.1f [%s] / %.1f" % (statistics.median(p50s), " ".join("%+.1f" % p for p in p50s), max(maxima)),
                "%.1f / %.1f / %.1f" % (statistics.median(late), percentile(late, 0.9), max(late)),
                " ".join(counts)))
    print("largest |error| with the %g s window %.1f ms: %s the %g ms goal; load at the end %s" % (
        WINDOW, worst, "within" if worst <= GOAL_MS else "OVER", GOAL_MS, open("/proc/loadavg").read().split()[0]))
    shutil.rmtree(os.environ["ROOT_PATH"], ignore_errors=True)


if __name__ == "__main__":
    main()
