# Sessions started and stopped, round after round, under a writer that never
# pauses: each round a change-tracking session with its agent, a reader of
# the snapshot device besides the copy, and every other round the
# module unloaded and loaded again. Rounds: vsk.rounds on the command line.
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

i=1
while [ "$i" -le "$rounds" ]; do
    step "round $i"
    rm -f /tmp/agent-stop /tmp/backing.cow_vsk*
    vskctl agent $disk /tmp/records.txt /tmp/agent-stop &
    agent=$!
    vskctl snapshot $disk /tmp/backing /tmp/reader.sh /dev/vdb
    touch /tmp/agent-stop
    vskctl unblock
    wait $agent
    if [ $((i % 2)) -eq 0 ]; then
        vsk_unload
        vsk_load
        vskctl setfns
    fi
    i=$((i + 1))
done

step "writer stops, unload"
vsk_stop_writer
umount /mnt/data
vsk_unload
