"""kx doctor: one line per need, status 1 when any is missing."""
import json
import os
import pty

import pytest

from tests.kx_helpers import run_kx, without_pyubx2_env

CHECKS = ["GPIO 264", "usb-devices", "usbcam_reset", "log directory", "Basler SDK", "Vimba SDK",
          "numpy", "OpenCV", "pyserial", "pycryptodome", "pyubx2", "mcap", "zstandard", "prometheus",
          "receiver port", "kx modules"]


@pytest.fixture
def box_root(tmp_path):
    """An application root with its reset program and log directory."""
    (tmp_path / "libs").mkdir()
    program = tmp_path / "libs" / "usbcam_reset"
    program.write_bytes(b"#!/bin/sh\n")
    os.chmod(str(program), 0o755)
    (tmp_path / "logs").mkdir()
    return tmp_path


def lines_by_check(result):
    found = {}
    for line in result.stdout.splitlines():
        status, rest = line.split(None, 1)
        name = next(n for n in CHECKS if rest.startswith(n))
        found[name] = (status, rest[len(name):].strip())
    return found


def test_one_line_per_check_and_status_follows_them(box_root):
    master, slave = pty.openpty()
    try:
        result = run_kx("doctor", "--port", os.ttyname(slave), root_path=box_root)
    finally:
        os.close(master)
        os.close(slave)
    found = lines_by_check(result)
    assert list(found) == CHECKS
    assert found["usbcam_reset"] == ("OK", os.path.join(str(box_root), "libs", "usbcam_reset"))
    assert found["log directory"][0] == "OK"
    assert found["receiver port"][0] == "OK"
    assert found["Basler SDK"][0] == "OK" and "pypylon" in found["Basler SDK"][1]
    assert result.returncode == (0 if all(s == "OK" for s, _ in found.values()) else 1)
    assert result.stderr == ""


@pytest.mark.parametrize("damage, check, detail", [
    (lambda root: os.chmod(str(root / "libs" / "usbcam_reset"), 0o644), "usbcam_reset", "is not executable"),
    (lambda root: os.remove(str(root / "libs" / "usbcam_reset")), "usbcam_reset", "missing"),
    (lambda root: (os.rmdir(str(root / "logs")), (root / "logs").write_text("")), "log directory",
     "is not a directory"),
    (lambda root: (root / "port").write_text(""), "receiver port", "is not a serial device"),
])
def test_a_missing_need_is_reported_and_fails(box_root, damage, check, detail):
    damage(box_root)
    result = run_kx("doctor", "--port", box_root / "port", root_path=box_root)
    status, text = lines_by_check(result)[check]
    assert status == "FAIL" and detail in text
    assert result.returncode == 1


def test_without_root_path_the_working_directory_counts(box_root):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env.pop("ROOT_PATH", None)
    result = run_kx("doctor", root_path=box_root, env=env)
    assert lines_by_check(result)["usbcam_reset"] == ("OK", "./libs/usbcam_reset")


def test_every_run_time_import_is_checked_and_a_missing_one_named(box_root):
    env = without_pyubx2_env(box_root)
    result = run_kx("doctor", root_path=box_root, env=env)
    found = lines_by_check(result)
    assert found["pyubx2"][0] == "FAIL" and "kx-libs[gnss]" in found["pyubx2"][1]
    # Without the simulated API in place, the vendor's binding is missing here.
    assert found["Vimba SDK"][0] == "FAIL" and "vimba" in found["Vimba SDK"][1]
    for name in ("numpy", "OpenCV", "pyserial", "pycryptodome"):
        assert found[name][0] == "OK", found[name]
    assert result.returncode == 1


def test_json_holds_the_same_checks(box_root):
    human = lines_by_check(run_kx("doctor", root_path=box_root))
    result = run_kx("doctor", "--json", root_path=box_root)
    document = json.loads(result.stdout)
    assert [c["name"] for c in document["checks"]] == CHECKS
    assert {c["name"]: ("OK" if c["ok"] else "FAIL", c["detail"]) for c in document["checks"]} == human
    assert document["healthy"] is all(c["ok"] for c in document["checks"])
    assert result.returncode == (0 if document["healthy"] else 1)
