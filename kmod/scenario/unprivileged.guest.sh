# A user without privilege controls nothing: every node the project makes is
# root's with mode 0600, and every command on a descriptor it got anyway
# (opened as root before it became the user) fails with EPERM. Then a
# session whose IO thread never comes: its reader gets EIO from the
# no-thread shutdown, the session is gone, and the module unloads.

step "ext4 data disk, load"
mkdir -p /mnt/data
mount -t ext4 /dev/vda /mnt/data
vsk_load
vskctl setfns

step "nodes are root's, mode 0600"
for node in "$VSK_DEV" /dev/vda /dev/vdb; do
    [ "$(stat -c %a:%u:%g "$node")" = "600:0:0" ] || fail "$node is $(stat -c %a:%u:%g "$node")"
done
for f in /scenario/*.sh /bin/vskctl; do
    [ "$(stat -L -c %a:%u "$f")" = "600:0" ] || [ "$(stat -L -c %a:%u "$f")" = "700:0" ] ||
        fail "$f is $(stat -L -c %a:%u "$f")"
done

step "uid 1000: every command refused, no node opens"
vskctl unprivileged 1000 "$VSK_DEV" /dev/vda /dev/vdb
vskctl count

step "a session whose IO thread never comes"
vskctl nothread /dev/vda /tmp/backing
vskctl count

step "unmount, unload"
umount /mnt/data
vsk_unload
