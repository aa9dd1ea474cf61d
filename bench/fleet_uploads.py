"""The fleet's recordings home, against a real SeaweedFS: --boxes boxes
each run `kx record --simulated --split-minutes ... --upload URL` (the
simulated camera and a receiver driving the same loop through town), a
field engineer marks a minute on some of them with `kx mark`, and the
marked files flow home while the boxes record. Then `kx fleet find` at a
place of that loop returns the boxes that passed it, and `kx fleet get`
fetches one box's files, which `kx info` reads. Prints what it saw; exit
status 0 when every step went as expected.

    .venv/bin/python bench/fleet_uploads.py --boxes 3      (make fleet-demo runs it)
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from libs.kx_fleet.store import Store  # noqa: E402
from simulated_devices.gnss_drive import TOWN_LOOP  # noqa: E402
from simulated_devices.seaweed_store import SeaweedStore  # noqa: E402

# A corner of the loop, should a box have no track.
PLACE = TOWN_LOOP[0]


def check(condition, what):
    print("  %s %s" % ("ok  " if condition else "FAIL", what), flush=True)
    return bool(condition)


def kx(args, env, **popen):
    return subprocess.Popen([sys.executable, "-m", "libs"] + list(args), env=env, cwd=ROOT,
                            universal_newlines=True, **popen)


def box_env(store, work, name):
    env = dict(os.environ)
    for variable in ("AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL"):
        env.pop(variable, None)
    env.update(store.environ(name))
    folder = os.path.join(work, name)
    os.makedirs(os.path.join(folder, "run"), exist_ok=True)
    env.update(KX_BOX_ID=name, KX_RUN_DIR=os.path.join(folder, "run"), ROOT_PATH=folder,
               PYTHONPATH=os.pathsep.join([ROOT, env.get("PYTHONPATH", "")]).rstrip(os.pathsep))
    return env


def wait(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.5)
    return False


def run(boxes=3, marked=2, split_seconds=4.0):
    work = tempfile.mkdtemp(prefix="kx-fleet-uploads-")
    names = ["box-%02d" % i for i in range(boxes)]
    store, recorders, good = None, [], True
    try:
        store = SeaweedStore(os.path.join(work, "store"), boxes=names).start()
        operator_env = box_env(store, work, "operator")
        os.environ.update(store.environ("operator"))
        operator = Store(store.url)
        operator.ensure_bucket()
        for name in names:
            env = box_env(store, work, name)
            log = open(os.path.join(work, name, "record.log"), "w+")
            recorders.append((name, env, log, kx(
                ["record", "--simulated", "-o", os.path.join(work, name, "day.mcap"),
                 "--split-minutes", str(split_seconds / 60.0), "--upload", store.url], env,
                stdout=log, stderr=subprocess.STDOUT)))
        for name, env, log, process in recorders:
            ready = wait(lambda: "recording to" in open(log.name).read() and os.listdir(env["KX_RUN_DIR"]), 120)
            good &= check(ready, "%s records, uploads on" % name)
        time.sleep(split_seconds * 1.5)  # a file or two closed, unmarked: they stay on the boxes
        for name, env, _, _ in recorders[:marked]:
            done = kx(["mark", "pothole at the corner"], env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = done.communicate(timeout=60)
            good &= check(done.returncode == 0, "kx mark on %s: %s" % (name, (out or err).strip()))
        started = time.monotonic()

        def home(name):
            try:
                return [k for k in operator.list("boxes/%s/day" % name) if k.endswith(".mcap")]
            except Exception:
                return []

        arrived = wait(lambda: all(home(n) for n, _, _, _ in recorders[:marked]), 120)
        running = all(p.poll() is None for _, _, _, p in recorders)
        good &= check(arrived and running, "marked files home %.1f s after the marks, while every box records: %s"
                      % (time.monotonic() - started, "; ".join("%s %s" % (n, ", ".join(
                          k.rsplit("/", 1)[1] for k in home(n))) for n, _, _, _ in recorders[:marked])))
        for name, env, log, process in recorders:
            process.send_signal(signal.SIGINT)
        for name, env, log, process in recorders:
            process.wait(120)
            local = sorted(n for n in os.listdir(os.path.join(work, name)) if n.endswith(".mcap"))
            # Ctrl-C ends a recording: exit status 130, as for any command it ends
            good &= check(process.returncode in (0, 130) and "Traceback" not in open(log.name).read(),
                          "%s stopped (Ctrl-C): %d files on the box, %d home" % (name, len(local), len(home(name))))
        unmarked = recorders[marked:]
        good &= check(all(not home(n) for n, _, _, _ in unmarked), "boxes without a mark sent nothing")
        def find(*args):
            finder = kx(["fleet", "find", "--store", store.url, "--json"] + list(args), operator_env,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = finder.communicate(timeout=120)
            return json.loads(out) if finder.returncode == 0 else []

        # The place: where the first box was at its mark (the boxes drive the same course on the same clock).
        marked_files = [e for e in find("--box", names[0]) if e["marks"] and e["track"]["box"]]
        bounds = marked_files[0]["track"]["box"] if marked_files else {"south": PLACE[0], "north": PLACE[0],
                                                                      "west": PLACE[1], "east": PLACE[1]}
        place = ((bounds["south"] + bounds["north"]) / 2, (bounds["west"] + bounds["east"]) / 2)
        found = [e for e in find("--near", "%f,%f" % place, "--radius", "100") if e["marks"]]
        print("  kx fleet find --near %.5f,%.5f --radius 100 (where %s was at its mark):" % (
            place[0], place[1], names[0]))
        for e in found:
            print("    %s/%s/%s  marks: %s" % (e["box"], e["recording"], e["file"],
                                              ", ".join(t for _, t in e["marks"]) or "-"))
        passed = sorted(set(e["box"] for e in found))
        good &= check(passed == names[:marked], "the boxes that passed there: %s" % ", ".join(passed))
        getter = kx(["fleet", "get", "--store", store.url, "--box", names[0], "-o", os.path.join(work, "got")],
                    operator_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = getter.communicate(timeout=300)
        info = subprocess.run([sys.executable, "-m", "libs", "info", "--json", os.path.join(work, "got", names[0],
                                                                                           "day")],
                              env=operator_env, cwd=ROOT, stdout=subprocess.PIPE, universal_newlines=True)
        document = json.loads(info.stdout) if info.returncode == 0 else {}
        good &= check(getter.returncode == 0 and document.get("marks"),
                      "kx fleet get %s, then kx info: %d files, marks %s" % (
                          names[0], len(document.get("files", [])), [m["text"] for m in document.get("marks", [])]))
        return 0 if good else 1
    finally:
        for _, _, log, process in recorders:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                try:
                    process.wait(60)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(30)
            log.close()
        if store is not None:
            store.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boxes", type=int, default=3)
    parser.add_argument("--marked", type=int, default=2, help="boxes on which a minute is marked")
    args = parser.parse_args()
    return run(args.boxes, args.marked)


if __name__ == "__main__":
    sys.exit(main())
