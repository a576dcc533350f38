# SPDX-License-Identifier: GPL-2.0
# Host side of the unprivileged scenario: the data disk of the snapshot
# scenario, its copy disk made an ext4 file system that the guest removes
# under a session (the records disk stays unused); afterwards the refusal
# lines (rate-limited), the no-thread shutdowns' and the unload's lines, the
# removed disk's line before its session's stop, and a clean live disk.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

eval "snapshot_$(declare -f scenario_prepare)"
scenario_prepare() {
    snapshot_scenario_prepare "$1"
    mkfs.ext4 -q -F -b 4096 -L vskgone "$1/copy.img"
}

scenario_verify() {
    local dmesg=$1 dir=$2
    expect_line "$dmesg" 'lacks CAP_SYS_ADMIN' &&
        expect_line "$dmesg" 'vsk: ERROR: voskel session vsk1 had no threads running, shutting down!' &&
        expect_line "$dmesg" 'vsk: INFO: vsk session vsk1 stopped.' &&
        grep -q 'vsk: ERROR: vsk_io: Thread(0) of session vsk[0-9]* was killed; the session fails\.' "$dmesg" &&
        [ "$(grep -c 'vsk: INFO: vsk session vsk[0-9]* stopped\.' "$dmesg")" -eq 5 ] &&
        expect_line "$dmesg" 'vsk: INFO: vsk driver has been shutdown.' &&
        expect_line "$dmesg" "vsk: INFO: a disk keeps the driver's resting table: the module stays loaded until reboot; new sessions are accepted again." || return 1
    # The removed disk's session failed when the disk went, before its stop.
    local gone stop
    gone=$(grep -n 'vsk: ERROR: the snapshotted device ([0-9]*,[0-9]*) of session vsk[0-9]* is gone; the session fails\.' "$dmesg" | head -1 | cut -d: -f1)
    [ -n "$gone" ] || { echo "no line for the removed disk"; return 1; }
    stop=$(tail -n +"$gone" "$dmesg" | grep -c 'vsk: INFO: stopping vsk session vsk[0-9]*\.')
    [ "$stop" -ge 1 ] || { echo "the removed disk's line came after its stop"; return 1; }
    # Rate-limited: at least a burst, fewer than one per refused call.
    local refused
    refused=$(grep -c 'lacks CAP_SYS_ADMIN' "$dmesg")
    [ "$refused" -ge 10 ] || { echo "only $refused refusal lines"; return 1; }
    e2fsck -fn "$dir/data.img" >/dev/null
}
