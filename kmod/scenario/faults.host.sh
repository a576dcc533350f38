# SPDX-License-Identifier: GPL-2.0
# Host side of the fault-injection scenario (debug kernel only): a small ext4
# data disk with files of known contents, a disk for the snapshot copies and
# an ext4 disk for the backing file of the runs whose backing disk fails.
# Afterwards the live disk is a clean file system, every run ended in one of
# its documented states (the guest checks each), and failures were injected.

scenario_kernel_config=CONFIG_FAULT_INJECTION_DEBUG_FS

scenario_prepare() {
    local dir=$1 src=$1/disk-src
    mkdir -p "$src"
    head -c 1048576 /dev/urandom >"$src/random.bin"
    seq 1 20000 >"$src/numbers.txt"
    mkfs.ext4 -q -F -b 4096 -L vskdata -d "$src" "$dir/data.img" 8M
    truncate -s 8M "$dir/copy.img"
    mkfs.ext4 -q -F -b 4096 -L vskback "$dir/backing.img" 64M
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw"
        -drive "file=$dir/copy.img,if=virtio,format=raw"
        -drive "file=$dir/backing.img,if=virtio,format=raw")
}

scenario_verify() {
    local dmesg=$1 dir=$2 console=$2/console.txt runs injected
    runs=$(grep -c '^VSK-FAULT-RUN ' "$console")
    injected=$(grep -c '^VSK-FAULT-RUN .* injected=1' "$console")
    echo "faults: $runs runs, $injected with a failure injected"
    [ "$injected" -gt 0 ] || { echo "no failure was injected"; return 1; }
    grep -q '^VSK-FAULT-RUN .*kind=failslab .*injected=1' "$console" &&
        grep -q '^VSK-FAULT-RUN .*kind=fail_page_alloc .*injected=1' "$console" &&
        grep -q '^VSK-FAULT-RUN .*kind=fail_make_request .*injected=1' "$console" ||
        { echo "a kind of failure was never injected"; return 1; }
    grep -qF 'vsk: INFO: driver unloaded.' "$dmesg" || return 1
    echo "e2fsck of the live disk:"
    e2fsck -fn "$dir/data.img"
}
