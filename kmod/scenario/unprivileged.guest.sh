# A user without privilege controls nothing: every node the project makes is
# root's with mode 0600, and every command on a descriptor it got anyway
# (opened as root before it became the user) fails with EPERM. Then a
# session whose IO thread never comes: its reader gets EIO from the
# no-thread shutdown, the session is gone. A tool whose IO thread runs
# ignores SIGTERM but not SIGKILL. The unload command completes (the disk's
# resting table keeps the module loaded).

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

step "unmount, unload command; the resting table keeps the module"
umount /mnt/data
vsk_unload_resting
