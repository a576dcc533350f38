# SPDX-License-Identifier: GPL-2.0
# Host side of the partitions scenario: the disks of the snapshot scenario,
# with an MBR in the data disk's unused first sector whose partition 1 lies
# over the first 2 MiB of big.bin. The session is of the whole disk and the
# guest writes through /dev/vda1: the copy must still have the host's files,
# the live disk the new bytes of big.bin, and the change records must cover
# every sector in which the copy and the live disk differ.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

eval "snapshot_prepare() $(declare -f scenario_prepare | tail -n +2)"

scenario_prepare() {
    local dir=$1 first last
    snapshot_prepare "$dir"
    first=$(debugfs -R "bmap /big.bin 0" "$dir/data.img" 2>/dev/null)
    last=$(debugfs -R "bmap /big.bin 511" "$dir/data.img" 2>/dev/null)
    [ "$last" -eq $((first + 511)) ] || { echo "big.bin's first 2 MiB are not contiguous"; return 1; }
    echo "start=$((first * 8)), size=4096, type=83" |
        sfdisk --quiet --wipe never --no-reread --no-tell-kernel "$dir/data.img" >/dev/null
}

scenario_verify() {
    local dmesg=$1 dir=$2
    expect_line "$dmesg" 'with session id: vsk1' &&
        expect_line "$dmesg" 'vsk: INFO: vsk session vsk1 stopped.' &&
        expect_resting_unload "$dmesg" || return 1
    echo "e2fsck of the snapshot copy:"
    e2fsck -fn "$dir/copy.img" || return 1
    check_snapshot_files "$dir" || { echo "snapshot files differ from the host's"; return 1; }
    e2fsck -fn "$dir/data.img" >/dev/null || { echo "the live disk is not clean"; return 1; }
    if debugfs -R "cat /big.bin" "$dir/data.img" 2>/dev/null | cmp -s - "$dir/disk-src/big.bin"; then
        echo "the writes through the partition did not reach the live disk"
        return 1
    fi
    tr -d '\000' <"$dir/records.img" >"$dir/records.txt"
    "$out/vskctl" cover "$dir/copy.img" "$dir/data.img" "$dir/records.txt"
}
