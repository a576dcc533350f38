# SPDX-License-Identifier: GPL-2.0
# Sessions started and stopped again and again on a mounted disk under
# writers, each session switching the disk's elevator (a queue freeze) back
# and forth while it is live, and more switches between sessions, while the
# disk's table rests: no hang, no oops. The resting table keeps the module.
# VSK_CYCLES and VSK_TOGGLES (kernel command line) set the counts.
cycles=${VSK_CYCLES:-10}
toggles=${VSK_TOGGLES:-5}
sched=/sys/block/vda/queue/scheduler

step "ext4 data disk, module, addresses"
mkdir -p /mnt/data
mount -t ext4 /dev/vda /mnt/data
vsk_load
vskctl setfns
grep -q mq-deadline "$sched" || fail "no mq-deadline elevator: $(cat "$sched")"

cat >/tmp/toggle.sh <<HOOK
i=0
while [ \$i -lt $toggles ]; do
    echo mq-deadline >$sched
    echo none >$sched
    i=\$((i + 1))
done
HOOK

step "writers"
for w in 1 2; do
    (
        i=0
        while [ ! -e /tmp/stop-writer ]; do
            dd if=/dev/urandom of=/mnt/data/w$w.$((i % 4)) bs=64k count=4 conv=fsync 2>/dev/null
            i=$((i + 1))
        done
    ) &
done

step "$cycles sessions, $toggles elevator switches in each and after each"
c=0
while [ $c -lt "$cycles" ]; do
    vskctl snapshot --untracked /dev/vda /tmp/backing /tmp/toggle.sh /dev/vdb >/dev/null
    sh /tmp/toggle.sh
    c=$((c + 1))
done

step "writers stop"
touch /tmp/stop-writer
wait
umount /mnt/data

step "unload command; the resting table keeps the module"
vsk_unload_resting
