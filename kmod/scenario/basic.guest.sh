# SPDX-License-Identifier: GPL-2.0
# Load, commands (answered and refused), unload; a second load in the same boot; the module is held
# while its control device is open; the data disk mounts as ext4 with the
# host's files intact; /proc/kallsyms names the functions whose addresses
# user space hands to the driver (6.12 has no __get_task_ioprio).

step "ext4 data disk"
mkdir -p /mnt/data
mount -t ext4 /dev/vda /mnt/data
(cd /mnt/data && md5sum -c /mnt/data/MD5SUMS)
umount /mnt/data

step "kernel function addresses for the address commands"
vskctl ksym blk_mq_submit_bio
# 6.12 makes __get_task_ioprio inline: no symbol for command 45.
case $(uname -r) in
6.1.*) vskctl ksym __get_task_ioprio ;;
*) must_fail vskctl ksym __get_task_ioprio ;;
esac

step "first load"
vsk_load
vskctl version
vskctl count

step "commands refused as the driver refuses them"
vskctl iothread-nosession
vskctl old-start
vskctl unknown

step "held while the control device is open"
exec 3<"$VSK_DEV"
must_fail rmmod vskdriver
exec 3<&-

step "first unload"
vsk_unload

step "second load"
vsk_load
vskctl version

step "unload command, then module removal"
vskctl unload
vskctl count

step "second unload"
vsk_unload
