# SPDX-License-Identifier: GPL-2.0
# Host side of the basic scenario: one ext4 data disk with files of known
# contents; afterwards, the driver's lines for each load, refusal and unload.

scenario_prepare() {
    local dir=$1 src=$1/disk-src
    mkdir -p "$src"
    head -c 1048576 /dev/urandom >"$src/random.bin"
    seq 1 20000 >"$src/numbers.txt"
    (cd "$src" && md5sum random.bin numbers.txt >MD5SUMS)
    mkfs.ext4 -q -F -L vskdata -d "$src" "$dir/data.img" 64M
    scenario_drives=(-drive "file=$dir/data.img,if=virtio,format=raw")
}

# expect_lines DMESG COUNT TEXT: TEXT (a fixed string) is in COUNT lines.
expect_lines() {
    local n
    n=$(grep -cF -- "$3" "$1" || true)
    [ "$n" -eq "$2" ] || { echo "expected $2 lines with '$3', got $n"; return 1; }
}

scenario_verify() {
    local dmesg=$1
    expect_lines "$dmesg" 2 'vsk: INFO: vsk driver loaded: 4.6.610 342, NR_CPUS: ' &&
        expect_lines "$dmesg" 1 'vsk: ERROR: started new thread without a session, thread exiting.' &&
        expect_lines "$dmesg" 1 'vsk: ERROR: The voskel or tkr-agent making this snapshot request is out of date. Please update to the latest version.' &&
        expect_lines "$dmesg" 1 'vsk: ERROR: ioctl command not found.' &&
        expect_lines "$dmesg" 3 'vsk: INFO: vsk driver has been shutdown.' &&
        expect_lines "$dmesg" 2 'vsk: INFO: driver unloaded.'
}
