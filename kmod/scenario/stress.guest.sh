# SPDX-License-Identifier: GPL-2.0
# Sessions started and stopped, round after round, under a writer that never
# pauses: each round a change-tracking session, a reader of the snapshot
# device besides the copy; every other round the agent stops and the module
# is unloaded and loaded again. Rounds: vsk.rounds on the command line.
# The data disk is a device-mapper disk over /dev/vda: a bio-based disk gets
# its own table back when its last session ends, so the module can go (a
# multi-queue disk's resting table would hold it).

rounds=$(sed -n 's/.*vsk\.rounds=\([0-9]*\).*/\1/p' /proc/cmdline)
disk=/dev/mapper/vskdata
step "device-mapper disk over the data disk, its files, module"
vsk_linear_disk /dev/vda vskdata
mkdir -p /mnt/data
mount -t ext4 $disk /mnt/data
(cd /mnt/data && md5sum -c MD5SUMS)
vsk_load
vskctl setfns

step "writer"
(
    while [ ! -e /tmp/stop-writer ]; do
        dd if=/dev/urandom of=/mnt/data/random.bin bs=65536 count=8 conv=notrunc 2>/dev/null
        dd if=/dev/urandom of=/mnt/data/churn.bin bs=65536 count=4 2>/dev/null
        sync
    done
    rm /tmp/stop-writer
) &

# The hook: a reader of the whole snapshot device under the writer, before
# vskctl copies it (a reader still open at the stop would make it refuse).
cat >/tmp/reader.sh <<'HOOK'
dd if="$1" of=/dev/null bs=65536 2>/dev/null
HOOK

# One agent for each load of the module, as a real one runs: it holds the
# control device open, so the change tracking outlives each session (an
# agent per session would find the tracking failed by the close of the one
# before); it is stopped before the removal, which an open control device
# would refuse.
agent_start() {
    rm -f /tmp/agent-stop
    vskctl agent $disk /tmp/records.txt /tmp/agent-stop &
    agent=$!
}

agent_stop() {
    touch /tmp/agent-stop
    vskctl unblock
    wait $agent
}

agent_start
i=1
while [ "$i" -le "$rounds" ]; do
    step "round $i"
    rm -f /tmp/backing.cow_vsk*
    vskctl snapshot $disk /tmp/backing /tmp/reader.sh /dev/vdb
    if [ $((i % 2)) -eq 0 ]; then
        # The change tracking maps the disk until the unload command ends
        # it; the disk's own table then goes back and the module can go.
        agent_stop
        vskctl unload
        vsk_unload
        vsk_load
        vskctl setfns
        [ "$i" -eq "$rounds" ] || agent_start
    fi
    i=$((i + 1))
done

step "agent, writer stop, unload"
[ $((rounds % 2)) -eq 0 ] || agent_stop
vsk_stop_writer
umount /mnt/data
vskctl unload
vsk_unload
