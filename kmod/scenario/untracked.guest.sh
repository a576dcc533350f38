# SPDX-License-Identifier: GPL-2.0
# A snapshot session without change tracking, stopped while a writer keeps
# writing to the mounted disk: with no change-tracking session to keep it,
# the stop gives the disk its own routine back under that load (the table
# rests, passing requests on to the multi-queue path).
# The snapshot copy goes to /dev/vdb; the host checks it and the live disk.

vsk_data_disk_and_module
vsk_live_writes_hook /tmp/live-writes.sh

step "untracked snapshot session, stopped under writes"
vskctl snapshot --untracked /dev/vda /tmp/backing /tmp/live-writes.sh /dev/vdb
[ -s /tmp/backing.cow_vsk1 ] || fail "the backing file is empty"

step "the disk on its own routine, the writer stops"
sleep 1
vsk_stop_writer
umount /mnt/data

step "unload command; the resting table keeps the module"
vsk_unload_resting
