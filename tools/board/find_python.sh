#!/usr/bin/env bash
# Prints the path of a working CPython X.Y interpreter, or nothing (exit 1).
#
# Usage: find_python.sh 3.7
#
# A pyenv shim such as `python3.7` exists on PATH even when pyenv has not
# selected that version, and then fails when run; so every candidate is run
# once and kept only if it really is CPython X.Y.
set -euo pipefail

version="${1:?usage: find_python.sh X.Y}"

candidates() {
    command -v "python${version}" || true
    if command -v pyenv > /dev/null 2>&1; then
        local root
        root="$(pyenv root 2> /dev/null || true)"
        if [ -n "$root" ]; then
            # Newest patch release first.
            ls -d "$root/versions/${version}".*/bin/"python${version}" 2> /dev/null | sort -r -V || true
        fi
    fi
    ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/${version}".*/bin/"python${version}" 2> /dev/null | sort -r -V || true
    for dir in /usr/local/bin /usr/bin /opt/python/bin /opt/python*/bin; do
        echo "$dir/python${version}"
    done
}

while read -r candidate; do
    if [ -z "$candidate" ] || [ ! -x "$candidate" ]; then
        continue
    fi
    found="$("$candidate" -c 'import platform, sys
if platform.python_implementation() == "CPython":
    print("%d.%d" % sys.version_info[:2])' 2> /dev/null || true)"
    if [ "$found" = "$version" ]; then
        # The interpreter's own path, not a shim's.
        "$candidate" -c 'import sys; print(sys.executable)'
        exit 0
    fi
done < <(candidates)
exit 1
