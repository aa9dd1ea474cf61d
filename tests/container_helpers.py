"""What the container tests share: model files, instances whose unpacked
files are removed afterwards, a fixed clock for known unpacked names, and a
fresh interpreter to run a container operation in."""
import os
import random
import subprocess
import sys
import types

import pytest


@pytest.fixture
def make_file(tmp_path):
    def make(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return make


def payload(n, seed=0):
    return random.Random(seed * 7919 + n).getrandbits(8 * n).to_bytes(n, "little") if n else b""


@pytest.fixture
def model(make_file):
    """Configuration, weights and names files of 100, 5000 and 20 bytes."""
    contents = (payload(100, 1), payload(5000, 2), "cat\ndog\nvogel \u20ac\n".encode("utf-8"))
    paths = [make_file(n, c) for n, c in zip(("net.cfg", "net.weights", "net.names"), contents)]
    return types.SimpleNamespace(paths=paths, contents=contents)


@pytest.fixture
def unpacked():
    """Instances whose unpacked files are removed after the test."""
    made = []
    yield made
    for box in made:
        for name in ("tmp_cfg", "tmp_weight", "tmp_names"):
            path = getattr(box, name, None)
            if path and os.path.lexists(path):
                os.remove(path)


def tmp_files(box):
    return [box.tmp_cfg, box.tmp_weight, box.tmp_names]


class FixedClock:
    """Stands in for the module's `time` so the unpacked names are known."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


def unpacked_names(now):
    return ["/tmp/%s%s" % (now, suffix) for suffix in ("cache1", "cachedisk1", "cachemem1")]


def run_python(code, *args, env=None):
    """Runs `code` in a fresh interpreter with the checkout as argv[1] and `args` after it."""
    return subprocess.run([sys.executable, "-c", code, os.getcwd()] + [str(a) for a in args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
