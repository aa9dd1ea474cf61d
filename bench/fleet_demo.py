"""A fleet of simulated boxes on this machine, scraped by a real Prometheus.

Starts --boxes processes (bench/fleet_box.py: a simulated camera and
receiver, and a status server on a loopback port of its own), and Debian's
Prometheus on a loopback port with the alerting rules of deploy/prometheus/,
scraping every --interval. Once every box is up it measures, over --window
seconds, the boxes' CPU, Prometheus's CPU and the scrape durations; then it
unplugs one box's camera and shows through Prometheus's HTTP API that
exactly that box's KxCameraDown alert fires. Everything it started is
stopped at the end. Exit status 0 when the alert fired as expected.

    make fleet-demo BOXES=16        (or: .venv/bin/python bench/fleet_demo.py --boxes 16)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tests.status_helpers import Prometheus, free_port  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(TICK)


def wait(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.5)
    raise SystemExit("fleet demo: %s not within %d s" % (what, seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boxes", type=int, default=8)
    parser.add_argument("--interval", default="5s", help="Prometheus's scrape and evaluation interval")
    parser.add_argument("--window", type=float, default=30.0, help="seconds the CPU is measured over")
    parser.add_argument("--unplug", type=int, default=None, help="the box whose camera is unplugged "
                                                                  "(default: the middle one)")
    parser.add_argument("--model-boxes", type=int, default=32,
                        help="boxes of the models' rollout against SeaweedFS (bench/fleet_models.py; 0: none)")
    parser.add_argument("--upload-boxes", type=int, default=3,
                        help="recording boxes whose marked minutes go home (bench/fleet_uploads.py; 0: none)")
    args = parser.parse_args()
    prometheus_binary = shutil.which("prometheus")
    if prometheus_binary is None:
        raise SystemExit("fleet demo: no prometheus here (make test-services installs Debian's)")
    work = tempfile.mkdtemp(prefix="kx-fleet-")
    boxes, prometheus = [], None
    try:
        for index in range(args.boxes):
            port = free_port()
            log = open(os.path.join(work, "box-%02d.log" % index), "w+")
            process = subprocess.Popen(
                [sys.executable, os.path.join(ROOT, "bench", "fleet_box.py"), "--port", str(port),
                 "--serial", "50-%04d" % index], stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                cwd=work, env=dict(os.environ, ROOT_PATH=work), universal_newlines=True)
            boxes.append({"name": "box-%02d" % index, "port": port, "process": process, "log": log})
        for box in boxes:
            def ready(box=box):
                if box["process"].poll() is not None:
                    raise SystemExit("fleet demo: %s ended; see %s" % (box["name"], box["log"].name))
                with open(box["log"].name) as f:
                    return "ready %d\n" % box["port"] in f.read()
            wait(ready, 120, "%s ready" % box["name"])
        print("%d boxes serving on 127.0.0.1 ports %s" % (len(boxes), ", ".join(str(b["port"]) for b in boxes)))

        targets = ["127.0.0.1:%d" % b["port"] for b in boxes]
        labels = {t: {"box": b["name"]} for t, b in zip(targets, boxes)}
        prometheus = Prometheus(prometheus_binary, os.path.join(work, "prometheus"), targets,
                                interval=args.interval, labels=labels,
                                rules=os.path.join(ROOT, "deploy", "prometheus", "alerts.yml"))
        prometheus.wait_ready()
        print("Prometheus on %s scraping every %s" % (prometheus.url, args.interval))
        wait(lambda: len([v for _, v in prometheus.query('up{job="kx"}') if v == 1]) == len(boxes), 120,
             "every box scraped")
        print("every box is up")

        # The load: the boxes' and Prometheus's CPU over the window.
        pids = [b["process"].pid for b in boxes]
        before = [cpu_seconds(p) for p in pids]
        prom_before = cpu_seconds(prometheus.process.pid)
        started = time.monotonic()
        time.sleep(args.window)
        seconds = time.monotonic() - started
        shares = sorted(100.0 * (cpu_seconds(p) - b) / seconds for p, b in zip(pids, before))
        prom_share = 100.0 * (cpu_seconds(prometheus.process.pid) - prom_before) / seconds
        durations = sorted(v for _, v in prometheus.query('scrape_duration_seconds{job="kx"}'))
        print("box CPU over %.0f s: median %.1f %% of a core [%.1f-%.1f], all boxes %.0f %%; Prometheus %.1f %%" % (
            seconds, shares[len(shares) // 2], shares[0], shares[-1], sum(shares), prom_share))
        print("scrape duration: median %.1f ms [%.1f-%.1f]" % (
            1000 * durations[len(durations) // 2], 1000 * durations[0], 1000 * durations[-1]))

        # One camera unplugged: exactly that box's alert.
        victim = boxes[args.unplug if args.unplug is not None else len(boxes) // 2]
        victim["process"].stdin.write("unplug\n")
        victim["process"].stdin.flush()
        unplugged = time.monotonic()
        print("unplugged the camera of %s; waiting for KxCameraDown (down for 30 s)" % victim["name"])
        wait(lambda: prometheus.query('kx_camera_up{box="%s"} == 0' % victim["name"]), 60, "camera seen down")
        print("  %.0f s: Prometheus sees kx_camera_up 0 on %s" % (time.monotonic() - unplugged, victim["name"]))
        firing = wait(lambda: [a for a in prometheus.alerts() if a["state"] == "firing"], 120, "an alert firing")
        time.sleep(2 * float(args.interval.rstrip("s")))  # one more evaluation: nothing else fires
        firing = [a for a in prometheus.alerts() if a["state"] == "firing"]
        print("  %.0f s: firing: %s" % (time.monotonic() - unplugged, ", ".join(
            "%s on %s (%s)" % (a["labels"]["alertname"], a["labels"].get("box"), a["annotations"].get("summary"))
            for a in firing)))
        expected = [("KxCameraDown", victim["name"])]
        got = [(a["labels"]["alertname"], a["labels"].get("box")) for a in firing]
        if got != expected:
            print("fleet demo: FAILED, expected only %s" % expected)
            return 1
        print("fleet demo: exactly %s's KxCameraDown fired" % victim["name"])
        status = 0
        if args.model_boxes:
            from bench.fleet_models import run as models_out

            print("models out, to %d boxes:" % args.model_boxes)
            status = models_out(args.model_boxes)
        if args.upload_boxes:
            from bench.fleet_uploads import run as minutes_home

            print("marked minutes home, from %d recording boxes:" % args.upload_boxes)
            status = minutes_home(args.upload_boxes) or status
        return status
    finally:
        if prometheus is not None:
            prometheus.stop()
        for box in boxes:
            process = box["process"]
            if process.poll() is None:
                try:
                    process.stdin.write("quit\n")
                    process.stdin.close()
                except OSError:
                    pass
        for box in boxes:
            try:
                box["process"].wait(60)
            except subprocess.TimeoutExpired:
                box["process"].kill()
                box["process"].wait(30)
            box["log"].close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
