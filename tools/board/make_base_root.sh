#!/usr/bin/env bash
# Makes the bare Debian 12 arm64 root (Python with venv and headers, and a C
# compiler for the tests' small helper libraries), or finds it made, and
# prints its path.  It is cached outside the checkout, keyed by what it is
# made from (this script, the Debian suite, mirror and packages), so only a
# change of those makes it again; the Python packages are a layer of their
# own on top (make_root.sh).
#
# The second stage runs Debian's package scripts under emulation: the slow
# part, some minutes.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${KX_BOARD_CACHE:-/var/cache/kx-board}"
suite=bookworm
packages=python3,python3-venv,python3-dev,gcc,libc6-dev
# shellcheck source-path=SCRIPTDIR
. "$here/root_mounts.sh"

log() { echo "make_base_root: $*" >&2; }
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

key="$( { cat "$here/make_base_root.sh"; echo "$suite $packages $mirror"; } | sha256sum | cut -c1-16)"
root="$cache/base-$key"
if [ -f "$root/.complete" ]; then
    echo "$root"
    exit 0
fi

mkdir -p "$cache"
exec 9> "$cache/.base.lock"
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
rm -rf "$partial"/var/cache/apt/archives/*.deb "$partial/debootstrap"

touch "$partial/.complete"
mv "$partial" "$root"
log "made in $((SECONDS - started)) s"

# Roots made from older inputs are of no more use.
for old in "$cache"/base-* "$cache"/root-*; do
    if [ "$old" != "$root" ] && [ -d "$old" ] && ! grep -qF " ${old}/" /proc/self/mountinfo; then
        log "removing the outdated $old"
        rm -rf "$old"
    fi
done
echo "$root"
