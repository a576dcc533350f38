# SPDX-License-Identifier: GPL-2.0
# The backing file on the ext4 it snapshots, allocated before the start and
# written by its extents, for vsk.rounds sessions. Each round writes files A
# and B and takes their hashes (the frozen state); while the session lives
# A is removed and a new file C takes its blocks, B is rewritten in place,
# an O_DIRECT writer runs, and the file system is frozen and thawed (the
# freeze must complete while the writers copy). The copy of the snapshot
# must hold A and B as hashed.

rounds=$(sed -n 's/.*vsk\.rounds=\([^ ]*\).*/\1/p' /proc/cmdline)
rounds=${rounds:-2}
echo 7 >/proc/sys/kernel/printk

step "ext4 data disk, module"
mkdir -p /mnt/data /mnt/copy
mount -t ext4 /dev/vda /mnt/data
vsk_load
vskctl setfns

cat >/tmp/store-hook.sh <<'HOOK'
d=/mnt/data
[ -b "$1" ]
rm $d/A.bin
dd if=/dev/urandom of=$d/B.bin bs=1048576 count=16 conv=notrunc,fsync 2>/dev/null
dd if=/dev/urandom of=$d/C.bin bs=1048576 count=40 conv=fsync 2>/dev/null
(dd if=/dev/urandom of=$d/D.bin bs=1048576 count=8 oflag=direct conv=fsync 2>/dev/null;
    touch /tmp/d-done) &
sleep 1
timeout 60 fsfreeze --freeze $d || { echo "store-on-device: the freeze did not complete"; exit 1; }
echo "store-on-device: frozen with the session live"
timeout 60 fsfreeze --unfreeze $d || { echo "store-on-device: the thaw did not complete"; exit 1; }
i=0
while [ ! -e /tmp/d-done ]; do
    i=$((i + 1))
    [ $i -le 600 ] || { echo "store-on-device: the O_DIRECT writer never ended"; exit 1; }
    sleep 0.1
done
HOOK

round=1
while [ $round -le $rounds ]; do
    step "round $round of $rounds: files, their hashes, a session with its store on /mnt/data"
    rm -f /mnt/data/A.bin /mnt/data/B.bin /mnt/data/C.bin /mnt/data/D.bin /tmp/d-done
    dd if=/dev/urandom of=/mnt/data/A.bin bs=1048576 count=40 2>/dev/null
    dd if=/dev/urandom of=/mnt/data/B.bin bs=1048576 count=16 2>/dev/null
    sync
    (cd /mnt/data && md5sum A.bin B.bin >/tmp/frozen.md5)
    vskctl snapshot --untracked --store-size 125829120 /dev/vda /mnt/data/backing \
        /tmp/store-hook.sh /dev/vdb
    rm -f /mnt/data/backing.cow_vsk*
    step "round $round: the copy holds A and B as frozen"
    mount -t ext4 -o ro,noload /dev/vdb /mnt/copy
    (cd /mnt/copy && md5sum -c /tmp/frozen.md5) || fail "the copy differs from the frozen files"
    umount /mnt/copy
    round=$((round + 1))
done
echo "store-on-device: $rounds rounds completed"

step "vsk backup --store-on-device while files are removed, created and fsynced"
mkdir -p /mnt/out
mount -t ext4 /dev/vdc /mnt/out
rm -f /mnt/data/A.bin /mnt/data/B.bin /mnt/data/C.bin /mnt/data/D.bin /tmp/changes-done
dd if=/dev/urandom of=/mnt/data/A.bin bs=1048576 count=40 2>/dev/null
dd if=/dev/urandom of=/mnt/data/B.bin bs=1048576 count=16 2>/dev/null
sync
(cd /mnt/data && md5sum A.bin B.bin >/mnt/out/frozen.md5)
# The changes begin once the snapshot device is there: the session is live.
(
    i=0
    while ! ls /dev/vsk[0-9]* >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -le 600 ] || exit 1
        sleep 0.1
    done
    rm /mnt/data/A.bin
    dd if=/dev/urandom of=/mnt/data/B.bin bs=1048576 count=16 conv=notrunc,fsync 2>/dev/null
    dd if=/dev/urandom of=/mnt/data/C.bin bs=1048576 count=40 conv=fsync 2>/dev/null
    touch /tmp/changes-done
) &
vsk backup --device /dev/vda --store /mnt/data --store-on-device --store-size 120M \
    --out /mnt/out/self.img
wait
[ -e /tmp/changes-done ] || fail "the changes during vsk's snapshot did not run"
umount /mnt/out

step "unmount, unload"
umount /mnt/data
vsk_unload_resting
