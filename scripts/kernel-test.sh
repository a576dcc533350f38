#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The kernel-module test: builds vskdriver.ko for a kernel (with its build
# checks), the static guest tool and vsk (the debug build's, with the shared
# libraries it needs copied beside it), then boots that kernel under qemu (TCG;
# KVM does not boot here) once per scenario with a busybox initramfs and
# virtio disks, and runs the scenario inside; then the same for the next
# kernel.
#
#   scripts/kernel-test.sh [SCENARIO...]      default: every scenario in kmod/scenario
#
#   KVER="RELEASE..."  the kernels, each a directory of /lib/modules; default:
#                      the one Debian's linux-image-amd64 depends on
#                      (scripts/default-kernel.sh); KVER=all: every kernel CI
#                      tests (scripts/default-kernel.sh --all)
#   KDIR=DIR           (one kernel) its build tree, default /lib/modules/$KVER/build
#   KIMAGE=FILE        (one kernel) the image to boot, default /boot/vmlinuz-$KVER
#
# A kernel built from source runs as KVER=its release KDIR=its output
# directory KIMAGE=its arch/x86/boot/bzImage; the guest's in-tree modules come
# from /lib/modules/$KVER (modules_install), and those built in are skipped.
#
# A scenario is two files in kmod/scenario/:
#   NAME.guest.sh  run in the guest by `sh -e` (helpers: kmod/guest/lib.sh)
#   NAME.host.sh   defines scenario_prepare DIR (makes the disk images and
#                  sets the scenario_drives array of qemu options) and
#                  scenario_verify DMESG_FILE DIR (checks after poweroff)
# A scenario passes when the guest part succeeds, scenario_verify succeeds,
# and the kernel log has no warning, oops, BUG or lockdep report.
# A scenario whose host file sets scenario_kernel_config=CONFIG_X runs only
# on kernels configured with it (fault injection: the debug kernel), and is
# skipped elsewhere.
# Needs scripts/install-kernel-deps.sh. Every qemu run is bounded by
# VSK_QEMU_TIMEOUT seconds (default 240) or its scenario's own bound, times
# VSK_QEMU_SLOWDOWN (default 1; a slower kernel's factor).
#
# For the debug kernel (scripts/debug-kernel-test.sh sets them):
# VSK_MODULES_ROOT the directory its modules_install went to (modinfo -b),
# VSK_KERNEL_ARGS more kernel parameters for every scenario, VSK_QEMU_MEM
# the guest's memory in MiB where a scenario does not choose (default 1024),
# VSK_QEMU_MEM_EXTRA MiB more for every scenario (the kernel's own needs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/guest-rootfs.sh
. "$root/scripts/guest-rootfs.sh"
scenarios=("$@")
if [ ${#scenarios[@]} -eq 0 ]; then
    for f in "$root"/kmod/scenario/*.guest.sh; do
        n=$(basename "$f" .guest.sh)
        [ -r "$root/kmod/scenario/$n.host.sh" ] && scenarios+=("$n")
    done
fi
timeout_s=${VSK_QEMU_TIMEOUT:-240}
case ${KVER:-} in
"") mapfile -t kernels < <("$root/scripts/default-kernel.sh") ;;
all) mapfile -t kernels < <("$root/scripts/default-kernel.sh" --all) ;;
*) read -ra kernels <<<"$KVER" ;;
esac
[ ${#kernels[@]} -gt 0 ] || { echo "kernel-test: no kernel chosen" >&2; exit 1; }
if [ ${#kernels[@]} -gt 1 ] && { [ -n "${KDIR:-}" ] || [ -n "${KIMAGE:-}" ]; }; then
    echo "kernel-test: KDIR and KIMAGE name one kernel's tree and image: give one KVER" >&2
    exit 1
fi
t0=$(date +%s.%N)

# The in-tree modules (copied whole: stripping would drop their signatures)
# the guest needs for virtio disks and ext4, in load
# order; crc32c is asked for through the crypto API at mount time, and the
# initramfs has no modprobe to find it. virtio_rng seeds the random pool at
# boot: otherwise it becomes ready during a scenario (the first reads of
# /dev/urandom), and the kernel patches its code for that while the other
# vCPU may run it; under TCG that patching once ended in an int3 oops in
# urandom_read_iter on 6.12. dm_mod: the scenarios that remove the module
# between sessions snapshot a device-mapper disk (bio-based: its own table
# goes back at the last unmapping, so nothing holds the module).
kernel_modules=(virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio virtio_pci virtio_blk
    virtio_rng crc32c_generic jbd2 mbcache crc16 ext4 dm_mod)
# Copied too but loaded only by the scenario that needs them: null_blk, for
# a zoned disk.
optional_modules=(configfs null_blk)

# vsk, with its shared libraries and the loader (util-linux ships no static
# libfdisk to link it statically with); dmsetup likewise.
build_vsk() {
    [ -f "$root/build/debug/build.ninja" ] || cmake --preset debug -S "$root" >/dev/null
    cmake --build "$root/build/debug" -j4 --target vsk >/dev/null
}

install_program() {
    local rootfs=$1 program=$2
    strip -o "$rootfs/bin/$(basename "$program")" "$program"
    chmod 0700 "$rootfs/bin/$(basename "$program")"
    guest_libs "$program" "$rootfs"
}

# copy_module PATH DEST: an in-tree module as modinfo names it, decompressed
# whole, which keeps the signature (busybox insmod reads plain files); 1 for
# one built in.
copy_module() {
    case $1 in
    "(builtin)") return 1 ;;
    *.xz) xz -dc "$1" >"$2" ;;
    *.zst) zstd -qdc "$1" >"$2" ;;
    *) cp "$1" "$2" ;;
    esac
}

build_initramfs() {
    local rootfs=$work/initramfs m path
    guest_rootfs "$rootfs" "$root"
    : >"$rootfs/lib/vsk/kernel-modules"
    for m in "${kernel_modules[@]}"; do
        path=$(modinfo ${VSK_MODULES_ROOT:+-b "$VSK_MODULES_ROOT"} -k "$kver" -n "$m") || {
            echo "kernel-test: $kver has no module $m (modules_install?)" >&2
            return 1
        }
        copy_module "$path" "$rootfs/lib/vsk/$m.ko" || continue
        echo "$m" >>"$rootfs/lib/vsk/kernel-modules"
    done
    for m in "${optional_modules[@]}"; do
        path=$(modinfo ${VSK_MODULES_ROOT:+-b "$VSK_MODULES_ROOT"} -k "$kver" -n "$m" 2>/dev/null) || continue
        copy_module "$path" "$rootfs/lib/vsk/$m.ko" || true
    done
    strip --strip-debug -o "$rootfs/lib/vsk/vskdriver.ko" "$out/vskdriver.ko"
    cp "$out/vskctl" "$rootfs/bin/vskctl"
    install_program "$rootfs" "$root/build/debug/vsk"
    install_program "$rootfs" "$(command -v dmsetup || echo /usr/sbin/dmsetup)"
    cp "$root/kmod/guest/lib.sh" "$root"/kmod/scenario/*.guest.sh "$rootfs/scenario/"
    cp -r "$root/fuzz/corpus/control" "$rootfs/fuzz-corpus"
    # Only root runs or reads the project's tool and scenarios.
    chmod 0700 "$rootfs/bin/vskctl"
    chmod 0600 "$rootfs"/scenario/*
    [ -d "$out/testmod" ] && cp "$out"/testmod/*.ko "$rootfs/lib/vsk/" 2>/dev/null || true
    (cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.cpio.gz"
}

# Lines of a kernel log that mean the run is not clean. The module's own
# taint lines (out-of-tree, unsigned) are expected and not matched. The
# debug kernel's checkers add theirs: kmemleak's report of the scan after
# the scenario, debug objects, sleeps in atomic context, RCU and lock-state
# reports (its boot line "RCU lockdep checking is enabled" is not one).
bad_log='WARNING:|BUG:|Oops|Call Trace|general protection|kernel BUG|Kernel panic|possible (circular|recursive) locking|turning off the locking correctness validator|DEBUG_LOCKS_WARN_ON|INFO: task .* blocked|UBSAN|KASAN|refcount_t:|list_(add|del) corruption|stack-protector|segfault|double fault|sleeping function called|inconsistent lock state|suspicious RCU usage|unreferenced object|ODEBUG:|leak detector disabled'

# A kernel built here has its vmlinux (with line tables) and the module its
# objects: the reports' frames get their source lines.
symbolise() {
    local decode=${KDIR:-}/scripts/decode_stacktrace.sh
    [ -n "${KDIR:-}" ] && [ -x "$decode" ] && [ -r "$KDIR/vmlinux" ] || return 0
    "$decode" "$KDIR/vmlinux" "$KDIR" "$out" <"$1/console.txt" >"$1/console.decoded.txt" 2>&1 || true
    echo "kernel-test: the log with source lines: $1/console.decoded.txt"
}

# The kernel's configuration: its build tree's, else the installed one's.
kernel_has_config() {
    local config=${KDIR:-/lib/modules/$kver/build}/.config
    [ -r "$config" ] || config=/boot/config-$kver
    grep -q "^$1=y" "$config" 2>/dev/null
}

# For the scenarios' host checks: expect_resting_unload DMESG, the unload
# command ended the driver's work and the module stayed (once a session
# mapped a multi-queue disk, its resting table holds the module).
expect_resting_unload() {
    grep -qF 'vsk: INFO: vsk driver has been shutdown.' "$1" || { echo "no unload command"; return 1; }
    if grep -qF 'vsk: INFO: driver unloaded.' "$1"; then
        echo "the module was removed while a disk's table rests"
        return 1
    fi
}

run_scenario() {
    local name=$1 dir=$work/$1
    local host=$root/kmod/scenario/$name.host.sh guest=$root/kmod/scenario/$name.guest.sh
    [ -r "$host" ] && [ -r "$guest" ] || { echo "kernel-test: no scenario $name" >&2; return 1; }
    rm -rf "$dir"
    mkdir -p "$dir"
    scenario_drives=()
    scenario_memory=${VSK_QEMU_MEM:-1024} # MiB; a scenario may ask for less
    scenario_append=""   # more kernel parameters of the scenario (vsk.* counts)
    scenario_timeout=$timeout_s # seconds; a longer scenario sets its own
    scenario_kernel_config=""
    # shellcheck source=/dev/null
    . "$host"
    if [ -n "$scenario_kernel_config" ] && ! kernel_has_config "$scenario_kernel_config"; then
        echo "kernel-test: $kver: $name: skipped (the kernel has no $scenario_kernel_config)"
        return 0
    fi
    scenario_prepare "$dir"
    scenario_timeout=$((scenario_timeout * ${VSK_QEMU_SLOWDOWN:-1}))
    scenario_memory=$((scenario_memory + ${VSK_QEMU_MEM_EXTRA:-0}))

    local s0 s1 rc attempt
    for attempt in 1 2; do
        rc=0
        s0=$(date +%s.%N)
        timeout --foreground -k 5 "$scenario_timeout" qemu-system-x86_64 -accel tcg -m "$scenario_memory" -smp 2 \
            -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio.gz" \
            -append "console=ttyS0 panic=-1 loglevel=4 log_buf_len=4M vsk.scenario=$name $scenario_append ${VSK_KERNEL_ARGS:-}" \
            -device virtio-rng-pci "${scenario_drives[@]}" </dev/null >"$dir/console.log" 2>&1 || rc=$?
        s1=$(date +%s.%N)
        tr -d '\r' <"$dir/console.log" >"$dir/console.txt"
        # Under TCG the kernel's boot-time code patching (static keys,
        # alternatives) now and then meets a vCPU running that code and dies
        # with an int3 oops before /init runs, and so before the module is
        # loaded (its disks untouched): such a boot is tried once more, and
        # said so.
        if [ "$attempt" -eq 1 ] && ! grep -q '^VSK-SCENARIO-BEGIN' "$dir/console.txt" &&
            grep -q 'Oops: int3' "$dir/console.txt"; then
            echo "kernel-test: $kver: $name: the kernel died while booting, before the scenario began (int3 oops under TCG): booting again"
            cp "$dir/console.txt" "$dir/console-boot-failure.txt"
            continue
        fi
        break
    done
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
        symbolise "$dir"
        ok=0
    fi
    if [ "$ok" -eq 1 ] && ! scenario_verify "$dir/dmesg.txt" "$dir"; then
        echo "kernel-test: $name: host-side checks failed"
        ok=0
    fi

    printf 'kernel-test: %s: %s: %s in %.1f s (qemu boot to poweroff); driver log:\n' "$kver" "$name" \
        "$([ "$ok" -eq 1 ] && echo PASS || echo FAIL)" "$(echo "$s1 - $s0" | bc)"
    grep -E 'vsk(driver)?:' "$dir/dmesg.txt" | sed 's/^/    /' || true
    [ "$ok" -eq 1 ]
}

# One kernel: its module, its guest, every scenario.
test_kernel() {
    kver=$1
    vmlinuz=${KIMAGE:-/boot/vmlinuz-$kver}
    work=$root/build/kernel-test/$kver
    out=$root/build/kmod/$kver
    [ -r "$vmlinuz" ] || {
        echo "kernel-test: no kernel image $vmlinuz: run scripts/install-kernel-deps.sh" >&2
        return 1
    }
    local k0 failed=0 s
    k0=$(date +%s.%N)
    make -s -j4 -C "$root/kmod" KVER="$kver" O="$out" ${KDIR:+KDIR="$KDIR"} \
        KIMAGE="$vmlinuz" all || return 1
    mkdir -p "$work"
    build_vsk || return 1
    build_initramfs || return 1
    for s in "${scenarios[@]}"; do
        run_scenario "$s" || failed=1
    done
    printf 'kernel-test: %s: %s in %.1f s, logs in %s\n' "$kver" \
        "$([ "$failed" -eq 0 ] && echo PASS || echo FAIL)" "$(echo "$(date +%s.%N) - $k0" | bc)" "$work"
    return "$failed"
}

failed=0
for k in "${kernels[@]}"; do
    test_kernel "$k" || failed=1
done
printf 'kernel-test: total %.1f s\n' "$(echo "$(date +%s.%N) - $t0" | bc)"
exit "$failed"
