# SPDX-License-Identifier: GPL-2.0
# Helpers for the guest scenarios (sourced by /init under `sh -e`: a failing
# command ends the scenario with a failure).

VSK_KO=/lib/vsk/vskdriver.ko
VSK_DEV=/dev/vskctl
VSK_MAJOR=120

step() {
    echo "VSK-STEP: $*"
}

fail() {
    echo "VSK-CHECK-FAILED: $*"
    exit 1
}

# Runs a command that must fail.
must_fail() {
    if "$@"; then
        fail "expected to fail: $*"
    fi
}

# Loads the module and makes its control device node.
vsk_load() {
    insmod "$VSK_KO"
    grep -q '^vskdriver ' /proc/modules || fail "vskdriver not in /proc/modules after insmod"
    [ -c "$VSK_DEV" ] || mknod -m 0600 "$VSK_DEV" c "$VSK_MAJOR" 0
}

# The start of the snapshot scenarios: the ext4 data disk (/dev/vda) mounted
# on /mnt/data with the host's files checked, the module loaded and given the
# two kernel function addresses.
vsk_data_disk_and_module() {
    step "ext4 data disk with the host's files"
    mkdir -p /mnt/data
    mount -t ext4 /dev/vda /mnt/data
    (cd /mnt/data && md5sum -c MD5SUMS)
    step "load, kernel function addresses"
    vsk_load
    vskctl setfns
}

# A device-mapper disk NAME mapping all of DISK linearly, /dev/mapper/NAME
# (root's, 0600). It is bio-based: its own table goes back at the last
# unmapping, so the module can be removed after its sessions, which a
# multi-queue disk's resting table forbids.
vsk_linear_disk() {
    local sectors
    sectors=$(cat "/sys/block/${1#/dev/}/size")
    DM_DISABLE_UDEV=1 dmsetup create --noudevsync "$2" --table "0 $sectors linear $1 0"
    [ -b "/dev/mapper/$2" ] || fail "no /dev/mapper/$2 after dmsetup create"
    chmod 0600 "/dev/mapper/$2"
}

vsk_unload() {
    rmmod vskdriver
    if grep -q '^vskdriver ' /proc/modules; then
        fail "vskdriver still loaded after rmmod"
    fi
}

# Once a session mapped a disk its table rests in the disk, passing requests
# on, and holds the module: the unload command ends every session and the
# change tracking, and the removal is refused.
vsk_unload_resting() {
    vskctl unload
    must_fail rmmod vskdriver
    grep -q '^vskdriver ' /proc/modules || fail "vskdriver removed while a disk's table rests"
}

# Writes the hook that `vskctl snapshot` runs with the session live (its
# argument is the snapshot device), for the ext4 data disk mounted on
# /mnt/data: in-place overwrites, deletions and new files, then a writer that
# keeps rewriting random.bin, in the background, until /tmp/stop-writer
# appears (vsk_stop_writer).
vsk_live_writes_hook() {
    cat >"$1" <<'HOOK'
d=/mnt/data
[ -b "$1" ]
dd if=/dev/urandom of=$d/random.bin bs=4096 seek=16 count=64 conv=notrunc 2>/dev/null
dd if=/dev/urandom of=$d/big.bin bs=1048576 count=8 conv=notrunc 2>/dev/null
rm $d/numbers.txt
rm -r $d/dir
echo "written while the snapshot was live" >$d/new.txt
dd if=/dev/urandom of=$d/new.bin bs=1048576 count=4 2>/dev/null
sync
(
    while [ ! -e /tmp/stop-writer ]; do
        dd if=/dev/urandom of=$d/random.bin bs=65536 count=16 conv=notrunc 2>/dev/null
        sync
    done
    rm /tmp/stop-writer
) &
HOOK
}

vsk_stop_writer() {
    touch /tmp/stop-writer
    while [ -e /tmp/stop-writer ]; do sleep 0.1; done
    sync
}
