# SPDX-License-Identifier: GPL-2.0
# vsk track on the module: one agent keeps the journals of two disks (vda,
# vdb) and of a partition (vdc1) while writers write to all three; each
# incremental equals a full backup of the same (read-only) contents. Then
# the agent killed with SIGKILL and started again, the module's record queue
# at its bound, a journal edited and one deleted under the agent: each is
# told, and the next backup is a full one.

step "disks, module"
for d in a b c out; do mkdir -p /mnt/$d; done
mount -t ext4 /dev/vda /mnt/a
mount -t ext4 /dev/vdb /mnt/b
mount -t ext4 /dev/vdc1 /mnt/c
mount -t ext4 /dev/vdd /mnt/out
mkdir -p /tmp/store
vsk_load
dev_a=/dev/vda dev_b=/dev/vdb dev_c=/dev/vdc1

# tr_writers: a writer in each tracked file system until /tmp/stop-writers.
tr_writers() {
    rm -f /tmp/stop-writers
    for m in a b c; do
        (
            i=0
            while [ ! -e /tmp/stop-writers ]; do
                dd if=/dev/urandom of=/mnt/$m/f$((i % 6)) bs=16384 count=4 2>/dev/null
                sync
                i=$((i + 1))
            done
        ) &
    done
}
tr_stop_writers() {
    touch /tmp/stop-writers
    wait
}
# tr_backup NAME [vsk backup options]: a backup of every device into
# /mnt/out/X-NAME.img with its journal.
tr_backup() {
    local name=$1 m dev
    shift
    for m in a b c; do
        eval dev=\$dev_$m
        vsk backup --device $dev --journal /mnt/out/$m.j --out /mnt/out/$m-$name.img \
            --store /tmp/store "$@" || fail "backup $name of $dev"
    done
}
tr_agent_pid() {
    sed -n 1p /var/lib/vsk/agent.pid
}

step "one agent keeps three journals"
vsk track start --device $dev_a --journal /mnt/out/a.j
pid=$(tr_agent_pid)
vsk track start --device $dev_b --journal /mnt/out/b.j | tee /tmp/join.txt
grep -q "agent $pid (running) keeps" /tmp/join.txt || fail "vdb's tracking did not join agent $pid"
vsk track start --device $dev_c --journal /mnt/out/c.j
[ "$(tr_agent_pid)" = "$pid" ] || fail "another agent runs"
[ "$(grep -l '^tkr' /proc/[0-9]*/comm 2>/dev/null | wc -l)" -eq 1 ] || fail "not one tkr process"
vsk track agent 2>/tmp/second.txt && fail "a second agent ran"
grep -q "pid $pid" /tmp/second.txt || fail "the second agent's refusal does not name $pid"

step "writers on all, full backups"
tr_writers
tr_backup full
sleep 1

step "read-only: incrementals equal full backups of the same contents"
tr_stop_writers
for m in a b c; do mount -o remount,ro /mnt/$m; done
for m in a b c; do
    eval dev=\$dev_$m
    vsk backup --device $dev --incremental --base /mnt/out/$m-full.img --journal /mnt/out/$m.j \
        --out /mnt/out/$m-incr.img --store /tmp/store || fail "incremental of $dev"
done
tr_backup same
for m in a b c; do
    cmp /mnt/out/$m-incr.img /mnt/out/$m-same.img || fail "the incremental of $m differs"
    grep -v '^r ' /mnt/out/$m.j | grep -q '^broken' && fail "$m's journal is broken"
done
for m in a b c; do mount -o remount,rw /mnt/$m; done
vsk track status --journal /mnt/out/a.j
vsk status

step "agent killed with SIGKILL, started again"
kill -9 "$pid"
while [ -d /proc/$pid ]; do sleep 0.1; done
echo more >/mnt/a/after-kill && sync
vsk track start --device $dev_a --journal /mnt/out/a.j
pid=$(tr_agent_pid)
for m in a b c; do
    vsk track status --journal /mnt/out/$m.j | tee /tmp/st.txt
    grep -q "BROKEN: the agent .* ended without stopping" /tmp/st.txt ||
        fail "$m's journal does not say its agent was killed"
done
must_fail vsk backup --device $dev_b --incremental --base /mnt/out/b-same.img \
    --journal /mnt/out/b.j --out /mnt/out/b-no.img --store /tmp/store
tr_backup epoch2
for m in a b c; do
    vsk track status --journal /mnt/out/$m.j | grep -q 'whole' || fail "$m not whole after a full backup"
done

step "the record queue at its bound"
echo 64 >/sys/module/vskdriver/parameters/max_change_records
tr_writers
sleep 2
tr_stop_writers
echo 0 >/sys/module/vskdriver/parameters/max_change_records
vsk backup --device $dev_a --incremental --base /mnt/out/a-epoch2.img --journal /mnt/out/a.j \
    --out /mnt/out/a-no.img --store /tmp/store >/tmp/bound.txt 2>&1 && fail "incremental after the bound"
cat /tmp/bound.txt
grep -q "reported an error.*full backup is needed" /tmp/bound.txt ||
    fail "the refusal does not say a full backup is needed, and why"
tr_backup epoch3

step "a journal edited, one deleted"
sleep 2 # the agent's rewrite after the last backup is done
sed -i '3s/ started / begun /' /mnt/out/a.j
vsk track status --journal /mnt/out/a.j >/tmp/edit.txt 2>&1 && fail "an edited journal read as whole"
cat /tmp/edit.txt
grep -q "the journal is damaged: take a full backup" /tmp/edit.txt || fail "no damaged line"
rm /mnt/out/b.j
n=0
until grep -q "journal /mnt/out/b.j of device .* was deleted or replaced" /var/lib/vsk/agent.log; do
    sleep 0.2
    n=$((n + 1))
    [ $n -lt 100 ] || { cat /var/lib/vsk/agent.log; ps; fail "the agent did not notice b.j deleted"; }
done
cat /var/lib/vsk/agent.log
vsk track stop --journal /mnt/out/a.j
vsk track stop --journal /mnt/out/b.j
vsk track stop --journal /mnt/out/c.j | tee /tmp/stop.txt
grep -q "goes on recording" /tmp/stop.txt || fail "stop does not say what goes on"
while [ -d /proc/$pid ]; do sleep 0.1; done

step "unmount; writes while no agent runs: the module's memory stays flat"
for m in a b c out; do umount /mnt/$m; done
writes=$(sed -n 's/.*vsk\.writes=\([0-9]*\).*/\1/p' /proc/cmdline)
echo 4096 >/sys/module/vskdriver/parameters/max_change_records
tr_slab() {
    sed -n 's/^SUnreclaim: *\([0-9]*\) kB/\1/p' /proc/meminfo
}
before=$(tr_slab)
left=${writes:-20000}
while [ "$left" -gt 0 ]; do # the device holds 6144 blocks
    n=$((left < 6000 ? left : 6000))
    dd if=/dev/zero of=$dev_b bs=4096 count=$n oflag=direct 2>/dev/null
    left=$((left - n))
done
after=$(tr_slab)
echo "SUnreclaim before ${before} kB, after ${writes:-20000} writes ${after} kB"
[ $((after - before)) -lt 4096 ] || fail "unreclaimable slab grew by $((after - before)) kB"
echo 0 >/sys/module/vskdriver/parameters/max_change_records
vsk_unload_resting
