# SPDX-License-Identifier: GPL-2.0
# Host side of the stress scenario: a 16 MiB ext4 data disk with files of
# known contents and a disk for the copies. Afterwards the last copy (a
# snapshot taken under writes) and the live disk are clean file systems, and
# every round started and stopped its session. Rounds: VSK_STRESS_ROUNDS (CI: 4).

stress_rounds=${VSK_STRESS_ROUNDS:-4}
scenario_append="vsk.rounds=$stress_rounds"
scenario_timeout=$((240 + 30 * stress_rounds))

scenario_prepare() {
    local dir=$1 src=$1/disk-src
    mkdir -p "$src"
    head -c 2097152 /dev/urandom >"$src/random.bin"
    seq 1 20000 >"$src/numbers.txt"
    (cd "$src" && md5sum random.bin numbers.txt >MD5SUMS)
    mkfs.ext4 -q -F -b 4096 -L vskdata -d "$src" "$dir/data.img" 16M
    truncate -s 16M "$dir/copy.img"
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw"
        -drive "file=$dir/copy.img,if=virtio,format=raw")
}

scenario_verify() {
    local dmesg=$1 dir=$2 stopped
    stopped=$(grep -c 'vsk: INFO: vsk session vsk[0-9]* stopped\.' "$dmesg")
    echo "stress: $stopped sessions stopped"
    [ "$stopped" -eq "$stress_rounds" ] || { echo "expected $stress_rounds stopped sessions"; return 1; }
    grep -qF 'vsk: INFO: driver unloaded.' "$dmesg" || return 1
    echo "e2fsck of the last copy:"
    e2fsck -fn "$dir/copy.img" || return 1
    echo "e2fsck of the live disk:"
    e2fsck -fn "$dir/data.img"
}
