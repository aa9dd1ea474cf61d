"""The check `make wheel-board` runs on the box's files must be able to fail.

It is run here on the modules this suite imports: on a host that is not
aarch64 they are exactly what the box cannot load.
"""
import importlib.util
import os
import platform
import shutil
import subprocess
import sys
import zipfile

import pytest

import libs.kx_logger

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "tools", "board", "check_elf.py")
ON_AARCH64 = platform.machine() == "aarch64"

pytestmark = pytest.mark.skipif(not shutil.which("readelf"), reason="readelf (binutils) not installed")


def run_check(*paths):
    done = subprocess.run([sys.executable, CHECK] + [str(p) for p in paths],
                          stdout=subprocess.PIPE, universal_newlines=True, timeout=120)
    return done.returncode, done.stdout


@pytest.fixture
def module_copy(tmp_path):
    folder = tmp_path / "libs"
    folder.mkdir()
    shutil.copy(libs.kx_logger.__file__, str(folder))
    return folder


@pytest.fixture
def checker():
    found = importlib.util.spec_from_file_location("check_elf", CHECK)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_a_module_of_this_machine(module_copy):
    status, out = run_check(module_copy)
    if ON_AARCH64:
        assert status == 0, out
        assert "1 ELF files; highest versions needed: GLIBC_2." in out
    else:
        assert status == 1
        assert "not AArch64" in out


def test_a_module_without_its_entry(module_copy):
    (name,) = os.listdir(str(module_copy))
    os.rename(str(module_copy / name), str(module_copy / ("kx_other" + name[name.index("."):])))
    status, out = run_check(module_copy)
    assert status == 1
    assert "does not export PyInit_kx_other" in out


def test_symbol_versions_over_the_limit(module_copy, checker, monkeypatch, capsys):
    monkeypatch.setitem(checker.LIMITS, "GLIBC", (2, 0))
    assert checker.main([str(module_copy)]) == 1
    out = capsys.readouterr().out
    assert "needs GLIBC_2." in out and ", newer than GLIBC_2.0" in out


@pytest.mark.parametrize("content", [None, b"not an ELF file"])
def test_nothing_to_check_fails(tmp_path, content):
    wheel = tmp_path / "empty.whl"
    with zipfile.ZipFile(str(wheel), "w") as archive:
        if content is not None:
            archive.writestr("libs/readme.txt", content)
    status, out = run_check(wheel)
    assert (status, out.strip()) == (1, "empty.whl: no ELF files")
