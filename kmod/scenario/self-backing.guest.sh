# SPDX-License-Identifier: GPL-2.0
# The backing file on the snapshotted ext4 itself, under heavy writes with
# fsync and a small guest memory, for vsk.rounds sessions: the IO thread's
# writes go to the same file system (and its journal) as the writes it
# copies for. Every round must complete; the copy of the last round is
# checked on the host.

rounds=$(sed -n 's/.*vsk\.rounds=\([^ ]*\).*/\1/p' /proc/cmdline)
rounds=${rounds:-3}

# The stacks of a hung-task report are information-level lines: on the
# console too, for a guest that never gets to print its log.
echo 7 >/proc/sys/kernel/printk

vsk_data_disk_and_module

cat >/tmp/heavy-writes.sh <<'HOOK'
d=/mnt/data
[ -b "$1" ]
for w in 1 2; do
    (
        while [ ! -e /tmp/stop-writers ]; do
            dd if=/dev/zero of=$d/heavy$w.bin bs=1048576 count=8 conv=fsync 2>/dev/null
        done
        touch /tmp/writer-$w-done
    ) &
done
dd if=/dev/urandom of=$d/burst.bin bs=1048576 count=16 conv=fsync 2>/dev/null
HOOK

round=1
while [ $round -le $rounds ]; do
    step "round $round of $rounds: backing file on /mnt/data, writers with fsync"
    rm -f /tmp/stop-writers /tmp/writer-1-done /tmp/writer-2-done
    vskctl snapshot --untracked /dev/vda /mnt/data/backing /tmp/heavy-writes.sh /dev/vdb
    touch /tmp/stop-writers
    while [ ! -e /tmp/writer-1-done ] || [ ! -e /tmp/writer-2-done ]; do sleep 0.1; done
    rm -f /mnt/data/backing.cow_vsk*
    round=$((round + 1))
done
echo "self-backing: $rounds rounds completed"

step "unmount, unload"
umount /mnt/data
# The sessions mapped a multi-queue disk, whose table rests there.
vsk_unload_resting
