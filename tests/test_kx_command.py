"""The kx command as a whole: its entry points and what every subcommand shares."""
import importlib
import os
import re

import pytest

from tests.kx_helpers import ROOT, run_kx

COMMANDS = ["pack", "unpack", "info", "keygen", "verify", "cameras", "grab", "gps", "doctor", "simulate", "record", "replay"]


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


@pytest.mark.parametrize("args", [
    ["-v", "pack", "a.cfg", "a.weights", "a.names", "a.kx"],
    ["pack", "-v", "a.cfg", "a.weights", "a.names", "a.kx"],
    ["pack", "a.cfg", "a.weights", "a.names", "a.kx", "--verbose"],
])
def test_global_options_go_before_or_after_the_subcommand(tmp_path, args):
    for name in ("a.cfg", "a.weights", "a.names"):
        (tmp_path / name).write_bytes(b"x" * 20)
    result = run_kx(*args, root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[:2] == ["creating container...", "done."]


def test_version_names_the_package_and_each_built_module_and_writes_nothing(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    result = run_kx("--version", root_path=root, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    lines = result.stdout.splitlines()
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        version = re.search(r'^version\s*=\s*"([^"]+)"', f.read(), re.M).group(1)
    assert lines[0].startswith("kx-libs %s" % version)
    rows = dict(line.split(None, 1) for line in lines[1:])
    assert list(rows) == ["kx_logger", "kx_container", "kx_camera_basler", "kx_camera_alliedvision", "kx_gps"]
    assert rows["kx_camera_basler"] == importlib.import_module("libs.kx_camera_basler").version
    assert rows["kx_container"] == "built (no version text)"
    # Without the Vimba binding the module cannot load; the line says why.
    assert rows["kx_camera_alliedvision"].startswith("built, not importable: ") and "vimba" in rows[
        "kx_camera_alliedvision"]
    assert os.listdir(str(tmp_path)) == ["root"] and os.listdir(str(root)) == []  # no logs directory anywhere
