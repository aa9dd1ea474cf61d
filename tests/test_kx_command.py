"""The kx command as a whole: its entry points and what every subcommand shares."""
import importlib
import os
import re

from tests.kx_helpers import ROOT, run_kx

COMMANDS = ["pack", "unpack", "info", "cameras", "grab", "gps", "doctor", "record", "replay"]


def test_console_script_and_module_run_the_same_main(tmp_path):
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        target = re.search(r'^kx\s*=\s*"([\w.]+):(\w+)"', f.read(), re.M)
    assert target, "no kx entry in [project.scripts]"
    main = getattr(importlib.import_module(target.group(1)), target.group(2))
    assert main is importlib.import_module("libs.kx_cli.main").main

    result = run_kx("--help", root_path=tmp_path)
    assert result.returncode == 0
    listed = re.findall(r"^    (\w+)\s", result.stdout, re.M)
    assert listed == COMMANDS


def test_verbose_shows_the_modules_own_lines(tmp_path):
    for name in ("a.cfg", "a.weights", "a.names"):
        (tmp_path / name).write_bytes(b"x" * 20)
    args = ["pack", "a.cfg", "a.weights", "a.names", "a.kx"]
    quiet = run_kx(*args, root_path=tmp_path)
    verbose = run_kx("-v", *args, root_path=tmp_path)
    assert quiet.stdout.splitlines()[0].startswith("packed a.kx")
    assert verbose.stdout.splitlines()[:2] == ["creating container...", "done."]
    assert verbose.stdout.splitlines()[2:] == quiet.stdout.splitlines()
