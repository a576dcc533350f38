#!/usr/bin/env bash
# The kernel-module test: builds vskdriver.ko for the installed Debian kernel
# (with its build checks) and the static guest tool, then boots that kernel
# under qemu (TCG; KVM does not boot here) once per scenario with a busybox
# initramfs and virtio disks, and runs the scenario inside.
#
#   scripts/kernel-test.sh [SCENARIO...]      default: basic snapshot untracked
#
# A scenario is two files in kmod/scenario/:
#   NAME.guest.sh  run in the guest by `sh -e` (helpers: kmod/guest/lib.sh)
#   NAME.host.sh   defines scenario_prepare DIR (makes the disk images and
#                  sets the scenario_drives array of qemu options) and
#                  scenario_verify DMESG_FILE DIR (checks after poweroff)
# A scenario passes when the guest part succeeds, scenario_verify succeeds,
# and the kernel log has no warning, oops, BUG or lockdep report.
# Needs scripts/install-kernel-deps.sh. Every qemu run is bounded by
# VSK_QEMU_TIMEOUT seconds (default 240).
#
# Another kernel than the installed Debian one (scripts/debug-kernel-test.sh
# sets these for the debug kernel): VSK_KDIR its build tree, VSK_KIMAGE its
# bzImage, VSK_KRELEASE its release; its disk drivers and ext4 are built in.
# VSK_KERNEL_ARGS adds to the guest's command line, VSK_QEMU_MEM sets its
# memory in MiB (default 1024); VSK_KMOD_OUT and
# VSK_WORK choose the module's and the runs' directories.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(basic snapshot untracked)
timeout_s=${VSK_QEMU_TIMEOUT:-240}
kver=${VSK_KRELEASE:-$(ls -1 /lib/modules 2>/dev/null | sort -V | tail -n1)}
vmlinuz=${VSK_KIMAGE:-/boot/vmlinuz-$kver}
work=${VSK_WORK:-$root/build/kernel-test}
out=${VSK_KMOD_OUT:-$root/build/kmod}

[ -n "$kver" ] && [ -r "$vmlinuz" ] || {
    echo "kernel-test: no Debian kernel installed: run scripts/install-kernel-deps.sh" >&2
    exit 1
}

t0=$(date +%s.%N)
# O goes in the environment: on the command line it would reach the kernel's
# own make, which would take it for its output directory.
O="$out" make -s -j8 -C "$root/kmod" KVER="$kver" KIMAGE="$vmlinuz" ${VSK_KDIR:+KDIR="$VSK_KDIR"} all

# The in-tree modules (copied whole: stripping would drop their signatures)
# the guest needs for virtio disks and ext4, in load
# order; crc32c is asked for through the crypto API at mount time, and the
# initramfs has no modprobe to find it.
kernel_modules=(virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio virtio_pci virtio_blk
    crc32c_generic jbd2 mbcache crc16 ext4)
[ -z "${VSK_KDIR:-}" ] || kernel_modules=()

