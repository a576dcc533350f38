# SPDX-License-Identifier: GPL-2.0
# Host side of the host-backup scenario, run by vsk itself in the guest: an
# ext4 data disk with files of known contents and an ext4 disk that receives
# the backups, the manifests and the journal. Afterwards: the full and the
# incremental backup are clean file systems whose files are as the manifest
# taken just before each snapshot says, the incremental of the read-only disk
# equals the full backup of it, the journal is whole, the backup killed
# mid-copy left no image behind, the spare disk holds the full backup
# restored, and the live disk is clean.

hb_files=(random.bin numbers.txt big.bin notes.txt dir/a.txt dir/b.bin)

scenario_prepare() {
    local dir=$1 src=$1/disk-src
    mkdir -p "$src/dir" "$src/w"
    head -c 1048576 /dev/urandom >"$src/random.bin"
    seq 1 20000 >"$src/numbers.txt"
    head -c 8388608 /dev/urandom >"$src/big.bin"
    printf 'notes of the host-backup scenario\n' >"$src/notes.txt"
    seq 1 100 >"$src/dir/a.txt"
    head -c 300000 /dev/urandom >"$src/dir/b.bin"
    mkfs.ext4 -q -F -b 4096 -L vskdata -d "$src" "$dir/data.img" 64M
    mkfs.ext4 -q -F -b 4096 -L vskout "$dir/out.img" 256M
    truncate -s 0 "$dir/spare.img"
    truncate -s 80M "$dir/spare.img"
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw"
        -drive "file=$dir/out.img,if=virtio,format=raw"
        -drive "file=$dir/spare.img,if=virtio,format=raw")
}

# hb_dump IMG PATH TO: a file of the backups' disk.
hb_dump() {
    debugfs -R "dump $2 $3" "$1" 2>/dev/null && [ -e "$3" ] || { echo "no $2 in $1"; return 1; }
}

# hb_check_image DIR NAME MANIFEST: the backup NAME is a clean ext4 whose
# files match MANIFEST.
hb_check_image() {
    local dir=$1 img=$1/$2 f
    hb_dump "$dir/out.img" "/$2" "$img" || return 1
    echo "e2fsck of $2:"
    e2fsck -fn "$img" || return 1
    rm -rf "$dir/files-$2"
    mkdir -p "$dir/files-$2"
    hb_dump "$dir/out.img" "/$3" "$dir/files-$2/MANIFEST" || return 1
    while read -r _ f; do
        mkdir -p "$dir/files-$2/$(dirname "$f")"
        debugfs -R "dump /$f $dir/files-$2/$f" "$img" 2>/dev/null
    done <"$dir/files-$2/MANIFEST"
    (cd "$dir/files-$2" && md5sum --quiet -c MANIFEST) || { echo "$2: files differ from $3"; return 1; }
}

scenario_verify() {
    local dmesg=$1 dir=$2
    grep -qF 'vsk: INFO: setting default request function' "$dmesg" || { echo "no function line"; return 1; }
    grep -qF 'with session id: vsk1' "$dmesg" || { echo "no session 1"; return 1; }
    local extra
    hb_dump "$dir/out.img" /extra-backups "$dir/extra-backups" || return 1
    extra=$(cat "$dir/extra-backups")
    [ "$(grep -c 'vsk: INFO: vsk session vsk[0-9]* stopped.' "$dmesg")" -eq $((8 + extra)) ] ||
        { echo "not $((8 + extra)) sessions stopped (five backups, the refused one, the failed one, the killed one, $extra let go)"; return 1; }
    expect_resting_unload "$dmesg" || return 1
    hb_check_image "$dir" full.img manifest-full || return 1
    hb_check_image "$dir" incr.img manifest-incr || return 1
    hb_dump "$dir/out.img" /incr2.img "$dir/incr2.img" && hb_dump "$dir/out.img" /full2.img "$dir/full2.img" || return 1
    cmp "$dir/incr2.img" "$dir/full2.img" || { echo "the incremental differs from a full copy"; return 1; }
    cmp -n "$(stat -c %s "$dir/full2.img")" "$dir/full2.img" "$dir/spare.img" ||
        { echo "the spare disk does not hold full2.img restored"; return 1; }
    hb_dump "$dir/out.img" /journal "$dir/journal" || return 1
    echo "journal: $(grep -c '^r ' "$dir/journal") records, $(grep -c '^image ' "$dir/journal") images"
    ! grep '^broken' "$dir/journal" || { echo "the journal is marked broken"; return 1; }
    if debugfs -R "ls -l /" "$dir/out.img" 2>/dev/null | awk '{print $NF}' | grep -qx 'killed.img'; then
        echo "the killed backup left killed.img"
        return 1
    fi
    echo "e2fsck of the live disk:"
    e2fsck -fn "$dir/data.img"
}
