"""Container create/extract: speed and peak memory on a large weights file.

Every contender runs in a fresh interpreter, which reports its wall time and
its peak RSS growth (the peak is reset just before the operation).  The runs
are paired: each round runs every contender once, in a rotating order, after
a `sync` (not timed) so that no run pays for the dirty pages of the one
before; a contender's ratio is taken against the baseline of the same round.
The figures are the median over the rounds, and the spread of the paired
ratios (min and max).

- create: `cp` of the weights file followed by fsync of the copy is the
  baseline; every create is timed up to the end of an fsync of the file it
  wrote (the module syncs its own file and directory), so all of them end
  with the data on the disk.
- extract: `cp` of the container to a new file in /tmp is the baseline;
  nothing is synced, and the unpacked files and the copy are removed after
  the clock has stopped.
- Every run writes new files: what a run wrote is removed before the next
  one (not timed), since replacing an existing 1 GiB file costs several
  times a new one and would flatter whoever does it.
- Sealing: the module packs and unpacks both an unsealed and a sealed
  container (a SHA-256 digest over every byte, taken in the same pass as the
  copy) in the same rounds; their paired ratio is printed as well.

Warm rounds read inputs that the page cache holds; cold rounds first evict
the input files' pages (fsync, then posix_fadvise DONTNEED on each file,
which any process may do for a file it can open), and check with mincore
that none is left.  The whole page cache is not dropped: that needs root and
disturbs everything else on the machine.

Beside the module run a plain in-memory Python version of the format, the
plain read/write loop a user would write (1 MiB at a time), and a version
that copies the weights through the kernel (os.copy_file_range).

    .venv/bin/python bench/bench_container.py [--size-mib 1024] [--rounds 5] [--cold-rounds 3]
"""
import argparse
import ctypes
import ctypes.util
import json
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import os, sys, time, json, resource
sys.path.insert(0, {root!r})
import libs.kx_container as kxc
from Crypto.Cipher import AES
from tests import reference_container as ref

CHUNK = 1 << 20

def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)

def loop_create(cfg_path, weight_path, names_path, c_path):
    # What a user writes: read a chunk, write it, and sync the file at the end.
    size = os.path.getsize(weight_path)
    with open(weight_path, "rb") as weights, open(c_path, "wb") as out:
        cfg = ref.seal(ref.read(cfg_path))
        out.write(b"\x01\x00" + ref.length(len(cfg)) + cfg + ref.length(size + (-size % 16)))
        head = weights.read(ref.FIRST_BYTES)
        out.write(ref.seal(head) if size <= ref.FIRST_BYTES else
                  AES.new(ref.KEY, AES.MODE_CBC, ref.IV).encrypt(head))
        while True:
            chunk = weights.read(CHUNK)
            if not chunk:
                break
            out.write(chunk)
        if size > ref.FIRST_BYTES:
            out.write(b" " * (-size % 16))
        names = ref.seal(ref.read(names_path))
        out.write(ref.length(len(names)) + names)
        out.flush()
        os.fsync(out.fileno())

def loop_extract(c_path):
    stamp = str(time.time())
    paths = [os.path.join("/tmp", stamp + s) for s in ("cache1", "cachedisk1", "cachemem1")]
    with open(c_path, "rb") as container:
        container.read(2)
        cfg = ref.unseal(container.read(int.from_bytes(container.read(4), sys.byteorder)))
        left = int.from_bytes(container.read(4), sys.byteorder)
        with open(paths[1], "wb") as f:
            head = container.read(min(left, ref.FIRST_BYTES))
            f.write(AES.new(ref.KEY, AES.MODE_CBC, ref.IV).decrypt(head))
            left -= len(head)
            while left:
                chunk = container.read(min(left, CHUNK))
                f.write(chunk)
                left -= len(chunk)
        names = ref.unseal(container.read(int.from_bytes(container.read(4), sys.byteorder)))
    with open(paths[0], "wb") as f:
        f.write(cfg)
    with open(paths[2], "wb") as f:
        f.write(names)
    return paths

