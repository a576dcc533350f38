# SPDX-License-Identifier: GPL-2.0
# A snapshot session of the mounted ext4 data disk (/dev/vda): the driver gets
# the two kernel function addresses, a session with change tracking and a
# backing file on tmpfs is started, its IO thread runs in a thread of vskctl,
# the files are overwritten and deleted while the snapshot is live (and a
# writer keeps writing during the copy), the snapshot device is copied to
# /dev/vdb and the session stops. A change-tracking agent runs throughout
# and takes the change records as they come, the last ones after the unmount;
# they go to /dev/vdc. The host checks the copy, the live disk and the records.

vsk_data_disk_and_module

vsk_live_writes_hook /tmp/live-writes.sh

step "change-tracking agent"
vskctl agent /dev/vda /tmp/records.txt /tmp/agent-stop &
agent=$!

step "snapshot session"
vskctl snapshot /dev/vda /tmp/backing /tmp/live-writes.sh /dev/vdb
# The old contents of the overwritten blocks went to the backing file.
[ -s /tmp/backing.cow_vsk1 ] || fail "the backing file is empty"
ls -l /tmp/backing.cow_vsk1

step "writer stops"
vsk_stop_writer

step "unmount, the agent takes the last change records"
umount /mnt/data
touch /tmp/agent-stop
vskctl unblock
wait $agent
dd if=/tmp/records.txt of=/dev/vdc conv=fsync 2>/dev/null
wc -l /tmp/records.txt

step "unload command; the resting table keeps the module"
vsk_unload_resting
