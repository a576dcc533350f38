# SPDX-License-Identifier: GPL-2.0
# A snapshot session of the whole mounted ext4 data disk (/dev/vda), whose
# unused first sector holds a partition table: /dev/vda1 lies over part of
# big.bin. While the snapshot is live the hook writes 2 MiB through
# /dev/vda1 and a file through the file system; the snapshot device goes to
# /dev/vdb, the change records of the whole disk to /dev/vdc.

vsk_data_disk_and_module
[ -b /dev/vda1 ] || fail "no /dev/vda1: the partition table was not read"

cat >/tmp/partition-writes.sh <<'HOOK'
[ -b "$1" ]
dd if=/dev/urandom of=/dev/vda1 bs=65536 count=32 conv=fsync 2>/dev/null
echo "written while the snapshot was live" >/mnt/data/new.txt
sync
HOOK

step "change-tracking agent"
vskctl agent /dev/vda /tmp/records.txt /tmp/agent-stop &
agent=$!

step "snapshot session of the whole disk, writes through its partition"
vskctl snapshot /dev/vda /tmp/backing /tmp/partition-writes.sh /dev/vdb
[ -s /tmp/backing.cow_vsk1 ] || fail "the backing file is empty"

step "unmount, the agent takes the last change records"
umount /mnt/data
touch /tmp/agent-stop
vskctl unblock
wait $agent
dd if=/tmp/records.txt of=/dev/vdc conv=fsync 2>/dev/null
wc -l /tmp/records.txt

step "unload command; the resting table keeps the module"
vsk_unload_resting
