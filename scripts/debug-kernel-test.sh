#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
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
#   VSK_DEBUG_FULL=1   the full counts (hours under TCG); default: CI's
#                      bounds, lower than on Debian's kernels
# A count given in the environment (VSK_HAZARD_STOPS ...) is kept either way.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
series=${VSK_DEBUG_SERIES:-6.1}
[ "$series" = all ] && series="6.1 6.12"
# The checkers make the guest several times slower under TCG: every
# scenario's time-out is three times its own. ACPI's PCI interrupt routing
# (its AML interpreter under KASAN and lockdep) runs into ACPI's 30 s loop
# limit there: the firmware's routing table does instead, with legacy
# interrupts. The checkers' own memory (KASAN's shadow and quarantine,
# lockdep's tables, kmemleak's pool, a larger image) comes on top of what a
# scenario asks for: a 512 MiB guest had 74 MiB left for the kernel to
# manage (self-backing's 256 MiB guest printed nothing in 300 s; with 512 it
# ran out of memory). Less memory makes the leak scan (which reads every
# object, KASAN's shadow among them) shorter: 256 MiB where a scenario does
# not choose, each 384 MiB more.
export VSK_QEMU_SLOWDOWN=${VSK_QEMU_SLOWDOWN:-3}
export VSK_QEMU_MEM=${VSK_QEMU_MEM:-256}
export VSK_QEMU_MEM_EXTRA=${VSK_QEMU_MEM_EXTRA:-384}
args="acpi=noirq pci=nomsi"
# Each session, elevator switch and command costs several times what it does
# on Debian's kernels (the hazards scenario's probes trap on every
# instruction of the submit path): CI's counts are lower here, what the
# checkers need to see each path a few times.
if [ "${VSK_DEBUG_FULL:-0}" = 1 ]; then
    counts=(600 300 400 20 10 5 3)
    args+=" vsk.sweep=full"
    export VSK_QEMU_SLOWDOWN=$((VSK_QEMU_SLOWDOWN * 4))
else
    counts=(10 10 100 2 3 3 1)
fi
export VSK_HAZARD_STOPS=${VSK_HAZARD_STOPS:-${counts[0]}}
export VSK_HAZARD_TOGGLES=${VSK_HAZARD_TOGGLES:-${counts[1]}}
export VSK_FUZZ_INPUTS=${VSK_FUZZ_INPUTS:-${counts[2]}}
export VSK_STRESS_ROUNDS=${VSK_STRESS_ROUNDS:-${counts[3]}}
export VSK_SELF_ROUNDS=${VSK_SELF_ROUNDS:-${counts[6]}}
# The resting scenario's counts are its guest's environment (the kernel
# passes unknown NAME=VALUE parameters to /init).
args+=" VSK_CYCLES=${VSK_RESTING_CYCLES:-${counts[4]}} VSK_TOGGLES=${VSK_RESTING_TOGGLES:-${counts[5]}}"
export VSK_KERNEL_ARGS="$args ${VSK_KERNEL_ARGS:-}"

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
