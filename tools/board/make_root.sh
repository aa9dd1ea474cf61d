#!/usr/bin/env bash
# Makes the arm64 root the suite runs in, or finds it made, and prints its
# path and, on a second line, the path of its Python environment inside it.
#
# Two layers, each cached outside the checkout and made again only when what
# it is made from changes: the bare Debian root (make_base_root.sh, minutes,
# mostly emulated package scripts), and the venv /opt/kx-KEY with the aarch64
# wheels of requirements.txt, keyed by this script and requirements.txt.
# The wheels are installed by the host's pip straight into the venv's
# site-packages (and compiled by the host's Python of the same version), so a
# change of the pins costs seconds, not an emulated pip.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
cache="${KX_BOARD_CACHE:-/var/cache/kx-board}"
requirements="$repo/requirements.txt"
# shellcheck source-path=SCRIPTDIR
. "$here/root_mounts.sh"

log() { echo "make_root: $*" >&2; }

root="$("$here/make_base_root.sh")"
key="$(cat "$here/make_root.sh" "$requirements" | sha256sum | cut -c1-16)"
venv="/opt/kx-$key"
if [ -f "$root$venv/.complete" ]; then
    printf '%s\n%s\n' "$root" "$venv"
    exit 0
fi

exec 9> "$cache/.venv.lock"
flock 9
if [ -f "$root$venv/.complete" ]; then   # made by another run meanwhile
    printf '%s\n%s\n' "$root" "$venv"
    exit 0
fi

started=$SECONDS
partial="$root$venv.partial"
rm -rf "$partial"
python_version="$(chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin python3 -c \
    'import sys; print("%d.%d" % sys.version_info[:2])')"
glibc_minor="$(chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin getconf GNU_LIBC_VERSION | sed 's/.*2\.//')"
log "venv $venv for Python $python_version from the package index's aarch64 wheels"
# A venv without pip: its interpreter is the root's; the host fills it, with
# the pip that the root's ensurepip would have given (the tests read pins with
# pip's own parser).
pip_version=23.0.1
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin python3 -m venv --without-pip "$venv.partial"
site="$partial/lib/python$python_version/site-packages"
platforms=(--platform linux_aarch64 --platform manylinux2014_aarch64)
for minor in $(seq 17 "$glibc_minor"); do
    platforms+=(--platform "manylinux_2_${minor}_aarch64")
done
"$repo/.venv/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=:all: \
    --implementation cp --python-version "$python_version" "${platforms[@]}" \
    --target "$site" -r "$requirements" "pip==$pip_version"
# The venv's scripts would name the partial folder; the suite runs `python -m`.
rm -rf "$site/bin"
# A venv's own paths name the folder it was made in.
sed -i "s#$venv.partial#$venv#g" "$partial/pyvenv.cfg"
touch "$partial/.complete"
mv "$partial" "$root$venv"
log "venv made in $((SECONDS - started)) s"

# Venvs made from older pins are of no more use.
for old in "$root"/opt/kx-*; do
    [ "$old" = "$root$venv" ] || rm -rf "$old"
done
printf '%s\n%s\n' "$root" "$venv"
