#!/usr/bin/env bash
# The module's qemu scenarios on the debug kernel (scripts/debug-kernel.sh:
# KASAN, lockdep, kmemleak, debug objects, atomic-sleep checks, fault
# injection), every scenario of kmod/scenario by default, each followed by
# kmemleak scans after the module's removal or unload command; a run passes
# only with none of their reports in the log (scripts/kernel-test.sh checks it).
#
#   scripts/debug-kernel-test.sh [SCENARIO...]
#
#   VSK_DEBUG_SERIES   the debug kernels, space-separated: 6.1 (default),
#                      6.12, or all (6.1 and 6.12)
# The scenarios' counts are their CI bounds; docs/kernel-module.md gives the
# command for the full ones.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
series=${VSK_DEBUG_SERIES:-6.1}
[ "$series" = all ] && series="6.1 6.12"
# The checkers make the guest several times slower under TCG: every
# scenario's time-out is three times its own. ACPI's PCI interrupt routing
# (its AML interpreter under KASAN and lockdep) runs into ACPI's 30 s loop
# limit there: the firmware's routing table does instead, with legacy
# interrupts. Less memory makes the leak scan (which reads every page
# descriptor) shorter. The hazards scenario's probes trap on every
# instruction of the submit path, which the checkers make dearer still: CI
# bounds its counts lower here (the full ones: docs/kernel-module.md).
export VSK_QEMU_SLOWDOWN=${VSK_QEMU_SLOWDOWN:-3}
export VSK_KERNEL_ARGS="acpi=noirq pci=nomsi ${VSK_KERNEL_ARGS:-}"
export VSK_QEMU_MEM=${VSK_QEMU_MEM:-640}
export VSK_HAZARD_STOPS=${VSK_HAZARD_STOPS:-30}
export VSK_HAZARD_TOGGLES=${VSK_HAZARD_TOGGLES:-20}

failed=0
for s in $series; do
    info=$("$root/scripts/debug-kernel.sh" "$s") || { failed=1; continue; }
    KDIR=$(sed -n 's/^kdir=//p' <<<"$info")
    KIMAGE=$(sed -n 's/^image=//p' <<<"$info")
    KVER=$(sed -n 's/^release=//p' <<<"$info")
    VSK_MODULES_ROOT=$(sed -n 's/^modules=//p' <<<"$info")
    KDIR=$KDIR KIMAGE=$KIMAGE KVER=$KVER VSK_MODULES_ROOT=$VSK_MODULES_ROOT \
        "$root/scripts/kernel-test.sh" "$@" || failed=1
done
exit "$failed"
