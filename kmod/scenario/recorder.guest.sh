# SPDX-License-Identifier: GPL-2.0
# The unload command while a write is recording: a session with change
# tracking leaves its tracking of the mounted data disk behind, and the
# disk's table rests after the unload's last unmapping. A test-only module
# (kprobes, vsk_hold.ko) holds the first writer that enters record_change
# for 3 s, and the unload command runs meanwhile: it must wait for that
# recorder before it frees the change tracking (the host checks the order
# of the lines), and the kernel log stay clean (KASAN on the debug kernels).

vsk_data_disk_and_module
printf '[ -b "$1" ]\n' >/tmp/nothing.sh

step "change-tracking agent (its open control device keeps the tracking trusted)"
vskctl agent /dev/vda /tmp/records.txt /tmp/agent-stop &
agent=$!

step "a session with change tracking, stopped: its tracking stays"
vskctl snapshot /dev/vda /tmp/backing /tmp/nothing.sh -

step "hold the next recorder"
insmod /lib/vsk/vsk_hold.ko hold_ms=3000
grep -q '^vsk_hold ' /proc/modules || fail "vsk_hold not loaded"
dd if=/dev/urandom of=/mnt/data/random.bin bs=4096 count=1 conv=notrunc,fsync 2>/dev/null &
writer=$!
waited=0
while [ "$(cat /sys/module/vsk_hold/parameters/hits)" = 0 ]; do
    [ $waited -lt 100 ] || fail "no write entered record_change"
    sleep 0.1
    waited=$((waited + 1))
done

step "unload command while the write is held in the recorder"
vskctl unload
wait $writer
rmmod vsk_hold
touch /tmp/agent-stop
vskctl unblock
wait $agent

step "the resting table keeps the module"
umount /mnt/data
must_fail rmmod vskdriver
