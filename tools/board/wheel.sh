#!/usr/bin/env bash
# `make wheel-board`: the wheel for the box (CPython 3.7 on aarch64) in dist/,
# checked file by file for what the box can load.
#
# Usage: wheel.sh HOST_PYTHON37
#
# The 3.7 headers come from the host's 3.7: the modules built with them are
# byte-identical to those built with an aarch64 pyconfig.h.
set -euo pipefail

python37="$1"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$repo/tools/board"
build="$repo/build/board-cp37"
python="$repo/.venv/bin/python"

include="$("$python37" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
rm -rf "$build/out"
"$here/cross_build.sh" "$python37" "$include" "$build/cmake" "$build/out"

# linux_aarch64: the platform tag every pip on the box accepts, old ones too.
tag="cp37-cp37m-linux_aarch64"
wheel="$("$python" "$here/pack_wheel.py" "$build/out" "$tag" "$repo/dist")"
"$python" "$here/check_elf.py" "$wheel"
echo "wheel-board: $wheel"
