# SPDX-License-Identifier: GPL-2.0
# Fault injection (the debug kernel's failslab, fail_page_alloc and
# fail_make_request), limited by the task filter to the session's tool:
# `vskctl snapshot` marks the thread of one part of the session
# (VSK_FAIL_PHASE: the start command, the IO thread, the copy of the
# snapshot device, the stop) and the failure comes after a budget of
# allocations or bytes (`space`), swept from none upwards; each sweep ends at
# the first budget that the part never spends. Every run ends in its
# documented state: the tool succeeded and the copy is the disk as it was at
# the start, or it failed and the driver said why (an error line, or the
# session's error text); the live disk holds every write of the run; no
# session is left; the module unloads (and is loaded again for the next
# run). `vsk.sweep=full` on the kernel command line takes every budget.
# The snapshotted disk is a device-mapper disk over /dev/vda: a bio-based
# disk gets its own table back when its session ends, so the module can be
# removed after each run (a multi-queue disk's resting table would hold it).

d=/mnt/data
fi=/sys/kernel/debug
kinds="failslab fail_page_alloc fail_make_request"

snapdisk=/dev/mapper/vskdata

step "disks, module"
vsk_linear_disk /dev/vda vskdata
mkdir -p $d /mnt/copy /mnt/backing
mount -t ext4 $snapdisk $d
mount -t ext4 /dev/vdc /mnt/backing
[ -d $fi/failslab ] || fail "no fault injection in this kernel"
vsk_load
vskctl setfns

head -c 131072 /dev/urandom >/tmp/pattern
# The hook's writes come from a task that is not marked, so that they are
# the live disk's writes and not the tool's: the live disk must hold them all.
cat >/tmp/hook.sh <<'HOOK'
echo 0 >/proc/self/make-it-fail
d=/mnt/data
touch /tmp/hook-ran-$VSK_RUN
dd if=/tmp/pattern of=$d/random.bin bs=4096 seek=8 count=32 conv=notrunc 2>/dev/null
dd if=/tmp/pattern of=$d/new-$VSK_RUN.bin bs=4096 count=8 2>/dev/null
sync
# The backing file's blocks then come from its disk, not the page cache.
[ -z "$VSK_DROP_CACHES" ] || echo 3 >/proc/sys/vm/drop_caches
HOOK
# Once without a session: from then on every run rewrites random.bin with
# what it already holds, and a run whose hook did not run changes nothing.
VSK_RUN=0 sh -e /tmp/hook.sh
cp $d/random.bin /tmp/random.expected

for k in $kinds; do
    echo 0 >$fi/$k/probability
    echo 1 >$fi/$k/task-filter
    echo 1 >$fi/$k/interval
    echo 1 >$fi/$k/verbose
    [ ! -e $fi/$k/ignore-gfp-wait ] || echo N >$fi/$k/ignore-gfp-wait
    [ ! -e $fi/$k/ignore-gfp-highmem ] || echo N >$fi/$k/ignore-gfp-highmem
done

arm() {
    echo "$2" >$fi/$1/space
    echo 1 >$fi/$1/times
    echo 100 >$fi/$1/probability
}

disarm() {
    echo 0 >$fi/$1/probability
    [ "$(cat $fi/$1/times)" = 0 ] && echo 1 || echo 0
}

# The live disk holds every write of the runs so far.
check_live() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
    cmp $d/random.bin /tmp/random.expected || fail "run $1: the live disk lost a write"
    [ ! -e /tmp/hook-ran-$1 ] || head -c 32768 /tmp/pattern | cmp - $d/new-$1.bin ||
        fail "run $1: the live disk lost a new file"
}

# The copy on /dev/vdb is the data disk as it was when the session started.
check_copy() {
    mount -t ext4 -o ro,noload /dev/vdb /mnt/copy || fail "run $1: the copy does not mount"
    (cd /mnt/copy && md5sum -c -s /tmp/before.md5) || {
        umount /mnt/copy
        fail "run $1: the copy differs from the disk at the start"
    }
    umount /mnt/copy
}

run=0
# run KIND PHASE SPACE BACKING_DIR [DISK]: one session with one failure armed;
# prints whether it was injected (the sweep's end when not).
run_once() {
    local kind=$1 phase=$2 space=$3 base=$4/backing disk=${5:-} rc=0 injected before
    run=$((run + 1))
    rm -f $4/backing.cow_vsk*
    sync
    (cd $d && md5sum random.bin numbers.txt new-*.bin >/tmp/before.md5 2>/dev/null) || true
    before=$(dmesg | wc -l)
    [ -z "$disk" ] || echo 1 >/sys/block/$disk/make-it-fail
    arm "$kind" "$space"
    VSK_RUN=$run VSK_FAIL_PHASE=$phase vskctl snapshot --untracked $snapdisk "$base" /tmp/hook.sh \
        /dev/vdb >/tmp/run.out 2>&1 || rc=$?
    injected=$(disarm "$kind")
    [ -z "$disk" ] || echo 0 >/sys/block/$disk/make-it-fail
    echo "VSK-FAULT-RUN $run kind=$kind phase=$phase space=$space injected=$injected rc=$rc"
    if [ "$rc" -eq 0 ]; then
        check_copy $run
    else
        # A failure the driver reports: its error line or the session's error text.
        dmesg | tail -n +$((before + 1)) | grep -E 'vsk: (ERROR|WARN)' ||
            grep 'session error of' /tmp/run.out || {
            cat /tmp/run.out
            fail "run $run: the tool failed and the driver gave no reason"
        }
        [ "$injected" = 1 ] || { cat /tmp/run.out; fail "run $run: failed without an injected failure"; }
    fi
    [ "$(vskctl count)" = "sessions 0" ] || fail "run $run: a session is left"
    check_live $run
    vsk_unload
    vsk_load
    vskctl setfns >/dev/null
    [ "$injected" = 1 ]
}

# sweep KIND PHASE BACKING_DIR DISK SPACE...: budgets upwards until one is never spent.
sweep() {
    local kind=$1 phase=$2 base=$3 disk=$4 space
    shift 4
    for space in "$@"; do
        run_once "$kind" "$phase" "$space" "$base" "$disk" || break
    done
}

if grep -q 'vsk\.sweep=full' /proc/cmdline; then
    slab="0 64 256 1024 4096 16384 65536 262144 1048576"
    pages="0 1 4 16 64 256 1024 4096"
else
    slab="0 1024 65536"
    pages="0 16 1024"
fi

for phase in start io stop; do
    step "failslab, $phase"
    sweep failslab $phase /tmp "" $slab
    step "fail_page_alloc, $phase"
    sweep fail_page_alloc $phase /tmp "" $pages
done

step "fail_make_request: the snapshotted disk, read by the copy"
sweep fail_make_request copy /tmp vda 0 1048576
step "fail_make_request: the backing file's disk, read by the IO thread"
VSK_DROP_CACHES=1 sweep fail_make_request io /mnt/backing vdc 0 65536

step "unload"
umount /mnt/backing
umount $d
vsk_unload
