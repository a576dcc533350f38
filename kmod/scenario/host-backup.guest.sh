# SPDX-License-Identifier: GPL-2.0
# vsk on the module: the change-tracking agent (vsk track) keeps a journal on
# the ext4 disk /dev/vdb; the refusals an admin meets first (an unmounted
# disk, an --out on the device itself); a full backup of the mounted ext4
# data disk (/dev/vda) while a writer keeps writing; a backup through a store
# too small (one error line naming it, no report); more changes and an
# incremental backup on the full one, each with a manifest of the files
# taken just before its snapshot and the files changed once the snapshot
# device is there; with the writer stopped and the disk read-only, a second
# incremental and a full backup of the same contents; every image checked
# against its manifest by vsk verify (the incrementals with their chains); a
# full backup with one block rotted afterwards (its mtime kept) found by vsk
# verify and refused as the base of an incremental with --verify full; the
# full backup restored onto the spare disk /dev/vdc and compared there; then
# a backup stopped mid-copy (vsk stop refused while it holds the snapshot
# device open) and killed with SIGKILL, its partial image removed by vsk
# status, its session ended by vsk stop, a second stop refused. The host
# checks the images and the restored disk.

step "ext4 disks, module"
mkdir -p /mnt/data /mnt/out /tmp/store
mount -t ext4 /dev/vda /mnt/data
mount -t ext4 /dev/vdb /mnt/out
vsk_load
vsk status
vsk version | tee /tmp/version
grep -q "^vskdriver module (loaded): [0-9.]* build [0-9]*$" /tmp/version ||
    fail "vsk version does not report the loaded module"
! grep -q "driver unloaded" /tmp/version || fail "vsk version ran the model on a host with the module"

# Keeps writing new data into w/ until /tmp/stop-writer appears.
(
    i=0
    while [ ! -e /tmp/stop-writer ]; do
        dd if=/dev/urandom of=/mnt/data/w/f$((i % 8)) bs=65536 count=8 2>/dev/null
        sync
        i=$((i + 1))
    done
    rm /tmp/stop-writer
) &

# hb_manifest NAME: md5sums of the data disk's files outside w/.
hb_manifest() {
    (cd /mnt/data && find . -path ./w -prune -o -path ./lost+found -prune -o -type f -print |
        sed 's|^\./||' | sort | xargs md5sum) >"/mnt/out/$1"
}

# hb_snapshot_id: the id of the one snapshot device there is, once it is
# there (ids are reused: the first free one).
hb_snapshot_id() {
    local n=0 d
    while :; do
        for d in /dev/vsk[0-9]*; do
            [ -b "$d" ] && { echo "${d#/dev/vsk}"; return 0; }
        done
        sleep 0.02
        n=$((n + 1))
        [ $n -lt 3000 ] || fail "no snapshot device appeared"
    done
}

# hb_change_when_live: once the snapshot device is there, overwrites,
# deletes and adds files (in the background).
hb_change_when_live() {
    (
        hb_snapshot_id >/dev/null
        dd if=/dev/urandom of=/mnt/data/big.bin bs=1048576 count=8 conv=notrunc 2>/dev/null
        dd if=/dev/urandom of=/mnt/data/random.bin bs=4096 seek=16 count=64 conv=notrunc 2>/dev/null
        rm -f /mnt/data/numbers.txt
        echo "written while a snapshot was live" >"/mnt/data/new$(date +%s%N).txt"
        sync
    ) &
    hb_changer=$!
}

step "tracking agent"
j=/mnt/out/journal
vsk track start --device /dev/vda --journal $j
grep -q tkr /proc/$(sed -n 's/^agent \([0-9]*\) started.*/\1/p' $j | tail -n 1)/comm ||
    fail "the agent's command name does not begin with tkr"
must_fail vsk backup --device /dev/vda --incremental --base /mnt/out/none.img --journal $j \
    --out /mnt/out/bad.img

step "refusals: no mount on the device, --out on the device"
vsk backup --device /dev/vdc --out /mnt/out/spare.img 2>/tmp/err && fail "an unmounted disk backed up"
grep -q "no file system is mounted on it" /tmp/err || fail "no reason for the unmounted disk: $(cat /tmp/err)"
vsk backup --device /dev/vda --out /mnt/data/self.img 2>/tmp/err && fail "--out on the device accepted"
grep -q -- "--out-on-device" /tmp/err || fail "no reason for --out on the device: $(cat /tmp/err)"
[ ! -e /mnt/data/self.img ] || fail "self.img written"

