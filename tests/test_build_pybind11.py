"""The build takes pybind11 only from the interpreter that builds, in exactly
the pinned version: modules built with another pybind11 fail at import
("PyCapsule_GetName called with invalid PyCapsule object")."""
import os
import shutil
import stat
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CMAKE = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")

pytestmark = pytest.mark.skipif(not CMAKE or not shutil.which("c++"), reason="needs cmake and a C++ compiler")


def interpreter_with_pybind11(tmp_path, version):
    """A stand-in for an interpreter whose `-m pybind11 --cmakedir` names a pybind11 of `version`."""
    share = tmp_path / "pybind11" / "share" / "cmake" / "pybind11"
    share.mkdir(parents=True)
    (share / "pybind11Config.cmake").write_text("set(pybind11_FOUND TRUE)\n")
    (share / "pybind11ConfigVersion.cmake").write_text(
        'set(PACKAGE_VERSION "%s")\n'
        "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
        'if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)\n  set(PACKAGE_VERSION_EXACT TRUE)\nendif()\n'
        % version)
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\necho '%s'\n" % share)
    python.chmod(python.stat().st_mode | stat.S_IXUSR)
    return python


def configure(tmp_path, pybind11_python):
    return subprocess.run(
        [CMAKE, "-S", ROOT, "-B", str(tmp_path / "build"), "-DPython_EXECUTABLE=" + sys.executable,
         "-DKX_PYBIND11_PYTHON=" + str(pybind11_python), "-DKX_OUTPUT_DIR=" + str(tmp_path / "out")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)


def words(text):
    """CMake wraps its messages: the text with every run of white space as one blank."""
    return " ".join(text.split())


def test_another_pybind11_of_the_building_interpreter_stops_the_build(tmp_path):
    done = configure(tmp_path, interpreter_with_pybind11(tmp_path, "3.1.0"))
    assert done.returncode != 0
    assert 'exactly matches requested version "2.13.6"' in words(done.stdout), done.stdout
    assert "version: 3.1.0" in words(done.stdout), done.stdout


def test_an_interpreter_without_pybind11_is_named(tmp_path):
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\necho 'No module named pybind11' >&2\nexit 1\n")
    python.chmod(python.stat().st_mode | stat.S_IXUSR)
    done = configure(tmp_path, python)
    assert done.returncode != 0
    assert "pybind11 2.13.6 is not installed for %s" % python in words(done.stdout), done.stdout
