#!/usr/bin/env bash
# Installs the host tools that make and run the arm64 root, if missing:
# debootstrap and the static qemu user-mode emulator (with its binfmt entry).
set -euo pipefail

if command -v debootstrap > /dev/null && [ -x /usr/bin/qemu-aarch64-static ] \
        && [ -f /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
    exit 0
fi
if ! command -v apt-get > /dev/null; then
    echo "host_packages: no apt-get here to install debootstrap and qemu-user-static" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends debootstrap qemu-user-static > /dev/null