op, args = sys.argv[1], sys.argv[2:]
sys.stdout = open(os.devnull, "w")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # reset the peak RSS to the current RSS
before = rss("VmRSS:")
def cpu():
    # this process and its children (cp): user and system time
    return sum(getattr(resource.getrusage(who), field) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
               for field in ("ru_utime", "ru_stime"))

cpu_start = cpu()
start = time.perf_counter()
made = []
if op == "cp-fsync":
    __import__("subprocess").run(["cp"] + args, check=True)
    fsync_path(args[-1])
elif op == "cp":
    __import__("subprocess").run(["cp"] + args, check=True)
    made = [args[-1]]
elif op == "native-create":
    kxc.kx_container().createContainer(*args)
    fsync_path(args[-1])
elif op == "sealed-create":
    kxc.kx_container().createContainer(*args, seal=True)
    fsync_path(args[-1])
elif op == "memory-create":
    ref.create(*args)
    fsync_path(args[-1])
elif op == "loop-create":
    loop_create(*args)
elif op == "kernel-create":
    ref.create_streaming(*args)
    fsync_path(args[-1])
elif op in ("native-extract", "sealed-extract"):
    box = kxc.kx_container()
    box.extractContainer(args[0])
elif op == "memory-extract":
    made = ref.extract(args[0])
elif op == "loop-extract":
    made = loop_extract(args[0])
elif op == "kernel-extract":
    made = ref.extract_streaming(args[0])
elapsed = time.perf_counter() - start
cpu_used = cpu() - cpu_start
peak = rss("VmHWM:") - before
if op in ("native-extract", "sealed-extract"):
    box.cleanup()
for p in made:
    os.remove(p)
sys.__stdout__.write(json.dumps({{"seconds": elapsed, "cpu": cpu_used, "peak_growth": peak}}))
"""


def fresh(path):
    """Removes what an earlier run wrote at `path`: every run writes a new file."""
    if os.path.exists(path):
        os.remove(path)


def run_child(op, *args):
    out = subprocess.run([sys.executable, "-c", CHILD.format(root=ROOT), op] + list(args),
                         check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    return json.loads(out)


_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long)
_libc.munmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
_libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)


def resident_fraction(path):
    """The share of the file's pages in the page cache (mincore of a mapping that touches none)."""
    size = os.path.getsize(path)
    if size == 0:
        return 0.0
    pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
    vector = (ctypes.c_ubyte * pages)()
    fd = os.open(path, os.O_RDONLY)
    try:
        address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap failed", path)
        try:
            if _libc.mincore(address, size, vector) != 0:
                raise OSError(ctypes.get_errno(), "mincore failed", path)
        finally:
            _libc.munmap(address, size)
    finally:
        os.close(fd)
    return sum(v & 1 for v in vector) / pages


