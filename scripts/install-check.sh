#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Installs the module (for every kernel CI tests) into a scratch root the way a
# user's `make -C kmod install` does, and checks that it landed where modprobe
# looks; removes the scratch root afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
for kver in $("$root/scripts/default-kernel.sh" --all); do
    make -s -C "$root/kmod" KVER="$kver" install INSTALL_MOD_PATH="$dest" >/dev/null
    found=$(find "$dest/lib/modules/$kver/updates" -name 'vskdriver.ko*' | head -n1)
    [ -n "$found" ] || {
        echo "install-check: $kver: no vskdriver.ko under $dest/lib/modules/$kver/updates" >&2
        exit 1
    }
    echo "install-check: $kver: ${found#"$dest"}"
done