build_initramfs() {
    local rootfs=$work/initramfs m
    rm -rf "$rootfs"
    mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,mnt,lib/vsk,scenario}
    cp /bin/busybox "$rootfs/bin/busybox"
    for app in $(/bin/busybox --list); do
        [ "$app" = busybox ] || ln -s busybox "$rootfs/bin/$app"
    done
    mknod "$rootfs/dev/console" c 5 1
    cp "$root/kmod/guest/init" "$rootfs/init"
    for m in ${kernel_modules[@]+"${kernel_modules[@]}"}; do
        cp "$(modinfo -k "$kver" -n "$m")" "$rootfs/lib/vsk/$m.ko"
    done
    printf '%s\n' ${kernel_modules[@]+"${kernel_modules[@]}"} >"$rootfs/lib/vsk/kernel-modules"
    strip --strip-debug -o "$rootfs/lib/vsk/vskdriver.ko" "$out/vskdriver.ko"
    cp "$out/vskctl" "$rootfs/bin/vskctl"
    cp "$root/kmod/guest/lib.sh" "$root"/kmod/scenario/*.guest.sh "$rootfs/scenario/"
    cp -r "$root/fuzz/corpus/control" "$rootfs/fuzz-corpus"
    (cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.cpio.gz"
}

# Lines of a kernel log that mean the run is not clean. The module's own
# taint lines (out-of-tree, unsigned) are expected and not matched.
# The debug kernel's checkers add theirs (kmemleak's report of the scan
# after the scenario, debug objects, atomic sleeps, RCU and lock-state reports).
bad_log='WARNING:|BUG:|Oops|Call Trace|general protection|kernel BUG|Kernel panic|possible (circular|recursive) locking|turning off the locking correctness validator|DEBUG_LOCKS_WARN_ON|INFO: task .* blocked|UBSAN|KASAN|refcount_t:|list_(add|del) corruption|stack-protector|segfault|double fault|sleeping function called|inconsistent lock state|suspicious RCU usage|unreferenced object|ODEBUG:|leak detector disabled'

# A kernel built here has its vmlinux (with line tables) and the module its
# objects: the reports' frames get their source lines.
symbolise() {
    local decode=${VSK_KDIR:-}/scripts/decode_stacktrace.sh
    [ -n "${VSK_KDIR:-}" ] && [ -x "$decode" ] || return 0
    "$decode" "$VSK_KDIR/vmlinux" "$VSK_KDIR" "$out" <"$1/console.txt" >"$1/console.decoded.txt" 2>&1 || true
    echo "kernel-test: the log with source lines: $1/console.decoded.txt"
}

run_scenario() {
    local name=$1 dir=$work/$1
    local host=$root/kmod/scenario/$name.host.sh guest=$root/kmod/scenario/$name.guest.sh
    [ -r "$host" ] && [ -r "$guest" ] || { echo "kernel-test: no scenario $name" >&2; return 1; }
    rm -rf "$dir"
    mkdir -p "$dir"
    scenario_drives=()
    # shellcheck source=/dev/null
    . "$host"
    scenario_prepare "$dir"

    local s0 s1 rc=0
    s0=$(date +%s.%N)
    timeout --foreground -k 5 "$timeout_s" qemu-system-x86_64 -accel tcg -m "${VSK_QEMU_MEM:-1024}" -smp 2 \
        -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio.gz" \
        -append "console=ttyS0 panic=-1 loglevel=4 vsk.scenario=$name ${VSK_KERNEL_ARGS:-}" \
        "${scenario_drives[@]}" </dev/null >"$dir/console.log" 2>&1 || rc=$?
    s1=$(date +%s.%N)
    tr -d '\r' <"$dir/console.log" >"$dir/console.txt"
    sed -n '/^VSK-DMESG-BEGIN$/,/^VSK-DMESG-END$/p' "$dir/console.txt" >"$dir/dmesg.txt"

    local ok=1
    if [ "$rc" -ne 0 ]; then
        echo "kernel-test: $name: qemu ended with status $rc (124: timed out after ${timeout_s}s)"
        ok=0
    fi
    grep -q '^VSK-SCENARIO-RESULT: PASS$' "$dir/console.txt" || {
        echo "kernel-test: $name: guest part failed:"
        grep -E '^VSK-(STEP|CHECK-FAILED|INIT|SCENARIO-RESULT)' "$dir/console.txt" | tail -n 5
        ok=0
    }
    [ -s "$dir/dmesg.txt" ] || { echo "kernel-test: $name: no kernel log from the guest"; ok=0; }
    if grep -Eq "$bad_log" "$dir/console.txt"; then
        echo "kernel-test: $name: the kernel log is not clean:"
        grep -E "$bad_log" "$dir/console.txt" | head -n 20
        symbolise "$dir"
        ok=0
    fi
    if [ "$ok" -eq 1 ] && ! scenario_verify "$dir/dmesg.txt" "$dir"; then
        echo "kernel-test: $name: host-side checks failed"
        ok=0
    fi

    printf 'kernel-test: %s: %s in %.1f s (qemu boot to poweroff); driver log:\n' "$name" \
        "$([ "$ok" -eq 1 ] && echo PASS || echo FAIL)" "$(echo "$s1 - $s0" | bc)"
    grep -E 'vsk(driver)?:' "$dir/dmesg.txt" | sed 's/^/    /' || true
    [ "$ok" -eq 1 ]
}

mkdir -p "$work"
build_initramfs
failed=0
for s in "${scenarios[@]}"; do
    run_scenario "$s" || failed=1
done
printf 'kernel-test: total %.1f s, logs in %s\n' "$(echo "$(date +%s.%N) - $t0" | bc)" "$work"
exit "$failed"
