# SPDX-License-Identifier: GPL-2.0
# What the driver refuses at a session's start: a zoned disk (a null_blk
# with zones, where the kernel has the module), and stores that are not
# regular files for the IO thread (the session's own snapshot device, a
# FIFO, /dev/null, the control device): each IO-thread command returns at
# once with its session failed, and the session stops.

vsk_data_disk_and_module

step "a zoned disk is refused"
if [ -r /lib/vsk/null_blk.ko ]; then
    insmod /lib/vsk/configfs.ko 2>/dev/null || true
    insmod /lib/vsk/null_blk.ko nr_devices=1 zoned=1 zone_size=4 gb=1 memory_backed=1
    [ -b /dev/nullb0 ] || fail "no /dev/nullb0"
    [ "$(cat /sys/block/nullb0/queue/zoned)" = host-managed ] || fail "nullb0 is not zoned"
    echo "VSK-ZONED: made"
    must_fail vskctl snapshot --untracked /dev/nullb0 /tmp/zoned /bin/true -
    [ "$(vskctl count)" = "sessions 0" ] || fail "a session of the zoned disk is left"
    rmmod null_blk
else
    echo "VSK-ZONED: no null_blk module in this guest"
fi

for kind in snapdev fifo null control; do
    step "a store that is not a regular file: $kind"
    vskctl badstore /dev/vda /tmp/badstore "$kind"
done

umount /mnt/data
step "unload command; the resting table keeps the module"
vsk_unload_resting
