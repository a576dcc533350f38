# SPDX-License-Identifier: GPL-2.0
# The guest benchmark: the same workloads on this driver (tracked, its agent
# running; then the writes again untracked) (data disk /dev/vda,
# its backing file on the ext4 disk /dev/vdb) and on the kernel's
# dm-snapshot (origin /dev/vdc, transient exception store on /dev/vdd, 4 KiB
# chunks), in the order vsk.order names. The data disk's file system is
# mounted (this driver starts sessions of mounted devices only; dm's suspend
# freezes it likewise). Each system first runs them with no
# snapshot (its baseline), then with one; the host divides.

. /scenario/benchlib.sh
order=$(sed -n 's/.*vsk\.order=\([^ ]*\).*/\1/p' /proc/cmdline)
export DM_DISABLE_UDEV=1

bench_vsk() {
    step "vsk: baseline on /dev/vda"
    mkdir -p /mnt/cow
    mount -t ext4 /dev/vdb /mnt/cow
    mkdir -p /mnt/vsk-data
    mount -t ext4 /dev/vda /mnt/vsk-data
    vsk_load
    vskctl setfns
    # A first pass warms the path (its figures are not used), the second is the baseline.
    bench_writes vsk warm /dev/vda
    bench_writes vsk base /dev/vda
    bench_reads vsk base /dev/vda
    step "vsk: snapshot session"
    bench_kmem >/tmp/kmem-vsk
    cat >/tmp/vsk-hook.sh <<'HOOK'
. /scenario/lib.sh
. /scenario/benchlib.sh
bench_snapshot_side vsk /dev/vda "$1"
HOOK
    # Tracked, with the change-tracking agent taking the records as they come,
    # as every user of incremental backups runs it.
    rm -f /tmp/agent-stop
    vskctl agent /dev/vda /tmp/bench-records.txt /tmp/agent-stop &
    agent=$!
    vskctl snapshot /dev/vda /mnt/cow/backing /tmp/vsk-hook.sh - >/tmp/vsk-session.txt ||
        { cat /tmp/vsk-session.txt; fail "vsk session"; }
    cat /tmp/vsk-session.txt
    touch /tmp/agent-stop
    vskctl unblock
    wait "$agent" || fail "change-tracking agent"
    rm -f /mnt/cow/backing*
    # The same writes without change tracking: the second row.
    cat >/tmp/vsk-untracked-hook.sh <<'HOOK'
. /scenario/lib.sh
. /scenario/benchlib.sh
bench_writes vsk ufirst /dev/vda
bench_writes vsk uagain /dev/vda
HOOK
    vskctl snapshot --untracked /dev/vda /mnt/cow/backing /tmp/vsk-untracked-hook.sh - \
        >/tmp/vsk-untracked.txt || { cat /tmp/vsk-untracked.txt; fail "vsk untracked session"; }
    cat /tmp/vsk-untracked.txt
    bench_out vsk start_s "$(sed -n 's/^session start with its IO thread took \([0-9.]*\) s$/\1/p' /tmp/vsk-session.txt)"
    bench_out vsk frozen_s "$(sed -n 's/.*, frozen \([0-9.]*\) s$/\1/p' /tmp/vsk-session.txt)"
    ls -l /mnt/cow
    rm -f /mnt/cow/backing*
    umount /mnt/cow
    umount /mnt/vsk-data
    step "vsk: unload command"
    vsk_unload_resting
}

bench_dm() {
    sectors=$((disk_mb * 2048))
    step "dm: baseline on the snapshot-origin of /dev/vdc"
    for m in dm-mod dm-bufio dm-snapshot; do
        [ ! -s "/lib/vsk/$m.ko" ] || insmod "/lib/vsk/$m.ko"
    done
    dmsetup create bench-origin --table "0 $sectors snapshot-origin /dev/vdc"
    mkdir -p /mnt/dm-data
    mount -t ext4 /dev/mapper/bench-origin /mnt/dm-data
    bench_writes dm warm /dev/mapper/bench-origin
    bench_writes dm base /dev/mapper/bench-origin
    bench_reads dm base /dev/mapper/bench-origin
    step "dm: snapshot"
    bench_kmem >/tmp/kmem-dm
    # The cost of starting dmsetup, which the start below pays three times.
    t0=$(vskctl now)
    dmsetup version >/dev/null
    t1=$(vskctl now)
    bench_out dm dmsetup_run_s "$(echo "$t0 $t1" | awk '{ printf "%.6f", $2 - $1 }')"
    t0=$(vskctl now)
    dmsetup suspend bench-origin
    dmsetup create bench-snap --table "0 $sectors snapshot /dev/vdc /dev/vdd N 8"
    dmsetup resume bench-origin
    t1=$(vskctl now)
    bench_out dm start_s "$(echo "$t0 $t1" | awk '{ printf "%.6f", $2 - $1 }')"
    bench_out dm frozen_s "$(echo "$t0 $t1" | awk '{ printf "%.6f", $2 - $1 }')"
    bench_snapshot_side dm /dev/mapper/bench-origin /dev/mapper/bench-snap
    dmsetup status
    umount /mnt/dm-data
    dmsetup remove bench-snap
    dmsetup remove bench-origin
}

for sys in $(echo "$order" | tr , ' '); do
    "bench_$sys"
done
