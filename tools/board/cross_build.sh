#!/usr/bin/env bash
# Builds every module and usbcam_reset for aarch64 into a folder of its own.
#
# Usage: cross_build.sh HOST_PYTHON INCLUDE_DIR BUILD_DIR OUTPUT_DIR [EXTRA_CXX_FLAGS]
#
# HOST_PYTHON is a host interpreter of the target's Python version (CMake asks
# it for the version); INCLUDE_DIR holds the target interpreter's headers.
# The module file suffix follows the target interpreter's ABI tag.
set -euo pipefail

host_python="$1"
include_dir="$2"
build_dir="$3"
output_dir="$4"
extra_flags="${5:-}"

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
venv="$repo/.venv/bin"

# The host's "cpython-37m-x86_64-linux-gnu" gives ".cpython-37m-aarch64-linux-gnu.so".
soabi="$("$host_python" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI") or "")')"
abi="$(echo "$soabi" | cut -d- -f1-2)"
if [[ "$abi" != cpython-3* ]]; then
    echo "cross_build: $host_python is no CPython 3 (SOABI '$soabi')" >&2
    exit 1
fi
suffix=".${abi}-aarch64-linux-gnu.so"

mkdir -p "$output_dir"
"$venv/cmake" -S "$repo" -B "$build_dir" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$venv/ninja" \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" \
    -DPython_EXECUTABLE="$host_python" \
    -DPython_INCLUDE_DIR="$include_dir" \
    -DPYTHON_MODULE_EXTENSION="$suffix" \
    -DKX_PYBIND11_PYTHON="$venv/python" \
    -DKX_OUTPUT_DIR="$output_dir" \
    -DCMAKE_CXX_FLAGS="$extra_flags" > /dev/null
# No target list: every module the project defines is built.
"$venv/cmake" --build "$build_dir"
