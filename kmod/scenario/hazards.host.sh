# SPDX-License-Identifier: GPL-2.0
# Host side of the hazards scenario: the disks of the snapshot scenario; the
# counts come from VSK_HAZARD_STOPS and VSK_HAZARD_TOGGLES (CI: 100 and 50;
# the full run: 600 and 300, see docs/guest-scenarios.md). Afterwards every
# session stopped, the snapshot copy taken while the elevator switched is a
# clean file system with the host's files, and the live disk is clean.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

hazard_stops=${VSK_HAZARD_STOPS:-100}
hazard_toggles=${VSK_HAZARD_TOGGLES:-50}
eval "snapshot_prepare() $(declare -f scenario_prepare | tail -n +2)"

scenario_prepare() {
    snapshot_prepare "$1"
    scenario_append="vsk.stops=$hazard_stops vsk.toggles=$hazard_toggles vsk.stall_us=${VSK_HAZARD_STALL_US:-200}"
    # Under TCG a cycle takes about a second, a toggle a fraction of one.
    scenario_timeout=$((240 + 3 * hazard_stops + hazard_toggles))
}

scenario_verify() {
    local dmesg=$1 dir=$2 stopped
    stopped=$(grep -c 'vsk: INFO: vsk session vsk[0-9]* stopped\.' "$dmesg")
    [ "$stopped" -eq $((hazard_stops + 1)) ] ||
        { echo "$stopped sessions stopped, $((hazard_stops + 1)) expected"; return 1; }
    expect_line "$dmesg" 'vsk_stall: ' &&
        expect_resting_unload "$dmesg" || return 1
    e2fsck -fn "$dir/copy.img" >/dev/null || { echo "the snapshot copy is not clean"; return 1; }
    check_snapshot_files "$dir" || return 1
    e2fsck -fn "$dir/data.img" >/dev/null || { echo "the live disk is not clean"; return 1; }
}
