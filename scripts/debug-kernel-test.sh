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
KDIR=$(sed -n 's/^kdir=//p' <<<"$info")
KIMAGE=$(sed -n 's/^image=//p' <<<"$info")
KVER=$(sed -n 's/^release=//p' <<<"$info")
VSK_MODULES_ROOT=$(sed -n 's/^modules=//p' <<<"$info")
export KDIR KIMAGE KVER VSK_MODULES_ROOT
# The checkers make the guest several times slower under TCG. ACPI's PCI
# interrupt routing (its AML interpreter under KASAN and lockdep) runs into
# ACPI's 30 s loop limit there: the firmware's routing table does instead,
# with legacy interrupts. Less memory makes the leak scan (which reads every
# page descriptor) shorter.
export VSK_QEMU_TIMEOUT=${VSK_QEMU_TIMEOUT:-600}
export VSK_KERNEL_ARGS="acpi=noirq pci=nomsi ${VSK_KERNEL_ARGS:-}"
export VSK_QEMU_MEM=${VSK_QEMU_MEM:-640}

exec "$root/scripts/kernel-test.sh" "$@"
