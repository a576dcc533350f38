# Host side of the basic scenario: one ext4 data disk with files of known
# contents; afterwards, the driver's load and unload lines twice.

scenario_prepare() {
    local dir=$1 src=$1/disk-src
    mkdir -p "$src"
    head -c 1048576 /dev/urandom >"$src/random.bin"
    seq 1 20000 >"$src/numbers.txt"
    (cd "$src" && md5sum random.bin numbers.txt >MD5SUMS)
    mkfs.ext4 -q -F -L vskdata -d "$src" "$dir/data.img" 64M
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw")
}

scenario_verify() {
    local dmesg=$1
    local loads unloads
    loads=$(grep -c 'vsk: INFO: vsk driver loaded: 4.6.610 342' "$dmesg" || true)
    unloads=$(grep -c 'vsk: INFO: driver unloaded.' "$dmesg" || true)
    [ "$loads" -eq 2 ] || { echo "expected 2 load lines, got $loads"; return 1; }
    [ "$unloads" -eq 2 ] || { echo "expected 2 unload lines, got $unloads"; return 1; }
}
