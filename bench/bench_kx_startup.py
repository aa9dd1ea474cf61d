"""How long `kx` takes to start, against `python -c pass` in the same run.

Each round runs every contender once in a fresh interpreter, in a rotating
order; a contender's ratio is taken against the baseline of the same round.
The figures are the median ratio over the rounds and the spread (min, max).

- kx --version: argument parsing and the version line only.
- kx verify: of a small container packed here before the clock starts.
- kx mark: with no recording running (it finds none and says so).

kx runs as its console script does (no runpy). --checkout runs the kx of
another checkout (one with the built modules), for a before/after in one way.

    .venv/bin/python bench/bench_kx_startup.py [--rounds 30] [--checkout DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# What the `kx` console script runs.
KX = "import sys; from libs.kx_cli.main import main; sys.exit(main())"


def _small_container(folder, checkout):
    paths = []
    for name, data in (("net.cfg", b"[net]\n" * 16), ("net.weights", b"\0" * 4096), ("names", b"a\nb\n")):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    out = os.path.join(folder, "model.kxc")
    subprocess.run([sys.executable, "-c", KX, "pack"] + paths + [out], cwd=checkout, check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, ROOT_PATH=folder))
    return out


def _timed(argv, env, checkout):
    start = time.perf_counter()
    subprocess.run(argv, cwd=checkout, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--checkout", default=ROOT, help="the checkout whose kx runs (default: this one)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kx-startup-") as folder:
        env = dict(os.environ, ROOT_PATH=folder, KX_RUN_DIR=folder)
        container = _small_container(folder, args.checkout)
        kx = [sys.executable, "-c", KX]
        contenders = [
            ("python -c pass", [sys.executable, "-c", "pass"]),
            ("kx --version", kx + ["--version"]),
            ("kx verify", kx + ["verify", container]),
            ("kx mark", kx + ["mark", "startup"]),
        ]
        times = {name: [] for name, _ in contenders}
        for round_number in range(args.rounds):
            shift = round_number % len(contenders)
            for name, argv in contenders[shift:] + contenders[:shift]:
                times[name].append(_timed(argv, env, args.checkout))
    base = times["python -c pass"]
    print("python -c pass: median %.1f ms over %d rounds" % (statistics.median(base) * 1000, args.rounds))
    for name, _ in contenders[1:]:
        ratios = [t / b for t, b in zip(times[name], base)]
        print("%-14s %5.1f ms  %.2fx python -c pass (spread %.2f-%.2f)" % (
            name, statistics.median(times[name]) * 1000, statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
