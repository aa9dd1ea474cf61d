# shellcheck shell=bash
# Mounts for working inside the arm64 root; sourced by the scripts that chroot.
# root_unmount_all undoes every mount below the root, whoever made it, so it
# serves as the exit trap whatever happened before.

# root_mount ROOT: what the suite needs inside: /proc, /sys, a private set of
# pseudo-terminals, shared memory and an empty /tmp.
root_mount() {
    local root="$1"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mkdir -p "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    ln -sf pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs tmpfs "$root/dev/shm"
    mount -t tmpfs tmpfs "$root/tmp"
}

# root_unmount_all ROOT: deepest first; lazily where something still holds one.
root_unmount_all() {
    local root mountpoint
    root="$(realpath "$1")"
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo \
        | sort -r | while read -r mountpoint; do
            umount "$mountpoint" 2> /dev/null || umount -l "$mountpoint" || true
        done
}
