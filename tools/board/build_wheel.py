"""The box's wheel (CPython 3.7 on aarch64) from the project's build backend.

Usage: python build_wheel.py HOST_PYTHON37 DIST_DIR

Runs scikit-build-core's wheel hook, as `pip wheel` does for the host wheel,
so both wheels get their files, metadata and `kx` console script from
pyproject.toml alike. Only what the target differs in is given: the aarch64
toolchain (cmake/aarch64-linux-gnu.cmake, tools/board/zig-c++), the 3.7
headers and module suffix of HOST_PYTHON37 (an x86_64 CPython 3.7: its
headers build modules byte-identical to an aarch64 pyconfig.h's), and the
wheel's tag. scikit-build-core takes the tag from the interpreter it runs in
and has no setting for a foreign one (it cross-builds for macOS and Windows
only), so the target's tag stands in for that interpreter's here. The
backend must run in the interpreter that has the pinned pybind11 and
scikit-build-core (.venv): pybind11 is that interpreter's (CMakeLists.txt).
Prints the wheel's path.
"""
import json
import os
import subprocess
import sys

import packaging.tags

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLATFORM = "linux_aarch64"  # the platform tag every pip on the box accepts, old ones too


def target_python(python37):
    """Version, ABI, headers and prefix of the target's interpreter, from its x86_64 twin."""
    found = subprocess.run([python37, "-c", (
        "import json, sys, sysconfig; print(json.dumps({'version': '%d%d' % sys.version_info[:2], "
        "'abiflags': sys.abiflags, 'soabi': sysconfig.get_config_var('SOABI') or '', "
        "'include': sysconfig.get_paths()['include'], 'prefix': sys.prefix}))")],
        stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    target = json.loads(found)
    if not target["soabi"].startswith("cpython-3"):
        sys.exit("build_wheel: %s is no CPython 3 (SOABI %r)" % (python37, target["soabi"]))
    return target


def config_settings(python37, target, build_dir):
    # "cpython-37m-x86_64-linux-gnu" gives ".cpython-37m-aarch64-linux-gnu.so".
    suffix = "." + "-".join(target["soabi"].split("-")[:2]) + "-aarch64-linux-gnu.so"
    defines = {
        "CMAKE_TOOLCHAIN_FILE": os.path.join(REPO, "cmake", "aarch64-linux-gnu.cmake"),
        "Python_EXECUTABLE": python37,
        "Python_ROOT_DIR": target["prefix"],
        "Python_INCLUDE_DIR": target["include"],
        "PYTHON_MODULE_EXTENSION": suffix,
        "KX_PYBIND11_PYTHON": sys.executable,
    }
    settings = {"cmake.define." + name: value for name, value in defines.items()}
    settings["build-dir"] = build_dir
    return settings


def main(python37, dist_dir):
    target = target_python(python37)
    abi = "cp%s%s" % (target["version"], target["abiflags"])
    tag = packaging.tags.Tag("cp" + target["version"], abi, PLATFORM)
    packaging.tags.sys_tags = lambda **kwargs: iter([tag])
    build_dir = os.path.join(REPO, "build", "board-cp%s" % target["version"], "wheel")

    from scikit_build_core import build as backend

    os.chdir(REPO)  # where a build frontend runs the backend
    os.makedirs(dist_dir, exist_ok=True)
    # The backend's own output (CMake, the compiler) goes to standard error.
    saved = os.dup(1)
    os.dup2(2, 1)
    try:
        name = backend.build_wheel(os.path.abspath(dist_dir), config_settings(python37, target, build_dir))
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)
    print(os.path.join(os.path.abspath(dist_dir), name))


if __name__ == "__main__":
    main(*sys.argv[1:])