def evict(paths):
    """Clean pages of these files out of the page cache; what stayed resident, at most."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)  # dirty pages cannot be dropped
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    return max(resident_fraction(path) for path in paths)


def paired_rounds(rounds, contenders, baseline, cold_inputs=None):
    """{name: [result per round]}, each result with its ratio to the same round's baseline.
    With `cold_inputs`, those files are evicted from the page cache before every run."""
    results = {name: [] for name, _ in contenders}
    left_resident = 0.0
    for r in range(rounds):
        shift = r % len(contenders)
        for name, run in contenders[shift:] + contenders[:shift]:
            os.sync()
            if cold_inputs:
                left_resident = max(left_resident, evict(cold_inputs))
            results[name].append(run())
        for name, _ in contenders:
            results[name][-1]["ratio"] = results[name][-1]["seconds"] / results[baseline][-1]["seconds"]
    return results, left_resident


def report_pair(results, name, baseline):
    """`name` against `baseline`, run by run in the same rounds: wall time,
    and CPU time (user + system, less disturbed by a busy machine)."""
    for what in ("seconds", "cpu"):
        ratios = [a[what] / b[what] for a, b in zip(results[name], results[baseline])]
        print("  %-40s %9s %8.2f %15s" % ("sealed / unsealed, paired, " + ("wall" if what == "seconds" else "CPU"),
                                           "", statistics.median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios))))


def report(title, results):
    print(title)
    print("  %-40s %9s %8s %15s %9s %17s" % ("", "seconds", "x base", "ratio min-max", "CPU s", "peak RSS growth"))
    for name, runs in results.items():
        ratios = [r["ratio"] for r in runs]
        # A baseline's memory is that of cp, another process: not measured.
        memory = "%13.1f MiB" % (statistics.median(r["peak_growth"] for r in runs) / 2**20)
        print("  %-40s %9.3f %8.2f %15s %9.3f %17s" % (
            name, statistics.median(r["seconds"] for r in runs), statistics.median(ratios),
            "-" if "(base)" in name else "%.2f-%.2f" % (min(ratios), max(ratios)),
            statistics.median(r["cpu"] for r in runs), "-" if "(base)" in name else memory))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5, help="warm rounds")
    parser.add_argument("--cold-rounds", type=int, default=3)
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kx-bench-", dir=os.environ.get("BENCH_DIR"))
    figures = []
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
        made = {name: os.path.join(work, name + ".kx") for name in ("native", "sealed", "memory", "loop", "kernel")}
        copy = os.path.join(work, "copy")
        tmp_copy = os.path.join("/tmp", "kx-bench-copy-%d" % os.getpid())

        def creating(op, name):
            def run():
                fresh(made[name])
                return run_child(op, cfg, weights, names, made[name])
            return run

        def cp_fsync():
            fresh(copy)
            return run_child("cp-fsync", weights, copy)

        def create_contenders():
            return [
                ("cp + fsync (base)", cp_fsync),
                ("module createContainer + fsync", creating("native-create", "native")),
                ("module sealed createContainer + fsync", creating("sealed-create", "sealed")),
                ("Python in memory + fsync", creating("memory-create", "memory")),
                ("Python read/write loop + fsync", creating("loop-create", "loop")),
                ("Python copy_file_range + fsync", creating("kernel-create", "kernel")),
            ]

        def extract_contenders():
            return [
                ("cp to a new file in /tmp (base)", lambda: run_child("cp", made["native"], tmp_copy)),
                ("module extractContainer", lambda: run_child("native-extract", made["native"])),
                ("module sealed extractContainer", lambda: run_child("sealed-extract", made["sealed"])),
                ("Python in memory", lambda: run_child("memory-extract", made["native"])),
                ("Python read/write loop", lambda: run_child("loop-extract", made["native"])),
                ("Python copy_file_range", lambda: run_child("kernel-extract", made["native"])),
            ]

        for kind, rounds, cold in (("warm", options.rounds, False), ("cold", options.cold_rounds, True)):
            if rounds <= 0:
                continue
            create, create_left = paired_rounds(rounds, create_contenders(), "cp + fsync (base)",
                                                [cfg, weights, names] if cold else None)
            extract, extract_left = paired_rounds(rounds, extract_contenders(), "cp to a new file in /tmp (base)",
                                                  [made["native"], made["sealed"]] if cold else None)
            figures.append((kind, rounds, create, extract, max(create_left, extract_left)))
        identical = all(subprocess.run(["cmp", "-s", made["native"], made[n]]).returncode == 0
                        for n in ("memory", "loop", "kernel"))
        for path in (copy, tmp_copy):
            if os.path.exists(path):
                os.remove(path)
    finally:
        shutil.rmtree(work)

    print("weights file: %d MiB; medians of paired rounds, with the min-max spread of the ratios" % options.size_mib)
    for kind, rounds, create, extract, left in figures:
        print()
        if kind == "cold":
            print("COLD page cache (%d rounds): inputs evicted before every run (fsync + fadvise DONTNEED); "
                  "at most %.1f%% of an input was still resident" % (rounds, 100 * left))
        else:
            print("WARM page cache (%d rounds)" % rounds)
        report("create", create)
        report_pair(create, "module sealed createContainer + fsync", "module createContainer + fsync")
        report("extract", extract)
        report_pair(extract, "module sealed extractContainer", "module extractContainer")
    print()
    print("module, in-memory, loop and copy_file_range containers identical: %s" % identical)


if __name__ == "__main__":
    main()
