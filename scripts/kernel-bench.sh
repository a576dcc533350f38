#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The guest benchmark against the kernel's own dm-snapshot: in one qemu boot
# (TCG), the same O_DIRECT workloads (vskctl load, one request at a time) on
# this driver and on dm-snapshot, each on its own data disk with its
# copy-on-write store on a second disk, each first without a snapshot (its
# baseline) and then with one: random 4 KiB and sequential 1 MiB first
# writes and rewrites, reads of the snapshot device (whole device, the
# copied region, the copied random blocks), the time to start the snapshot
# and the time the device was frozen, and the kernel memory the snapshot
# took. This driver's session is tracked, its change-tracking agent
# running, and a second, untracked session runs the writes again; the page
# cache is dropped before each read. Several boots, the order of the two
# systems alternating; the table shows medians of the per-boot ratios. The
# run's date, commit, load and kernel go to meta.txt beside the table, for
# scripts/benchmarks-doc.sh.
#
#   scripts/kernel-bench.sh
#
#   KVER=RELEASE       the kernel (a directory of /lib/modules); default: the
#                      one Debian's linux-image-amd64 depends on; dm-mod,
#                      dm-bufio and dm-snapshot come from its modules
#   VSK_BENCH_BOOTS=N  boots, default 3
#   VSK_BENCH_QUICK=1  small sizes, one boot: a smoke test of the benchmark
#
# Raw figures, console logs and the table: build/kernel-bench/$KVER/.
# Not in CI: a full run takes 10-13 minutes here (TCG). Needs
# scripts/install-kernel-deps.sh and Debian's dmsetup.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/guest-rootfs.sh
. "$root/scripts/guest-rootfs.sh"
kver=${KVER:-$("$root/scripts/default-kernel.sh")}
vmlinuz=/boot/vmlinuz-$kver
out=$root/build/kmod/$kver
work=$root/build/kernel-bench/$kver
# DISK_MB:SEQ_MB:RAND_N:RAND_SPAN_MB (see kmod/bench/benchlib.sh).
if [ "${VSK_BENCH_QUICK:-0}" = 1 ]; then
    sizes=64:16:256:32 boots=${VSK_BENCH_BOOTS:-1} boot_timeout=300
else
    sizes=1024:256:24576:512 boots=${VSK_BENCH_BOOTS:-3} boot_timeout=1200
fi
disk_mb=${sizes%%:*}

kernel_modules=(virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio virtio_pci virtio_blk
    virtio_rng crc32c_generic jbd2 mbcache crc16 ext4)
dm_modules=(dm-mod dm-bufio dm-snapshot)

# copy_module NAME DIR: the installed kernel's module, decompressed (busybox
# insmod reads plain files); false when it is built in.
copy_module() {
    local path
    path=$(modinfo -k "$kver" -n "$1") || { echo "kernel-bench: $kver has no module $1" >&2; exit 1; }
    case $path in
    "(builtin)") return 1 ;;
    *.xz) xz -dc "$path" >"$2/$1.ko" ;;
    *.zst) zstd -qdc "$path" >"$2/$1.ko" ;;
    *) cp "$path" "$2/$1.ko" ;;
    esac
}

