"""Container create/extract: speed and peak memory on a large weights file.

Every contender runs in a fresh interpreter, which reports its wall time and
its peak RSS growth (the peak is reset just before the operation).  The runs
are paired: each round runs every contender once, in a rotating order, after
a `sync` so that no run pays for the dirty pages of the one before; a
contender's ratio is taken against the baseline of the same round, and the
figures shown are medians over the rounds.

- create: `cp` of the weights file followed by `sync` is the baseline; every
  create is timed up to the end of a `sync` after it, so all of them end
  with the data on the disk (the module syncs its own file and directory).
- extract: `cp` of the container into /tmp is the baseline; nothing is synced.

Beside the module, a plain in-memory Python version of the format and a
streaming one (cipher the head, os.copy_file_range the rest) run the same way.

    .venv/bin/python bench/bench_container.py [--size-mib 1024] [--rounds 5]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import os, sys, time, json
sys.path.insert(0, {root!r})
import libs.kx_container as kxc
from tests import reference_container as ref

def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

op, args = sys.argv[1], sys.argv[2:]
sys.stdout = open(os.devnull, "w")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # reset the peak RSS to the current RSS
before = rss("VmRSS:")
start = time.perf_counter()
if op == "cp-sync":
    __import__("subprocess").run(["cp"] + args, check=True)
    os.sync()
elif op == "cp":
    __import__("subprocess").run(["cp"] + args, check=True)
elif op == "native-create":
    kxc.kx_container().createContainer(*args)
    os.sync()
elif op == "memory-create":
    ref.create(*args)
    os.sync()
elif op == "stream-create":
    ref.create_streaming(*args)
    os.sync()
elif op == "native-extract":
    box = kxc.kx_container(); box.extractContainer(args[0]); box.cleanup()
elif op == "memory-extract":
    for p in ref.extract(args[0]): os.remove(p)
elif op == "stream-extract":
    for p in ref.extract_streaming(args[0]): os.remove(p)
elapsed = time.perf_counter() - start
sys.__stdout__.write(json.dumps({{"seconds": elapsed, "peak_growth": rss("VmHWM:") - before}}))
"""


def run_child(op, *args):
    out = subprocess.run([sys.executable, "-c", CHILD.format(root=ROOT), op] + list(args),
                         check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    return json.loads(out)


def paired_rounds(rounds, contenders, baseline):
    """{name: [result per round]}, each result with its ratio to the same round's baseline."""
    results = {name: [] for name, _ in contenders}
    for r in range(rounds):
        shift = r % len(contenders)
        for name, run in contenders[shift:] + contenders[:shift]:
            os.sync()
            results[name].append(run())
        for name, _ in contenders:
            results[name][-1]["ratio"] = results[name][-1]["seconds"] / results[baseline][-1]["seconds"]
    return results


def report(title, results):
    print(title)
    print("  %-34s %10s %10s %18s" % ("", "seconds", "x base", "peak RSS growth"))
    for name, runs in results.items():
        # A baseline's memory is that of cp, another process: not measured.
        memory = "%14.1f MiB" % (statistics.median(r["peak_growth"] for r in runs) / 2**20)
        print("  %-34s %10.3f %10.2f %18s" % (
            name, statistics.median(r["seconds"] for r in runs), statistics.median(r["ratio"] for r in runs),
            "-" if "(base)" in name else memory))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kx-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        cfg, weights, names = (os.path.join(work, n) for n in ("net.cfg", "net.weights", "net.names"))
        with open(cfg, "wb") as f:
            f.write(os.urandom(4000))
        with open(names, "wb") as f:
            f.write(b"person\ncar\nbicycle\n")
        with open(weights, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(options.size_mib):
                f.write(block)
            f.write(b"tail")  # not whole blocks: exercises the padding
        made = {name: os.path.join(work, name + ".kx") for name in ("native", "memory", "stream")}
        copy = os.path.join(work, "copy")

        create = paired_rounds(options.rounds, [
            ("cp + sync (base)", lambda: run_child("cp-sync", weights, copy)),
            ("module createContainer + sync", lambda: run_child("native-create", cfg, weights, names, made["native"])),
            ("Python in memory + sync", lambda: run_child("memory-create", cfg, weights, names, made["memory"])),
            ("Python streaming + sync", lambda: run_child("stream-create", cfg, weights, names, made["stream"])),
        ], "cp + sync (base)")
        identical = all(subprocess.run(["cmp", "-s", made["native"], made[n]]).returncode == 0
                        for n in ("memory", "stream"))
        os.remove(copy)

        tmp_copy = os.path.join("/tmp", "kx-bench-copy-%d" % os.getpid())
        extract = paired_rounds(options.rounds, [
            ("cp into /tmp (base)", lambda: run_child("cp", made["native"], tmp_copy)),
            ("module extractContainer", lambda: run_child("native-extract", made["native"])),
            ("Python in memory", lambda: run_child("memory-extract", made["native"])),
            ("Python streaming", lambda: run_child("stream-extract", made["native"])),
        ], "cp into /tmp (base)")
        os.remove(tmp_copy)
    finally:
        shutil.rmtree(work)

    print("weights file: %d MiB; %d paired rounds; medians" % (options.size_mib, options.rounds))
    report("create", create)
    report("extract", extract)
    print("module, in-memory and streaming containers identical: %s" % identical)


if __name__ == "__main__":
    main()