step "full backup"
hb_manifest manifest-full
hb_change_when_live
vsk backup --device /dev/vda --out /mnt/out/full.img --store /tmp/store --journal $j
wait $hb_changer
[ -s /mnt/out/full.img ] || fail "no full.img"
[ -s /mnt/out/full.img.manifest ] || fail "no manifest beside full.img"
vsk verify /mnt/out/full.img
[ -z "$(ls /tmp/store)" ] || fail "the store is not empty: $(ls /tmp/store)"
must_fail vsk backup --device /dev/vda --out /mnt/out/refused.img --store /mnt/data
[ ! -e /mnt/out/refused.img ] || fail "refused.img written"

step "a store too small: one error line with the cause, no report"
mkdir -p /tmp/tiny
mount -t tmpfs -o size=256k tmpfs /tmp/tiny
if vsk backup --device /dev/vda --out /mnt/out/tiny.img --store /tmp/tiny >/tmp/out 2>/tmp/err; then
    fail "a backup through a 256 KiB store while the writer writes passed"
fi
cat /tmp/err
[ ! -s /tmp/out ] || fail "a failed run printed a report: $(cat /tmp/out)"
[ "$(grep -c . /tmp/err)" -eq 1 ] || fail "not one error line"
grep -q "^vsk: backup of /dev/vda failed: the store /tmp/tiny.* is full" /tmp/err ||
    fail "the error does not name the full store"
grep -q 'FILE IO ERROR; it logged "' /tmp/err || fail "the error does not quote the driver's log"
[ ! -e /mnt/out/tiny.img ] || fail "tiny.img written"
umount /tmp/tiny

step "more changes, incremental backup"
dd if=/dev/urandom of=/mnt/data/dir/b.bin bs=4096 count=20 conv=notrunc 2>/dev/null
rm -f /mnt/data/dir/a.txt
seq 1 5000 >/mnt/data/dir/c.txt
head -c 3000000 /dev/urandom >/mnt/data/more.bin
sync
hb_manifest manifest-incr
hb_change_when_live
vsk backup --device /dev/vda --incremental --base /mnt/out/full.img --journal $j \
    --out /mnt/out/incr.img --store /tmp/store
wait $hb_changer
vsk verify /mnt/out/incr.img --chain
vsk track status --journal $j
vsk status --json >/tmp/status.json
grep -q '"journal": "/mnt/out/journal"' /tmp/status.json || fail "vsk status does not show the journal"

step "writer stops, read-only: incremental and full backup of the same contents"
touch /tmp/stop-writer
while [ -e /tmp/stop-writer ]; do sleep 0.1; done
sync
mount -o remount,ro /mnt/data
vsk backup --device /dev/vda --incremental --base /mnt/out/incr.img --journal $j \
    --out /mnt/out/incr2.img --store /tmp/store --json >/tmp/incr2.json
grep -q '"incremental": true' /tmp/incr2.json || fail "not an incremental report"
grep -q '"inherited_check": "sample"' /tmp/incr2.json || fail "the base's chunks not sampled"
vsk backup --device /dev/vda --out /mnt/out/full2.img --store /tmp/store
vsk verify /mnt/out/incr2.img --chain
vsk verify /mnt/out/full2.img

step "a rotted block in a base: found by vsk verify, refused by the incremental"
vsk backup --device /dev/vda --out /mnt/out/full3.img --store /tmp/store --journal $j
touch -r /mnt/out/full3.img /tmp/full3-time
dd if=/dev/zero of=/mnt/out/full3.img bs=4096 seek=2000 count=1 conv=notrunc 2>/dev/null
sync
touch -r /tmp/full3-time /mnt/out/full3.img
# Block 2000 lies in the chunk of 1 MiB at byte 7340032.
must_fail vsk verify /mnt/out/full3.img >/tmp/verify.txt
cat /tmp/verify.txt
grep -q 'the chunk at byte 7340032 (1048576 bytes) differs from its manifest' /tmp/verify.txt ||
    fail "vsk verify does not name the rotted chunk"
must_fail vsk backup --device /dev/vda --incremental --base /mnt/out/full3.img --journal $j \
    --out /mnt/out/rotted.img --store /tmp/store --verify full 2>/tmp/rotted.txt
