# SPDX-License-Identifier: GPL-2.0
# Host side of the tracking scenario: two ext4 disks and a disk of two
# partitions (ext4 on the first) that one change-tracking agent keeps, and a
# disk for the journals and the backups. The guest compares each incremental
# with a full backup of the same contents itself; afterwards the host checks
# the kernel's lines for the bound.

# Writes to a tracked device while no agent runs, with slab measured before
# and after: VSK_TRACKING_WRITES (CI: 20000; 1000000 for the measurement).
tracking_writes=${VSK_TRACKING_WRITES:-20000}
scenario_append="vsk.writes=$tracking_writes"
scenario_timeout=$((300 + tracking_writes / 500))

scenario_prepare() {
    local dir=$1
    mkfs.ext4 -q -F -b 4096 -L vska "$dir/a.img" 24M
    mkfs.ext4 -q -F -b 4096 -L vskb "$dir/b.img" 24M
    truncate -s 40M "$dir/c.img"
    printf 'label: dos\nstart=2048, size=40960, type=83\nstart=43008, size=20480, type=83\n' |
        sfdisk -q "$dir/c.img"
    mkfs.ext4 -q -F -b 4096 -L vskc1 -E offset=$((2048 * 512)) "$dir/c.img" 20M
    mkfs.ext4 -q -F -b 4096 -L vskout "$dir/out.img" 640M
    scenario_drives=()
    local d
    for d in a b c out; do
        scenario_drives+=(-drive "file=$dir/$d.img,if=virtio,format=raw")
    done
}

scenario_verify() {
    local dmesg=$1 dir=$2
    grep -qF 'vsk: ERROR: change record queue reached its bound of 64 records' "$dmesg" ||
        { echo "no line for the bound"; return 1; }
    grep -qF 'vsk: ERROR: change record queue reached its bound of 4096 records' "$dmesg" ||
        { echo "no line for the bound while no agent ran"; return 1; }
    [ "$(grep -c 'change record queue reached its bound' "$dmesg")" -le 5 ] ||
        { echo "more than a few lines for the bound"; return 1; }
    expect_resting_unload "$dmesg"
}
