# SPDX-License-Identifier: GPL-2.0
# A user without privilege controls nothing: every node the project makes is
# root's with mode 0600, and every command on a descriptor it got anyway
# (opened as root before it became the user) fails with EPERM. Then a
# session whose IO thread never comes: its reader gets EIO from the unload
# command, which completes, and the driver (its module kept by the disk's
# resting table) takes a session again, whose reader gets EIO from the
# no-thread shutdown; a session whose IO thread was refused while its tool
# held the snapshot device ends once the tool has exited. A tool whose IO
# thread runs ignores SIGTERM but not SIGKILL. A disk removed under a session
# fails it with a line. vsk shutdown ends everything and says what stays
# until reboot.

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

step "a session whose IO thread never comes, ended by the unload command"
vskctl nothread /dev/vda /tmp/backing unload
vskctl count

step "a start after the unload command: a session whose IO thread never comes"
vskctl nothread /dev/vda /tmp/backing
vskctl count

step "a refused IO thread, the snapshot device held: gone once the tool exits"
vskctl nothread-held /dev/vda /tmp/backing
n=0
while ! vskctl count | grep -qx 'sessions 0'; do
    [ $n -lt 100 ] || fail "the session outlived its tool"
    sleep 0.1
    n=$((n + 1))
done
vskctl count

step "SIGKILL still ends a tool whose IO thread runs"
cat >/tmp/sleep-hook.sh <<'HOOK'
echo $$ >/tmp/hook-running
exec sleep 1000
HOOK
vskctl snapshot --untracked /dev/vda /tmp/backing /tmp/sleep-hook.sh /dev/vdb &
tool=$!
n=0
while [ ! -e /tmp/hook-running ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
[ -e /tmp/hook-running ] || fail "the session's hook never ran"
kill -TERM $tool # ignored while the IO thread runs
sleep 1
[ -d /proc/$tool ] || fail "SIGTERM ended the tool"
kill -KILL $tool
n=0
while [ -d /proc/$tool ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
[ ! -d /proc/$tool ] || fail "SIGKILL did not end the tool"
# The hook inherited the ignored signals (and the control device): KILL it too.
hook=$(cat /tmp/hook-running)
kill -KILL "$hook"
n=0
while [ -d /proc/$hook ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
vskctl unload
vskctl count

step "a disk removed under a session: the session carries its error"
mkdir -p /mnt/gone
mount -t ext4 /dev/vdb /mnt/gone
gone_pci=$(readlink -f /sys/block/vdb/device/..)
[ -e "$gone_pci/remove" ] || fail "no PCI device above vdb ($gone_pci)"
cat >/tmp/gone-hook.sh <<HOOK
echo 1 >$gone_pci/remove
sleep 7
! dd if=\$1 of=/dev/null bs=4096 count=1 skip=100 2>/dev/null
HOOK
vskctl snapshot --untracked /dev/vdb /tmp/backing-gone /tmp/gone-hook.sh - >/tmp/gone.out 2>&1 || true
cat /tmp/gone.out
grep -q 'session error of vsk[0-9]*: DEVICE GONE' /tmp/gone.out || fail "no session error after the disk went"
umount /mnt/gone 2>/dev/null || umount -l /mnt/gone
vskctl count

step "unmount, vsk shutdown; the resting table keeps the module"
umount /mnt/data
vsk shutdown | tee /tmp/shutdown.out
grep -q 'stays loaded until reboot' /tmp/shutdown.out || fail "vsk shutdown did not say what stays"
grep -q '^vskdriver ' /proc/modules || fail "vskdriver removed while a disk's table rests"
vskctl count