cat /tmp/rotted.txt
grep -q 'full3.img is damaged: the chunk at byte 7340032' /tmp/rotted.txt ||
    fail "the incremental does not name the rotted chunk of its base"
[ ! -e /mnt/out/rotted.img ] && [ ! -e /mnt/out/rotted.img.manifest ] ||
    fail "an incremental on a rotted base was kept"

step "restore onto the spare disk"
must_fail vsk restore /mnt/out/full2.img --device /dev/vda
vsk restore /mnt/out/full2.img --device /dev/vdc
cmp -n "$(stat -c %s /mnt/out/full2.img)" /mnt/out/full2.img /dev/vdc || fail "/dev/vdc differs from full2.img"
mkdir -p /mnt/spare
mount -o ro /dev/vdc /mnt/spare
cmp /mnt/spare/big.bin /mnt/data/big.bin || fail "the restored big.bin differs"
umount /mnt/spare

step "backup killed mid-copy"
for d in /dev/vsk[0-9]*; do
    [ ! -b "$d" ] || fail "$d is still there after the full backup"
done
# hb_stop_while_copying: a backup in the background ($tool), stopped by
# SIGSTOP while it holds its snapshot device open. A copy that ends before
# the stop lands is let go and tried again; the tries that completed are
# counted in /mnt/out/extra-backups for the host's count of sessions.
hb_stop_while_copying() {
    local n=0
    while [ $n -lt 5 ]; do
        vsk backup --device /dev/vda --out /mnt/out/killed.img --store /tmp/store &
        tool=$!
        while kill -0 $tool 2>/dev/null && ! ls -l /proc/$tool/fd 2>/dev/null | grep -q ' /dev/vsk[0-9]'; do
            :
        done
        kill -STOP $tool 2>/dev/null || true
        while kill -0 $tool 2>/dev/null && ! grep -q '^[0-9]* ([^)]*) T' /proc/$tool/stat 2>/dev/null; do
            sleep 0.01
        done
        ls -l /proc/$tool/fd 2>/dev/null | grep -q ' /dev/vsk[0-9]' && return 0
        kill -CONT $tool 2>/dev/null || true
        wait $tool || fail "a backup let go after its copy failed"
        rm -f /mnt/out/killed.img
        n=$((n + 1))
        echo $n >/mnt/out/extra-backups
        echo "try $n: the copy ended before SIGSTOP; again"
    done
    fail "no try stopped the backup while it copied"
}
echo 0 >/mnt/out/extra-backups
hb_stop_while_copying
id=$(hb_snapshot_id)
# Stopped with its snapshot device open: vsk stop says who holds it.
vsk stop "$id" 2>/tmp/err && fail "session $id stopped while its device was open"
cat /tmp/err
grep -q "session $id is busy" /tmp/err || fail "vsk stop does not say the session is busy"
grep -q "open in pid $tool (vsk)" /tmp/err || fail "vsk stop does not name the tool holding /dev/vsk$id"
kill -9 $tool
wait $tool || true
ls -a /mnt/out | grep -q '^\.killed\.img\.vsk-' || fail "the killed backup left no partial image"
vsk status 2>/tmp/err
cat /tmp/err
grep -q "removed /mnt/out/.killed.img.vsk-.*, the partial image .* of a vsk run that is gone" /tmp/err ||
    fail "vsk status did not remove the partial image"
! ls -a /mnt/out | grep '^\.killed\.img\.vsk-' || fail "the partial image is still there"
vsk status --json >/tmp/status.json
grep -q "\"session_id\": $id" /tmp/status.json || fail "vsk status does not list session $id"
vsk stop "$id"
vsk stop "$id" 2>/tmp/err && fail "a second stop of session $id passed"
grep -q "no session $id" /tmp/err || fail "no 'no session $id': $(cat /tmp/err)"
vsk status --json >/tmp/status.json
must_fail grep -q "\"session_id\": $id" /tmp/status.json
[ -z "$(ls /tmp/store)" ] || fail "vsk stop left the store: $(ls -R /tmp/store)"
ls -la /mnt/out

step "agent stops, unmount, unload"
vsk track stop --journal $j
vsk track status --journal $j
must_fail vsk backup --device /dev/vda --incremental --base /mnt/out/incr2.img --journal $j \
    --out /mnt/out/noagent.img --store /tmp/store
umount /mnt/data
umount /mnt/out
vsk_unload_resting
