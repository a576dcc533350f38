#!/usr/bin/env bash
# The kernel-module test: builds vskdriver.ko for the installed Debian kernel
# (with its build checks) and the static guest tool, then boots that kernel
# under qemu (TCG; KVM does not boot here) once per scenario with a busybox
# initramfs and virtio disks, and runs the scenario inside.
#
#   scripts/kernel-test.sh [SCENARIO...]      default: basic snapshot untracked
#                                             unprivileged self-backing hazards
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
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(basic snapshot untracked unprivileged self-backing hazards)
timeout_s=${VSK_QEMU_TIMEOUT:-240}
kver=${KVER:-$(ls -1 /lib/modules 2>/dev/null | sort -V | tail -n1)}
vmlinuz=/boot/vmlinuz-$kver
work=$root/build/kernel-test
out=$root/build/kmod

[ -n "$kver" ] && [ -r "$vmlinuz" ] || {
    echo "kernel-test: no Debian kernel installed: run scripts/install-kernel-deps.sh" >&2
    exit 1
}

t0=$(date +%s.%N)
make -s -j8 -C "$root/kmod" KVER="$kver" all

# The in-tree modules (copied whole: stripping would drop their signatures)
# the guest needs for virtio disks and ext4, in load
# order; crc32c is asked for through the crypto API at mount time, and the
# initramfs has no modprobe to find it.
kernel_modules=(virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio virtio_pci virtio_blk
    crc32c_generic jbd2 mbcache crc16 ext4)

build_initramfs() {
    local rootfs=$work/initramfs m
    rm -rf "$rootfs"
    mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,mnt,lib/vsk,scenario}
    cp /bin/busybox "$rootfs/bin/busybox"
    for app in $(/bin/busybox --list); do
        [ "$app" = busybox ] || ln -s busybox "$rootfs/bin/$app"
    done
    mknod -m 0600 "$rootfs/dev/console" c 5 1
    cp "$root/kmod/guest/init" "$rootfs/init"
    for m in "${kernel_modules[@]}"; do
        cp "$(modinfo -k "$kver" -n "$m")" "$rootfs/lib/vsk/$m.ko"
    done
    printf '%s\n' "${kernel_modules[@]}" >"$rootfs/lib/vsk/kernel-modules"
    strip --strip-debug -o "$rootfs/lib/vsk/vskdriver.ko" "$out/vskdriver.ko"
    cp "$out/vskctl" "$rootfs/bin/vskctl"
    cp "$root/kmod/guest/lib.sh" "$root"/kmod/scenario/*.guest.sh "$rootfs/scenario/"
    # Only root runs or reads the project's tool and scenarios.
    chmod 0700 "$rootfs/bin/vskctl"
    chmod 0600 "$rootfs"/scenario/*
    [ -d "$out/testmod" ] && cp "$out"/testmod/*.ko "$rootfs/lib/vsk/" 2>/dev/null || true
    (cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.cpio.gz"
}

# Lines of a kernel log that mean the run is not clean. The module's own
# taint lines (out-of-tree, unsigned) are expected and not matched.
bad_log='WARNING:|BUG:|Oops|Call Trace|general protection|kernel BUG|Kernel panic|lockdep|possible (circular|recursive) locking|INFO: task .* blocked|UBSAN|KASAN|refcount_t:|list_(add|del) corruption|stack-protector|segfault|double fault'

run_scenario() {
    local name=$1 dir=$work/$1
    local host=$root/kmod/scenario/$name.host.sh guest=$root/kmod/scenario/$name.guest.sh
    [ -r "$host" ] && [ -r "$guest" ] || { echo "kernel-test: no scenario $name" >&2; return 1; }
    rm -rf "$dir"
    mkdir -p "$dir"
    scenario_drives=()
    scenario_memory=1024 # MiB; a scenario may ask for less
    scenario_append=""   # more kernel parameters of the scenario (vsk.* counts)
    scenario_timeout=$timeout_s # seconds; a longer scenario sets its own
    # shellcheck source=/dev/null
    . "$host"
    scenario_prepare "$dir"

    local s0 s1 rc=0
    s0=$(date +%s.%N)
    timeout --foreground -k 5 "$scenario_timeout" qemu-system-x86_64 -accel tcg -m "$scenario_memory" -smp 2 \
        -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio.gz" \
        -append "console=ttyS0 panic=-1 loglevel=4 vsk.scenario=$name $scenario_append" \
        "${scenario_drives[@]}" </dev/null >"$dir/console.log" 2>&1 || rc=$?
    s1=$(date +%s.%N)
    tr -d '\r' <"$dir/console.log" >"$dir/console.txt"
    sed -n '/^VSK-DMESG-BEGIN$/,/^VSK-DMESG-END$/p' "$dir/console.txt" >"$dir/dmesg.txt"

    local ok=1
    if [ "$rc" -ne 0 ]; then
        echo "kernel-test: $name: qemu ended with status $rc (124: timed out after ${scenario_timeout}s)"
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
