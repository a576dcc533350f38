# SPDX-License-Identifier: GPL-2.0
# Host side of the self-backing scenario: the snapshot scenario's files on a
# 256 MiB ext4 disk (room for the backing file beside the writers' files)
# and a copy disk of that size; a 256 MiB guest. Rounds: VSK_SELF_ROUNDS
# (CI: 3). Afterwards every round's session stopped, and the last copy is a
# clean file system with the host's files.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

self_rounds=${VSK_SELF_ROUNDS:-3}
eval "snapshot_prepare() $(declare -f scenario_prepare | tail -n +2)"

scenario_prepare() {
    local dir=$1
    snapshot_prepare "$dir"
    rm -f "$dir/data.img"
    mkfs.ext4 -q -F -b 4096 -L vskdata -d "$dir/disk-src" "$dir/data.img" 256M
    truncate -s 256M "$dir/copy.img"
    scenario_memory=256
    scenario_append="vsk.rounds=$self_rounds"
    scenario_timeout=$((240 + 60 * self_rounds))
}

scenario_verify() {
    local dmesg=$1 dir=$2 stopped
    stopped=$(grep -c 'vsk: INFO: vsk session vsk[0-9]* stopped\.' "$dmesg")
    [ "$stopped" -eq "$self_rounds" ] ||
        { echo "$stopped sessions stopped, $self_rounds expected"; return 1; }
    expect_resting_unload "$dmesg" || return 1
    grep -qx "self-backing: $self_rounds rounds completed" "$dir/console.txt" ||
        { echo "not every round completed"; return 1; }
    e2fsck -fn "$dir/copy.img" >/dev/null || { echo "the snapshot copy is not clean"; return 1; }
    check_snapshot_files "$dir" || return 1
    e2fsck -fn "$dir/data.img" >/dev/null || { echo "the live disk is not clean"; return 1; }
}
