# SPDX-License-Identifier: GPL-2.0
# Host side of the resting scenario: a small ext4 disk and one that takes
# each session's copy. Afterwards the disk is a clean file system and every
# session started and stopped.

scenario_prepare() {
    local dir=$1
    mkfs.ext4 -q -F -b 4096 -L vskdata "$dir/data.img" 16M
    truncate -s 16M "$dir/copy.img"
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw"
        -drive "file=$dir/copy.img,if=virtio,format=raw")
}

scenario_verify() {
    local dmesg=$1 dir=$2 started stopped
    started=$(grep -c 'with session id: vsk1' "$dmesg")
    stopped=$(grep -cF 'vsk: INFO: vsk session vsk1 stopped.' "$dmesg")
    [ "$started" -ge 1 ] && [ "$started" -eq "$stopped" ] || {
        echo "sessions started $started, stopped $stopped"
        return 1
    }
    e2fsck -fn "$dir/data.img" >/dev/null 2>&1 || { echo "e2fsck of the disk failed"; return 1; }
}
