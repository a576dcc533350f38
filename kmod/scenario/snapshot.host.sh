# SPDX-License-Identifier: GPL-2.0
# Host side of the snapshot scenario: an ext4 data disk with files of known
# contents, a disk of the same size that receives the copy of the snapshot
# device, and a small disk for the change records. Afterwards: the copy is a
# clean file system with the files as they were when the session started,
# the live disk is clean too and has the changes, the change records cover
# every sector in which the copy (the disk at the start of the session) and
# the live disk differ, and the driver's lines for the session are there.

snapshot_files=(random.bin numbers.txt big.bin notes.txt dir/a.txt dir/b.bin)

scenario_prepare() {
    local dir=$1 src=$1/disk-src
    mkdir -p "$src/dir"
    head -c 1048576 /dev/urandom >"$src/random.bin"
    seq 1 20000 >"$src/numbers.txt"
    head -c 8388608 /dev/urandom >"$src/big.bin"
    printf 'notes of the snapshot scenario\n' >"$src/notes.txt"
    seq 1 100 >"$src/dir/a.txt"
    head -c 300000 /dev/urandom >"$src/dir/b.bin"
    (cd "$src" && md5sum "${snapshot_files[@]}" >MD5SUMS)
    mkfs.ext4 -q -F -b 4096 -L vskdata -d "$src" "$dir/data.img" 64M
    truncate -s 64M "$dir/copy.img"
    truncate -s 4M "$dir/records.img"
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw"
        -drive "file=$dir/copy.img,if=virtio,format=raw"
        -drive "file=$dir/records.img,if=virtio,format=raw")
}

# expect_line DMESG TEXT: TEXT (a fixed string) is in the log.
expect_line() {
    grep -qF -- "$2" "$1" || { echo "no line with '$2'"; return 1; }
}

# expect_task_ioprio_fn DMESG: command 45 took __get_task_ioprio where the
# kernel has the symbol (6.1); from 6.12 it is inline, nothing is handed
# over, and no function is set.
expect_task_ioprio_fn() {
    case $kver in
    6.1.*) expect_line "$1" 'vsk: INFO: setting get_task_ioprio function' ;;
    *)
        if grep -qF 'get_task_ioprio' "$1"; then
            echo "a get_task_ioprio line on a kernel without the symbol"
            return 1
        fi
        ;;
    esac
}

# The files as the host wrote them, read from the copy of the snapshot.
check_snapshot_files() {
    local dir=$1 f
    rm -rf "$dir/snap-files"
    mkdir -p "$dir/snap-files/dir"
    for f in "${snapshot_files[@]}"; do
        debugfs -R "dump /$f $dir/snap-files/$f" "$dir/copy.img" 2>/dev/null
    done
    (cd "$dir/snap-files" && md5sum --quiet -c "$dir/disk-src/MD5SUMS")
}

# The live disk has the scenario's changes.
check_live_changes() {
    local img=$1/data.img
    debugfs -R "stat /numbers.txt" "$img" 2>&1 | grep -q "File not found" ||
        { echo "numbers.txt still on the live disk"; return 1; }
    debugfs -R "cat /new.txt" "$img" 2>/dev/null | grep -qx "written while the snapshot was live" ||
        { echo "new.txt missing on the live disk"; return 1; }
}

# The copy is a clean file system with the files as the host wrote them; the
# live disk is clean and has the changes.
check_snapshot() {
    local dir=$1
    echo "e2fsck of the snapshot copy:"
    e2fsck -fn "$dir/copy.img" || return 1
    check_snapshot_files "$dir" || { echo "snapshot files differ from the host's"; return 1; }
    echo "e2fsck of the live disk:"
    e2fsck -fn "$dir/data.img" || return 1
    check_live_changes "$dir"
}

scenario_verify() {
    local dmesg=$1 dir=$2
    expect_line "$dmesg" 'vsk: INFO: setting default request function' &&
        expect_task_ioprio_fn "$dmesg" &&
        expect_line "$dmesg" 'with session id: vsk1' &&
        expect_line "$dmesg" 'vsk: INFO: vsk session vsk1 stopped.' &&
        expect_line "$dmesg" 'vsk: INFO: vsk driver has been shutdown.' || return 1
    check_snapshot "$dir" || return 1
    tr -d '\000' <"$dir/records.img" >"$dir/records.txt"
    "$out/vskctl" cover "$dir/copy.img" "$dir/data.img" "$dir/records.txt"
}
