# vsk on the module: a full backup of the mounted ext4 data disk (/dev/vda)
# while a writer keeps writing, onto the ext4 disk /dev/vdb, with a manifest
# of the files taken just before the snapshot and the files changed once the
# snapshot device is there; then a backup killed with SIGKILL mid-copy, its
# session seen by vsk status and ended by vsk stop. The host checks the images.

step "ext4 disks, module"
mkdir -p /mnt/data /mnt/out /tmp/store
mount -t ext4 /dev/vda /mnt/data
mount -t ext4 /dev/vdb /mnt/out
vsk_load
vsk status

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

# hb_change_when_live N: once /dev/vskN is there, overwrites, deletes and
# adds files (in the background).
hb_change_when_live() {
    (
        while [ ! -b "/dev/vsk$1" ]; do sleep 0.05; done
        dd if=/dev/urandom of=/mnt/data/big.bin bs=1048576 count=8 conv=notrunc 2>/dev/null
        dd if=/dev/urandom of=/mnt/data/random.bin bs=4096 seek=16 count=64 conv=notrunc 2>/dev/null
        rm -f /mnt/data/numbers.txt
        echo "written while snapshot $1 was live" >"/mnt/data/new$1.txt"
        sync
    ) &
}

step "full backup"
hb_manifest manifest-full
hb_change_when_live 1
vsk backup --device /dev/vda --out /mnt/out/full.img --store /tmp/store
[ -s /mnt/out/full.img ] || fail "no full.img"
[ -z "$(ls /tmp/store)" ] || fail "the store is not empty: $(ls /tmp/store)"
must_fail vsk backup --device /dev/vda --out /mnt/out/refused.img --store /mnt/data
[ ! -e /mnt/out/refused.img ] || fail "refused.img written"

step "backup killed mid-copy"
for d in /dev/vsk[0-9]*; do
    [ ! -b "$d" ] || fail "$d is still there after the full backup"
done
vsk backup --device /dev/vda --out /mnt/out/killed.img --store /tmp/store &
tool=$!
id=$(hb_snapshot_id)
kill -9 $tool
wait $tool || true
vsk status
vsk status --json >/tmp/status.json
grep -q "\"session_id\": $id" /tmp/status.json || fail "vsk status does not list session $id"
vsk stop "$id"
vsk status --json >/tmp/status.json
must_fail grep -q "\"session_id\": $id" /tmp/status.json
[ -z "$(ls /tmp/store)" ] || fail "vsk stop left the store: $(ls -R /tmp/store)"
ls -la /mnt/out

step "writer stops, unmount, unload"
touch /tmp/stop-writer
while [ -e /tmp/stop-writer ]; do sleep 0.1; done
sync
umount /mnt/data
umount /mnt/out
vsk_unload_resting
