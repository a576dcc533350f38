# Sessions started and stopped, round after round, under a writer that never
# pauses: each round a change-tracking session, a reader of
# the snapshot device besides the copy, and every other round a removal of
# the module, refused while the disk's table rests, after which the next
# session must work as before. Rounds: vsk.rounds on the command line.

rounds=$(sed -n 's/.*vsk\.rounds=\([0-9]*\).*/\1/p' /proc/cmdline)
vsk_data_disk_and_module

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

# One agent for every round, as a real one runs: it holds the control device
# open, so the change tracking outlives each session. An agent of its own
# per round found the tracking failed by the last one's close, until the
# next session's start cleared it.
rm -f /tmp/agent-stop
vskctl agent /dev/vda /tmp/records.txt /tmp/agent-stop &
agent=$!
i=1
while [ "$i" -le "$rounds" ]; do
    step "round $i"
    rm -f /tmp/backing.cow_vsk*
    vskctl snapshot /dev/vda /tmp/backing /tmp/reader.sh /dev/vdb
    if [ $((i % 2)) -eq 0 ]; then
        must_fail rmmod vskdriver
        grep -q '^vskdriver ' /proc/modules || fail "vskdriver removed while a disk's table rests"
    fi
    i=$((i + 1))
done

step "agent, writer stop, unload"
touch /tmp/agent-stop
vskctl unblock
wait $agent
vsk_stop_writer
umount /mnt/data
vsk_unload_resting
