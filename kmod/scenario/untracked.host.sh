# SPDX-License-Identifier: GPL-2.0
# Host side of the untracked scenario: the disks and checks of the snapshot
# scenario, without change records.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

scenario_verify() {
    local dmesg=$1 dir=$2
    expect_line "$dmesg" 'with session id: vsk1' &&
        expect_line "$dmesg" 'vsk: INFO: vsk session vsk1 stopped.' &&
        expect_line "$dmesg" 'vsk: INFO: Flushing devices (' &&
        expect_line "$dmesg" 'vsk: INFO: vsk driver has been shutdown.' || return 1
    if grep -qF 'CTS' "$dmesg"; then
        echo "a change-tracking line in an untracked session"
        return 1
    fi
    check_snapshot "$dir"
}
