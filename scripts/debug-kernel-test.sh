#!/usr/bin/env bash
# The module's qemu scenarios on the debug kernel (scripts/debug-kernel.sh:
# KASAN, lockdep, kmemleak, debug objects, atomic-sleep checks, fault
# injection), every scenario of kmod/scenario by default, each followed by a
# kmemleak scan after the module's unload; a run passes only with none of
# their reports in the log (scripts/kernel-test.sh checks it).
#
#   scripts/debug-kernel-test.sh [SCENARIO...]     VSK_DEBUG_SERIES: 6.1 (default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
series=${VSK_DEBUG_SERIES:-6.1}
info=$("$root/scripts/debug-kernel.sh" "$series")
VSK_KDIR=$(sed -n 's/^kdir=//p' <<<"$info")
VSK_KIMAGE=$(sed -n 's/^image=//p' <<<"$info")
VSK_KRELEASE=$(sed -n 's/^release=//p' <<<"$info")
export VSK_KDIR VSK_KIMAGE VSK_KRELEASE
export VSK_KMOD_OUT=$root/build/kmod-debug-$series VSK_WORK=$root/build/kernel-test-debug-$series
# The checkers make the guest several times slower under TCG. ACPI's PCI
# interrupt routing (its AML interpreter under KASAN and lockdep) runs into
# ACPI's 30 s loop limit there: the firmware's routing table does instead,
# with legacy interrupts. Less memory makes the leak scan (which reads every
# page descriptor) shorter.
export VSK_QEMU_TIMEOUT=${VSK_QEMU_TIMEOUT:-600}
export VSK_KERNEL_ARGS="acpi=noirq pci=nomsi ${VSK_KERNEL_ARGS:-}"
export VSK_QEMU_MEM=${VSK_QEMU_MEM:-640}

scenarios=("$@")
if [ ${#scenarios[@]} -eq 0 ]; then
    for f in "$root"/kmod/scenario/*.guest.sh; do
        scenarios+=("$(basename "$f" .guest.sh)")
    done
fi
exec "$root/scripts/kernel-test.sh" "${scenarios[@]}"
