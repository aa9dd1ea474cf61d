#!/usr/bin/env bash
# Makes the Debian 12 arm64 root the suite runs in, or finds it made, and
# prints its path.  The root is cached outside the checkout, keyed by what it
# is made from (this script, the Debian suite, mirror and packages, and
# requirements.txt), so a later run on this machine finds it in seconds.
#
# Kept minimal: Python with venv and headers, and a C compiler for the tests'
# small helper libraries; everything the suite imports comes as aarch64
# wheels from the package index, installed into the venv /opt/kx.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
cache="${KX_BOARD_CACHE:-/var/cache/kx-board}"
suite=bookworm
packages=python3,python3-venv,python3-dev,gcc,libc6-dev
requirements="$repo/requirements.txt"
# shellcheck source-path=SCRIPTDIR
. "$here/root_mounts.sh"

log() { echo "make_root: $*" >&2; }
# Runs a command in the new root with a clean environment, not the host's.
in_root() {
    chroot "$partial" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# The Debian mirror this host's apt uses for the suite.
mirror="${KX_BOARD_MIRROR:-$(apt-cache policy 2> /dev/null \
    | awk -v want="$suite/main" '$3 == want { print $2; exit }')}"
if [ -z "$mirror" ]; then
    log "no mirror for Debian $suite in this host's apt sources (set KX_BOARD_MIRROR)"
    exit 1
fi

key="$( { cat "$here/make_root.sh" "$requirements"; echo "$suite $packages $mirror"; } \
    | sha256sum | cut -c1-16)"
root="$cache/root-$key"
if [ -f "$root/.complete" ]; then
    echo "$root"
    exit 0
fi

mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9
if [ -f "$root/.complete" ]; then   # made by another run meanwhile
    echo "$root"
    exit 0
fi

partial="$root.partial"
trap 'root_unmount_all "$partial"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
root_unmount_all "$partial"
rm -rf "$partial"

log "Debian $suite arm64 from $mirror into $root (first time on this machine: some minutes)"
started=$SECONDS
debootstrap --foreign --arch=arm64 --variant=minbase --include="$packages" \
    "$suite" "$partial" "$mirror" > "$cache/debootstrap.log" 2>&1 \
    || { log "debootstrap failed, see $cache/debootstrap.log"; exit 1; }
log "second stage under emulation"
in_root /debootstrap/debootstrap --second-stage >> "$cache/debootstrap.log" 2>&1 \
    || { log "second stage failed, see $cache/debootstrap.log and $partial/debootstrap/debootstrap.log"; exit 1; }
root_unmount_all "$partial"

log "wheels for the root's Python from the package index"
python_version="$(in_root python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
glibc_minor="$(in_root getconf GNU_LIBC_VERSION | sed 's/.*2\.//')"
platforms=(--platform linux_aarch64 --platform manylinux2014_aarch64)
for minor in $(seq 17 "$glibc_minor"); do
    platforms+=(--platform "manylinux_2_${minor}_aarch64")
done
wheels="$partial/var/tmp/wheels"   # /tmp gets a fresh tmpfs inside
mkdir -p "$wheels"
cp "$requirements" "$wheels/requirements.txt"
"$repo/.venv/bin/python" -m pip download --quiet --disable-pip-version-check --only-binary=:all: \
    --implementation cp --python-version "$python_version" "${platforms[@]}" \
    -d "$wheels" -r "$requirements"

log "venv /opt/kx under emulation"
root_mount "$partial"
in_root python3 -m venv /opt/kx
in_root /opt/kx/bin/python -m pip install --quiet --disable-pip-version-check \
    --no-index --find-links /var/tmp/wheels -r /var/tmp/wheels/requirements.txt
root_unmount_all "$partial"
rm -rf "$wheels" "$partial"/var/cache/apt/archives/*.deb "$partial/debootstrap"

touch "$partial/.complete"
mv "$partial" "$root"
log "made in $((SECONDS - started)) s"

# Roots made from older inputs are of no more use.
for old in "$cache"/root-*; do
    if [ "$old" != "$root" ] && [ -d "$old" ] && ! grep -qF " ${old}/" /proc/self/mountinfo; then
        log "removing the outdated $old"
        rm -rf "$old"
    fi
done
echo "$root"
