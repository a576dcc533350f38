# SPDX-License-Identifier: GPL-2.0
# Host side of the recorder scenario: the disks of the snapshot scenario.
# Afterwards the unload command ended only after the held recorder was
# released, and the live disk is clean.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

scenario_verify() {
    local dmesg=$1 dir=$2 released shutdown
    expect_line "$dmesg" 'vsk_hold: holding' && expect_resting_unload "$dmesg" || return 1
    released=$(grep -n 'vsk_hold: released' "$dmesg" | head -n 1 | cut -d: -f1)
    shutdown=$(grep -n 'vsk: INFO: vsk driver has been shutdown.' "$dmesg" | head -n 1 | cut -d: -f1)
    [ -n "$released" ] && [ "$shutdown" -gt "$released" ] ||
        { echo "the unload ended while a write was held in the recorder"; return 1; }
    e2fsck -fn "$dir/data.img" >/dev/null || { echo "the live disk is not clean"; return 1; }
}
