#!/usr/bin/env bash
# `make wheel-board`: the wheel for the box (CPython 3.7 on aarch64) in dist/,
# from the same build backend as the host wheel, checked file by file for
# what the box can load.
#
# Usage: wheel.sh HOST_PYTHON37
set -euo pipefail

python37="$1"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$repo/tools/board"
python="$repo/.venv/bin/python"

wheel="$("$python" "$here/build_wheel.py" "$python37" "$repo/dist" | tail -n1)"
"$python" "$here/check_elf.py" "$wheel"

# Installed as pip on the box installs it, the wheel gives the `kx` command.
target="$(mktemp -d)"
trap 'rm -rf "$target"' EXIT
"$python" -m pip install --quiet --no-deps --no-index --target "$target" --only-binary=:all: \
    --platform linux_aarch64 --python-version 3.7 --implementation cp --abi cp37m "$wheel" 2> /dev/null
if [ ! -x "$target/bin/kx" ] || [ ! -f "$target/libs/kx_cli/main.py" ]; then
    echo "wheel-board: pip install of $wheel gives no kx command" >&2
    exit 1
fi
echo "wheel-board: $wheel"
