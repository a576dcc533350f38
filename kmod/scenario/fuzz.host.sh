# SPDX-License-Identifier: GPL-2.0
# Host side of the fuzz scenario: the disks and checks of the untracked
# snapshot scenario, plus the fuzzer's summary. Generated inputs after the
# corpus: VSK_FUZZ_INPUTS (default 400).
# shellcheck source=kmod/scenario/untracked.host.sh
. "$root/kmod/scenario/untracked.host.sh"

scenario_append="vsk.fuzz_inputs=${VSK_FUZZ_INPUTS:-400}"

scenario_verify_untracked() {
    local dmesg=$1 dir=$2
    expect_line "$dmesg" 'vsk: INFO: vsk session vsk1 stopped.' &&
        expect_resting_unload "$dmesg" || return 1
    check_snapshot "$dir"
}

scenario_verify() {
    grep -a '^fuzz: ' "$2/console.txt" || { echo "no fuzz summary"; return 1; }
    scenario_verify_untracked "$@"
}