build_initramfs() {
    local rootfs=$work/initramfs m dmsetup
    guest_rootfs "$rootfs" "$root"
    : >"$rootfs/lib/vsk/kernel-modules"
    for m in "${kernel_modules[@]}"; do
        copy_module "$m" "$rootfs/lib/vsk" && echo "$m" >>"$rootfs/lib/vsk/kernel-modules"
    done
    # Loaded by the benchmark itself; a built-in one needs no file.
    for m in "${dm_modules[@]}"; do
        copy_module "$m" "$rootfs/lib/vsk" || : >"$rootfs/lib/vsk/$m.ko"
    done
    strip --strip-debug -o "$rootfs/lib/vsk/vskdriver.ko" "$out/vskdriver.ko"
    cp "$out/vskctl" "$rootfs/bin/vskctl"
    dmsetup=$(command -v dmsetup)
    cp "$dmsetup" "$rootfs/bin/"
    guest_libs "$dmsetup" "$rootfs"
    cp "$root/kmod/guest/lib.sh" "$root/kmod/bench/benchlib.sh" "$rootfs/scenario/"
    cp "$root/kmod/bench/bench.guest.sh" "$rootfs/scenario/bench.guest.sh"
    (cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.cpio.gz"
}

# Disks written whole, so no first write in the guest allocates in the
# host's file system: the two data disks, each with a 16 MiB ext4 file
# system at its start (kmod/bench/benchlib.sh), the ext4 disk of this
# driver's backing file and dm-snapshot's raw store, both with room for
# every copy.
make_disks() {
    local cow_mb=$((disk_mb + 64)) d
    for d in vsk-data dm-data; do
        dd if=/dev/zero of="$work/$d.img" bs=1M count="$disk_mb" status=none
        mkfs.ext4 -q -F -E nodiscard -b 4096 "$work/$d.img" 16M
    done
    dd if=/dev/zero of="$work/vsk-cow.img" bs=1M count="$cow_mb" status=none
    mkfs.ext4 -q -F -E nodiscard -b 4096 "$work/vsk-cow.img"
    dd if=/dev/zero of="$work/dm-cow.img" bs=1M count="$cow_mb" status=none
}

# run_boot N ORDER: one boot; its figures in boot-N/figures.txt.
run_boot() {
    local dir=$work/boot-$1 d rc=0
    rm -rf "$dir"
    mkdir -p "$dir"
    make_disks
    local drives=()
    for d in vsk-data vsk-cow dm-data dm-cow; do
        drives+=(-drive "file=$work/$d.img,if=virtio,format=raw")
    done
    echo "kernel-bench: $kver: boot $1 of $boots, order $2"
    timeout --foreground -k 5 "$boot_timeout" qemu-system-x86_64 -accel tcg -m 1024 -smp 2 \
        -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio.gz" \
        -append "console=ttyS0 panic=-1 loglevel=4 vsk.scenario=bench vsk.order=$2 vsk.bench=$sizes" \
        -device virtio-rng-pci "${drives[@]}" </dev/null >"$dir/console.log" 2>&1 || rc=$?
    tr -d '\r' <"$dir/console.log" >"$dir/console.txt"
    sed -n 's/^VSK-BENCH //p' "$dir/console.txt" >"$dir/figures.txt"
    if [ "$rc" -ne 0 ] || ! grep -q '^VSK-SCENARIO-RESULT: PASS$' "$dir/console.txt"; then
        echo "kernel-bench: boot $1 failed (qemu status $rc); the log: $dir/console.txt" >&2
        grep -E '^VSK-(STEP|CHECK-FAILED|SCENARIO-RESULT)' "$dir/console.txt" | tail -n 5 >&2
        return 1
    fi
    # A fault in either system's kernel code voids the boot's figures.
    if grep -Eq 'WARNING:|BUG:|Oops|Call Trace|general protection|Kernel panic' "$dir/console.txt"; then
        echo "kernel-bench: boot $1: the kernel log is not clean; the log: $dir/console.txt" >&2
        return 1
    fi
}

[ -r "$vmlinuz" ] || { echo "kernel-bench: no kernel image $vmlinuz" >&2; exit 1; }
command -v dmsetup >/dev/null || { echo "kernel-bench: no dmsetup (apt-get install dmsetup)" >&2; exit 1; }
mkdir -p "$work"
make -s -j4 -C "$root/kmod" KVER="$kver" O="$out" KIMAGE="$vmlinuz" module user
build_initramfs
t0=$(date +%s)
# When, on what and under which load: docs/benchmarks.md prints it with the table.
{
    echo "date: $(date -u '+%F %H:%M') UTC"
    echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "system: guest kernel $kver (qemu TCG), $boots boot(s), sizes $sizes"
    echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
} >"$work/meta.txt"
for i in $(seq 1 "$boots"); do
    if [ $((i % 2)) -eq 1 ]; then order=vsk,dm; else order=dm,vsk; fi
    run_boot "$i" "$order"
done
rm -f "$work"/*.img
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/meta.txt"
python3 "$root/scripts/kernel_bench_report.py" "$kver" "$sizes" "$work"/boot-*/figures.txt |
    tee "$work/table.md"
echo "kernel-bench: $boots boots in $(($(date +%s) - t0)) s; figures and logs in $work"
