#!/usr/bin/env bash
# `make test-aarch64`: the whole suite on aarch64 under qemu, in a Debian 12
# arm64 root (made by make_root.sh when what it holds changes), against modules
# cross-built for that root's Python.  Extra arguments go to pytest.
#
# Needs root (debootstrap, chroot, mounts, binfmt).  Where this machine cannot
# run aarch64 programs it says so and exits 0: there is nothing to test on.
set -euo pipefail

# --prepare: only the root and the cross build, for a later run.
prepare=
if [ "${1:-}" = "--prepare" ]; then
    prepare=1
    shift
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$repo/build/board-aarch64"
# shellcheck source-path=SCRIPTDIR
. "$here/root_mounts.sh"

skip() {
    echo "test-aarch64: SKIPPED, $*"
    exit 0
}

[ "$(id -u)" = 0 ] || skip "it needs root for debootstrap, chroot, mounts and binfmt registration"
"$here/host_packages.sh"
"$here/binfmt.sh" || skip "this machine cannot register qemu for aarch64 programs (binfmt_misc)"

started=$SECONDS
made="$("$here/make_root.sh")"
root="$(sed -n 1p <<< "$made")"
venv="$(sed -n 2p <<< "$made")"
echo "test-aarch64: root $root with $venv ready after $((SECONDS - started)) s"

# Modules for the root's Python, with its own headers; Debian's pyconfig.h
# forwards to the multiarch folder below the root's /usr/include.
python_include="$(ls -d "$root"/usr/include/python3.*/ | head -n1)"
version="$(basename "$python_include" | sed 's/^python//')"
host_python="$("$here/find_python.sh" "$version")" \
    || { echo "test-aarch64: no host CPython $version, which the cross build needs as its interpreter"; exit 1; }
rm -rf "$build/out"
"$here/cross_build.sh" "$host_python" "${python_include%/}" "$build/cmake" "$build/out" \
    "-idirafter $root/usr/include"
"$repo/.venv/bin/python" "$here/check_elf.py" "$build/out"
if [ -n "$prepare" ]; then
    echo "test-aarch64: root and cross build ready after $((SECONDS - started)) s"
    exit 0
fi

# A copy of the checkout with the aarch64 files in its libs/, and the
# receiver captures beside it where the checkout has them.
stage="$build/stage"
rm -rf "$stage"
mkdir -p "$stage/kx"
tar -C "$repo" --exclude=./.git --exclude='./.venv*' --exclude=./build --exclude=./dist \
    --exclude=./logs --exclude=__pycache__ --exclude=.pytest_cache \
    --exclude='./libs/*.so' --exclude=./libs/usbcam_reset -cf - . | tar -C "$stage/kx" -xf -
cp -p "$build/out"/* "$stage/kx/libs/"
if [ -d "$repo/../shared/data" ]; then
    mkdir -p "$stage/shared"
    cp -r "$repo/../shared/data" "$stage/shared/"
fi

# One run at a time inside the root: each mounts its own /tmp and stage there.
exec 8> "$(dirname "$root")/.in-use"
flock 8
trap 'root_unmount_all "$root"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
root_mount "$root"
mkdir -p "$root/srv/stage"
mount --bind "$stage" "$root/srv/stage"

echo "test-aarch64: the suite under emulation (slower than natively)"
status=0
# KX_EMULATED: tests skip what the emulator distorts (its translated code counts in a process's RSS).
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH="$venv/bin:/usr/bin:/bin" KX_EMULATED=1 \
    /bin/sh -c 'cd /srv/stage/kx && exec python -m pytest -q -p no:cacheprovider "$@"' pytest "$@" \
    || status=$?
echo "test-aarch64: done in $((SECONDS - started)) s"
exit "$status"
