# SPDX-License-Identifier: GPL-2.0
# Host side of the store-on-device scenario: an empty 256 MiB ext4 data disk
# (the guest writes its files each round), a copy disk of that size, an
# ext4 disk for vsk's image; a 256 MiB guest. Rounds: VSK_STORE_ROUNDS (CI:
# 2). Afterwards every round's session stopped and its copy matched the
# hashes taken at its freeze (the guest checks), the last copy is a clean
# file system, and the image of `vsk backup --store-on-device` is clean and
# holds A and B as hashed before its snapshot.

store_rounds=${VSK_STORE_ROUNDS:-2}

scenario_prepare() {
    local dir=$1
    mkdir -p "$dir/empty"
    mkfs.ext4 -q -F -b 4096 -L vskdata -d "$dir/empty" "$dir/data.img" 256M
    truncate -s 256M "$dir/copy.img"
    mkfs.ext4 -q -F -b 4096 -L vskout -d "$dir/empty" "$dir/out.img" 320M
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw"
        -drive "file=$dir/copy.img,if=virtio,format=raw"
        -drive "file=$dir/out.img,if=virtio,format=raw")
    scenario_memory=256
    scenario_append="vsk.rounds=$store_rounds"
    scenario_timeout=$((180 + 120 * store_rounds))
}

scenario_verify() {
    local dmesg=$1 dir=$2 stopped
    # The rounds' sessions and vsk's.
    stopped=$(grep -c 'vsk: INFO: vsk session vsk[0-9]* stopped\.' "$dmesg")
    [ "$stopped" -eq $((store_rounds + 1)) ] ||
        { echo "$stopped sessions stopped, $((store_rounds + 1)) expected"; return 1; }
    grep -q 'vsk: INFO: session vsk[0-9]*: store of [0-9]* bytes in [0-9]* extents on the device' \
        "$dmesg" || { echo "no store was handed over by its extents"; return 1; }
    if grep -qE 'vsk: ERROR: (session vsk[0-9]*: )?(the store|store |the backing file|Failed to do file io)' "$dmesg"; then
        echo "store errors:"
        grep 'vsk: ERROR' "$dmesg" | head -5
        return 1
    fi
    expect_resting_unload "$dmesg" || return 1
    grep -qx "store-on-device: $store_rounds rounds completed" "$dir/console.txt" ||
        { echo "not every round completed"; return 1; }
    e2fsck -fn "$dir/copy.img" >/dev/null || { echo "the last snapshot copy is not clean"; return 1; }
    e2fsck -fn "$dir/data.img" >/dev/null || { echo "the live disk is not clean"; return 1; }
    rm -rf "$dir/vsk-image"
    mkdir -p "$dir/vsk-image"
    debugfs -R "dump /self.img $dir/vsk-image/self.img" "$dir/out.img" 2>/dev/null
    debugfs -R "dump /frozen.md5 $dir/vsk-image/frozen.md5" "$dir/out.img" 2>/dev/null
    [ -s "$dir/vsk-image/self.img" ] && [ -s "$dir/vsk-image/frozen.md5" ] ||
        { echo "no image of vsk backup --store-on-device"; return 1; }
    e2fsck -fn "$dir/vsk-image/self.img" >/dev/null || { echo "vsk's image is not clean"; return 1; }
    debugfs -R "dump /A.bin $dir/vsk-image/A.bin" "$dir/vsk-image/self.img" 2>/dev/null
    debugfs -R "dump /B.bin $dir/vsk-image/B.bin" "$dir/vsk-image/self.img" 2>/dev/null
    (cd "$dir/vsk-image" && md5sum --quiet -c frozen.md5) ||
        { echo "vsk's image differs from the files hashed before its snapshot"; return 1; }
}
