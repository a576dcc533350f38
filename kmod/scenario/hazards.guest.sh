# SPDX-License-Identifier: GPL-2.0
# The interception's crash and hang windows, provoked: submitters stalled
# inside __submit_bio by a test-only module (kprobes, vsk_stall.ko) while
# writers keep writing and sessions start and stop one after the other
# (vsk.stops of them); then the elevator of the disk switched between none
# and mq-deadline through sysfs (vsk.toggles times), which freezes its queue
# each time, while a session is live. Every session must stop, the module
# unload, and the kernel log stay clean (no oops, no hung task).

param() {
    v=$(sed -n "s/.*vsk\.$1=\([^ ]*\).*/\1/p" /proc/cmdline)
    echo "${v:-$2}"
}
stops=$(param stops 100)
toggles=$(param toggles 50)
stall_us=$(param stall_us 200)

# The stacks of a hung-task report are information-level lines: on the
# console too, for a guest that never gets to print its log.
echo 7 >/proc/sys/kernel/printk

vsk_data_disk_and_module
step "stall probes in __submit_bio"
insmod /lib/vsk/vsk_stall.ko stall_us="$stall_us" one_in=8
grep -q '^vsk_stall ' /proc/modules || fail "vsk_stall not loaded"

step "writers"
for w in 1 2; do
    (
        while [ ! -e /tmp/stop-writers ]; do
            dd if=/dev/urandom of=/mnt/data/w$w.bin bs=65536 count=16 conv=notrunc 2>/dev/null
            sync
        done
        touch /tmp/writer-$w-done
    ) &
done

step "$stops session starts and stops under writes"
vskctl cycles /dev/vda /tmp/backing "$stops" 20

step "$toggles elevator toggles while a session is live"
cat >/tmp/toggle.sh <<TOGGLE
n=0
while [ \$n -lt $toggles ]; do
    echo mq-deadline >/sys/block/vda/queue/scheduler
    echo none >/sys/block/vda/queue/scheduler
    n=\$((n + 1))
done
echo "toggles: \$n"
TOGGLE
vskctl snapshot --untracked /dev/vda /tmp/backing /tmp/toggle.sh /dev/vdb

step "writers stop, unload"
touch /tmp/stop-writers
while [ ! -e /tmp/writer-1-done ] || [ ! -e /tmp/writer-2-done ]; do sleep 0.1; done
rmmod vsk_stall
umount /mnt/data
vsk_unload_resting
