# Host side of the unprivileged scenario: the data disk of the snapshot
# scenario (the copy and records disks stay unused); afterwards the refusal
# lines and the no-thread shutdown's lines, and a clean live disk.
# shellcheck source=kmod/scenario/snapshot.host.sh
. "$root/kmod/scenario/snapshot.host.sh"

scenario_verify() {
    local dmesg=$1 dir=$2
    expect_line "$dmesg" 'lacks CAP_SYS_ADMIN' &&
        expect_line "$dmesg" 'vsk: ERROR: voskel session vsk1 had no threads running, shutting down!' &&
        expect_line "$dmesg" 'vsk: INFO: vsk session vsk1 stopped.' &&
        grep -q 'vsk: ERROR: vsk_io: Thread(0) of session vsk[0-9]* was killed; the session fails\.' "$dmesg" &&
        [ "$(grep -c 'vsk: INFO: vsk session vsk[0-9]* stopped\.' "$dmesg")" -eq 2 ] &&
        expect_line "$dmesg" 'vsk: INFO: vsk driver has been shutdown.' || return 1
    local refused
    refused=$(grep -c 'lacks CAP_SYS_ADMIN' "$dmesg")
    [ "$refused" -ge 24 ] || { echo "only $refused refusal lines"; return 1; }
    e2fsck -fn "$dir/data.img" >/dev/null
}
