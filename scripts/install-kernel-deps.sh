#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Packages for the kernel-module build and its qemu test: the kernels' images
# and headers (Debian's default 6.1 through linux-image-amd64 and
# linux-headers-amd64, and each other kernel scripts/default-kernel.sh names,
# image and headers in one install so that their ABI numbers agree), qemu for
# a TCG guest, busybox for the guest's user space, e2fsprogs for the disk
# images, pahole (dwarves) for the layout cross-check, kmod/libelf for modinfo
# and objtool, xz for the kernels' compressed modules, dmsetup for the guest's
# device-mapper disks; for the debug kernels (scripts/debug-kernel.sh),
# Debian's kernel sources and what building them takes.
set -euo pipefail
cd "$(dirname "$0")"

packages=(linux-headers-amd64 linux-image-amd64 qemu-system-x86 busybox-static e2fsprogs cpio
    dwarves kmod libelf-dev xz-utils dmsetup
    linux-source-6.1 linux-source-6.12 bc bison flex libssl-dev make gcc)
while read -r release; do
    packages+=("linux-image-$release" "linux-headers-$release")
done < <(./default-kernel.sh --extra)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "kernel-module packages already installed"
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
