# SPDX-License-Identifier: GPL-2.0
# Host side of the refusals scenario: the disks of the snapshot scenario.
# Afterwards the log has the refusal of the zoned disk (where the guest could
# make one) and one file-handle refusal per store that is not a regular file.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

refused_stores=4

scenario_verify() {
    local dmesg=$1 dir=$2 refused
    refused=$(grep -c 'vsk: ERROR: COW Thread (1) could not get file handle\.' "$dmesg")
    [ "$refused" -eq "$refused_stores" ] ||
        { echo "$refused stores refused, $refused_stores expected"; return 1; }
    if grep -qF 'VSK-ZONED: made' "$dir/console.txt"; then
        expect_line "$dmesg" 'vsk: ERROR: can not snapshot zoned device (' || return 1
    else
        echo "no zoned null_blk in this guest: the zoned refusal is not shown"
    fi
    expect_resting_unload "$dmesg" || return 1
    e2fsck -fn "$dir/data.img" >/dev/null || { echo "the live disk is not clean"; return 1; }
}
