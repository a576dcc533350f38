# A snapshot session of the mounted ext4 data disk (/dev/vda): the driver gets
# the two kernel function addresses, a session with change tracking and a
# backing file on tmpfs is started, its IO thread runs in a thread of vskctl,
# the files are overwritten and deleted while the snapshot is live (and a
# writer keeps writing during the copy), the snapshot device is copied to
# /dev/vdb and the session stops. A change-tracking agent runs throughout
# and takes the change records as they come, the last ones after the unmount;
# they go to /dev/vdc. The host checks the copy, the live disk and the records.

step "ext4 data disk with the host's files"
mkdir -p /mnt/data
mount -t ext4 /dev/vda /mnt/data
(cd /mnt/data && md5sum -c MD5SUMS)

step "load, kernel function addresses"
vsk_load
vskctl setfns

cat >/tmp/live-writes.sh <<'HOOK'
# Run by vskctl with the session live: $1 is the snapshot device.
d=/mnt/data
[ -b "$1" ]
dd if=/dev/urandom of=$d/random.bin bs=4096 seek=16 count=64 conv=notrunc 2>/dev/null
dd if=/dev/urandom of=$d/big.bin bs=1048576 count=8 conv=notrunc 2>/dev/null
rm $d/numbers.txt
rm -r $d/dir
echo "written while the snapshot was live" >$d/new.txt
dd if=/dev/urandom of=$d/new.bin bs=1048576 count=4 2>/dev/null
sync
# Keeps rewriting while the snapshot device is copied.
(
    while [ ! -e /tmp/stop-writer ]; do
        dd if=/dev/urandom of=$d/random.bin bs=65536 count=16 conv=notrunc 2>/dev/null
        sync
    done
    rm /tmp/stop-writer
) &
echo $! >/tmp/writer.pid
HOOK

step "change-tracking agent"
vskctl agent /dev/vda /tmp/records.txt /tmp/agent-stop &
agent=$!

step "snapshot session"
vskctl snapshot /dev/vda /tmp/backing /tmp/live-writes.sh /dev/vdb
# The old contents of the overwritten blocks went to the backing file.
[ -s /tmp/backing.cow_vsk1 ] || fail "the backing file is empty"
ls -l /tmp/backing.cow_vsk1

step "writer stops"
touch /tmp/stop-writer
while [ -e /tmp/stop-writer ]; do sleep 0.1; done
sync

step "unmount, the agent takes the last change records"
umount /mnt/data
touch /tmp/agent-stop
vskctl unblock
wait $agent
dd if=/tmp/records.txt of=/dev/vdc conv=fsync 2>/dev/null
wc -l /tmp/records.txt

step "unload"
vsk_unload
