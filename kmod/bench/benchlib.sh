# SPDX-License-Identifier: GPL-2.0
# Helpers of the guest benchmark (sourced by bench.guest.sh and by the hook
# that `vskctl snapshot` runs with the session live). Sizes come from the
# kernel command line: vsk.bench=DISK_MB:SEQ_MB:RAND_N:RAND_SPAN_MB. A data
# disk starts with a small ext4 file system (FS_MB), mounted while the
# benchmark runs: a snapshot's start freezes it. The sequential region is
# the SEQ_MB MiB after it, the random blocks lie in the RAND_SPAN_MB MiB
# after that; the file system never writes there.

bench_sizes=$(sed -n 's/.*vsk\.bench=\([^ ]*\).*/\1/p' /proc/cmdline)
IFS=: read -r disk_mb seq_mb rand_n rand_span_mb <<SIZES
$bench_sizes
SIZES
fs_mb=16
seq_off=$((fs_mb * 1048576))
rand_off=$(((fs_mb + seq_mb) * 1048576))
rand_span=$((rand_span_mb * 1048576))

# bench_out SYSTEM KEY VALUE: one figure for the host's table.
bench_out() {
    echo "VSK-BENCH $1 $2 $3"
}

# bench_load SYSTEM KEY LOAD-ARGS...: one load run; its MB/s is the figure.
bench_load() {
    sys=$1 key=$2
    shift 2
    line=$(vskctl load "$@") || fail "load $*"
    echo "$line"
    bench_out "$sys" "$key" "$(echo "$line" | sed -n 's/.* \([0-9.]*\) MB\/s.*/\1/p')"
}

# bench_writes SYSTEM PREFIX DEV: random 4 KiB writes, then sequential 1 MiB
# writes over the sequential region. The same blocks every pass.
bench_writes() {
    bench_load "$1" "$2.rand_write" rand-write "$3" 4096 "$rand_off" "$rand_span" "$rand_n" 7
    bench_load "$1" "$2.seq_write" seq-write "$3" 1048576 "$seq_off" 0 "$seq_mb" 7
}

# drop_caches: written-back and clean pages dropped, so that no read is
# served from a cache that the other system's store (a raw disk) lacks.
drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

# bench_reads SYSTEM PREFIX DEV: the whole device, the sequential region,
# the random blocks (in another order than they were written: a store laid
# out in the order of the copies gets no read-ahead from it); caches dropped
# before each.
bench_reads() {
    drop_caches
    bench_load "$1" "$2.read_whole" seq-read "$3" 1048576 0 0 "$disk_mb" 1
    drop_caches
    bench_load "$1" "$2.read_region" seq-read "$3" 1048576 "$seq_off" 0 "$seq_mb" 1
    drop_caches
    bench_load "$1" "$2.read_rand" rand-read "$3" 4096 "$rand_off" "$rand_span" "$rand_n" 7 3
}

# bench_kmem: "SLAB_KB KERNEL_KB VMALLOC_KB" with clean caches dropped;
# kernel memory is what is neither free, nor page cache, nor process memory.
bench_kmem() {
    drop_caches
    awk '{ v[$1] = $2 } END { print v["Slab:"], v["MemTotal:"] - v["MemFree:"] - v["Buffers:"] - v["Cached:"] - v["AnonPages:"], v["VmallocUsed:"] }' /proc/meminfo
}

# bench_kmem_delta SYSTEM BEFORE-FILE: the growth since bench_kmem wrote the file.
bench_kmem_delta() {
    read -r slab0 kern0 vmalloc0 <"$2"
    # shellcheck disable=SC2046 # the three figures become $2 to $4
    set -- "$1" $(bench_kmem)
    bench_out "$1" slab_kb $(($2 - slab0))
    bench_out "$1" kernel_kb $(($3 - kern0))
    bench_out "$1" vmalloc_kb $(($4 - vmalloc0))
}

# The workloads with the snapshot live: first writes, rewrites, the memory
# they took, then the snapshot device's reads.
bench_snapshot_side() {
    sys=$1 live=$2 snap=$3
    bench_writes "$sys" first "$live"
    bench_writes "$sys" again "$live"
    bench_kmem_delta "$sys" "/tmp/kmem-$sys"
    bench_reads "$sys" snap "$snap"
}
