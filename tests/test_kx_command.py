"""The kx command as a whole: its entry points and what every subcommand shares."""
import importlib
import os
import re
import subprocess
import sys

import pytest

from tests.kx_helpers import ROOT, run_kx

COMMANDS = ["pack", "unpack", "info", "keygen", "verify", "cameras", "grab", "gps", "doctor", "simulate", "record",
            "replay", "mark", "export", "serve", "publish", "model", "fleet", "upload", "timesync"]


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
    args = ["pack", "a.cfg", "a.weights", "a.names", "a.kx", "--force"]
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


def test_version_is_one_line_and_doctor_names_each_built_module_and_neither_writes(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    result = run_kx("--version", root_path=root, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        version = re.search(r'^version\s*=\s*"([^"]+)"', f.read(), re.M).group(1)
    assert result.stdout == "kx-libs %s (checkout %s), python %d.%d.%d\n" % ((version, ROOT) + sys.version_info[:3])

    doctor = run_kx("doctor", root_path=root, cwd=tmp_path)
    line = next(line for line in doctor.stdout.splitlines() if "kx modules" in line)
    detail = line.split("kx modules", 1)[1]
    assert "kx-libs %s" % version in detail
    rows = dict(part.strip().split(None, 1) for part in detail.split("(", 1)[1].rsplit(")", 1)[0].split(";")[1:])
    assert list(rows) == ["kx_logger", "kx_container", "kx_camera_basler", "kx_camera_alliedvision", "kx_gps"]
    assert rows["kx_camera_basler"] == importlib.import_module("libs.kx_camera_basler").version
    assert rows["kx_container"] == "built (no version text)"
    # Without the Vimba binding the module cannot load; the line says why.
    assert rows["kx_camera_alliedvision"].startswith("built, not importable: ") and "vimba" in rows[
        "kx_camera_alliedvision"]
    assert os.listdir(str(tmp_path)) == ["root"]  # no logs directory beside it


def test_the_checkouts_kx_runs_with_its_environment_from_any_folder(tmp_path):
    result = subprocess.run([os.path.join(ROOT, "kx"), "--version"], cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=120,
                            env=dict(os.environ, PATH="/usr/bin:/bin"))
    if not os.path.exists(os.path.join(ROOT, ".venv", "bin", "python")):  # a checkout that make has not set up
        assert result.returncode == 1 and "run make in" in result.stderr, result.stderr
        return
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("kx-libs ") and result.stdout.count("\n") == 1
