#!/usr/bin/env bash
# Lets the kernel run aarch64 programs through qemu: mounts binfmt_misc where
# needed and registers qemu-aarch64 from the qemu-user-static package.
# Exits 1, having said why, where this machine does not allow it.
set -euo pipefail

misc=/proc/sys/fs/binfmt_misc
entry="$misc/qemu-aarch64"
conf=/usr/lib/binfmt.d/qemu-aarch64.conf

if [ ! -e "$misc/register" ]; then
    if ! mount -t binfmt_misc binfmt_misc "$misc" 2> /dev/null; then
        echo "binfmt: cannot mount binfmt_misc at $misc (no kernel support or no permission)" >&2
        exit 1
    fi
fi
# The package's entry has the F flag: the kernel opens the emulator when it
# is registered, so it works inside a chroot that has no copy of it.  An
# entry without it (made by other tools) is replaced.
if [ -e "$entry" ]; then
    if grep -q '^flags: .*F' "$entry"; then
        if ! head -n1 "$entry" | grep -qx enabled; then
            echo 1 > "$entry" 2> /dev/null || { echo "binfmt: cannot enable $entry" >&2; exit 1; }
        fi
        exit 0
    fi
    echo -1 > "$entry" 2> /dev/null || { echo "binfmt: cannot replace $entry" >&2; exit 1; }
fi
if ! grep -v '^#' "$conf" > "$misc/register" 2> /dev/null; then
    echo "binfmt: the kernel refused to register qemu-aarch64 ($conf)" >&2
    exit 1
fi
