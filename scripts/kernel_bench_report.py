#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
"""The table of scripts/kernel-bench.sh from the boots' figure files.

Each line of a figure file is "SYSTEM KEY VALUE" (kmod/bench/benchlib.sh).
A rate row divides each system's figure with a snapshot by its own baseline
of the same boot; the table shows the median of the per-boot ratios, the
figures of the boot that gave it (they divide to it) and the lowest and
highest per-boot ratio, and in its last column the median of the per-boot
quotients of the two systems' ratios (above 1: this driver keeps more of
its baseline). The other rows are medians of the absolute figures. The aim
is this driver ahead of dm-snapshot on every row: vsk/dm above 1 for a
rate, below 1 for a time or an amount of memory; under the table, every
missed row names what was measured or seen to stop it and what would pass
it.
"""
import statistics
import sys

RATE_ROWS = [
    ("random 4 KiB first writes", "first.rand_write", "base.rand_write"),
    ("random 4 KiB rewrites", "again.rand_write", "base.rand_write"),
    ("sequential 1 MiB first writes", "first.seq_write", "base.seq_write"),
    ("sequential 1 MiB rewrites", "again.seq_write", "base.seq_write"),
    ("snapshot read, whole device", "snap.read_whole", "base.read_whole"),
    ("snapshot read, copied region", "snap.read_region", "base.read_region"),
    ("snapshot read, copied random blocks", "snap.read_rand", "base.read_rand"),
]
# The writes again with this driver's session untracked, against the same
# dm-snapshot figures.
UNTRACKED_ROWS = [
    ("random 4 KiB first writes, untracked", "ufirst.rand_write", "base.rand_write",
     "first.rand_write"),
    ("random 4 KiB rewrites, untracked", "uagain.rand_write", "base.rand_write",
     "again.rand_write"),
    ("sequential 1 MiB first writes, untracked", "ufirst.seq_write", "base.seq_write",
     "first.seq_write"),
    ("sequential 1 MiB rewrites, untracked", "uagain.seq_write", "base.seq_write",
     "again.seq_write"),
]
ABS_ROWS = [
    ("time to start the snapshot, ms", "start_s", 1000.0),
    ("time the device was frozen, ms", "frozen_s", 1000.0),
    ("slab growth with the snapshot, KiB", "slab_kb", 1.0),
    ("vmalloc growth with the snapshot, KiB", "vmalloc_kb", 1.0),
]
SYSTEMS = ("vsk", "dm")

# For each row that can miss its aim: what stops it and what would pass it.
FLOORS = {
    "sequential 1 MiB first writes":
        "floor (from the code path, not timed apart): each 1 MiB first write is 256 block "
        "copies, each a copy read and a 4 KiB store write through the single IO thread, and "
        "the write waits for all of them; dm-snapshot's kcopyd also copies 4 KiB chunks, but "
        "several at a time (most likely, not measured). Would pass: copies of adjacent blocks joined into one read and "
        "one store write.",
    "random 4 KiB rewrites":
        "floor: not taken apart; one request at a time leaves the global session semaphore "
        "uncontended, so what each rewrite pays is the interception's own path (the session "
        "lookup, the bit tests under the semaphore, the queue entry given back and taken "
        "again). Would pass: a test of the saved bits before the semaphore, taking it only "
        "when a block still needs a copy.",
    "random 4 KiB first writes":
        "floor: the single IO thread's cost per copy (a copy read, a 4 KiB store write and the "
        "zeroing of each new 128 KiB slot; see the model table's first writes). Would pass: "
        "zeroing several slots ahead in one call, and frees off the IO thread's path.",
    "snapshot read, whole device":
        "floor (from the code path, not timed apart): the snapshot device cuts each 1 MiB read "
        "into 256 block pieces, each claiming its reading bit under the global semaphore, and "
        "the untouched ones go to the disk one block at a time, while dm-snapshot passes "
        "reads of its origin on in 4 KiB chunks without a lock of its own. Would pass: "
        "forwarding runs of untouched blocks as one request.",
    "snapshot read, copied region":
        "floor (from the code path, not timed apart): saved blocks come through the single IO "
        "thread one block a hand-off, each a 4 KiB read of the backing file, which with the "
        "page cache dropped goes to the disk on its own (dm-snapshot reads its raw store). "
        "Would pass: a run of saved blocks read from the store in one request (slots lie in "
        "first-write order, so runs are common), and store reads that do not depend on the "
        "page cache.",
    "snapshot read, copied random blocks":
        "floor (from the code path, not timed apart): as for the copied region, one IO-thread "
        "hand-off and one 4 KiB file read a block, from the disk once the cache is dropped. "
        "Would pass: the same.",
    "sequential 1 MiB rewrites":
        "floor (from the code path, not timed apart): the bit tests of 256 blocks under the "
        "global semaphore. Would pass: a test of the saved bits before the semaphore.",
    "time to start the snapshot, ms":
        "floor: not taken apart (the start syncs and freezes the file system, as dm's suspend "
        "does). Would pass: finding where the start's time goes.",
    "time the device was frozen, ms":
        "floor: not taken apart. Would pass: finding where the frozen time goes.",
    "slab growth with the snapshot, KiB":
        "floor: not taken apart (the session's maps and the snapshot device). Would pass: "
        "finding which caches grow.",
    "vmalloc growth with the snapshot, KiB":
        "floor: not taken apart; tens of KiB in a 1 GiB guest. A session adds one task (the "
        "IO thread, whose kernel stack of 16 KiB is vmalloc'd) and one disk, dm-snapshot's "
        "snapshot a device and its kcopyd client. Would pass: the session's vmalloc'd areas "
        "named from /proc/vmallocinfo before and after the start, and the ones not needed "
        "before the first copy left until then.",
}


def verdict(name, q, higher_is_ahead):
    name = name.replace(", untracked", "")
    ahead = q > 1 if higher_is_ahead else q < 1
    if ahead:
        return "met"
    return "missed: see below" if name in FLOORS else "missed"


def read_boot(path):
    figures = {s: {} for s in SYSTEMS}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] in figures and parts[2]:
                figures[parts[0]][parts[1]] = float(parts[2])
    return figures


def median_boot(values):
    """The index of the (lower) median of values."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    return order[(len(order) - 1) // 2]


def rate_cells(boots, system, snap, base):
    ratios = [b[system][snap] / b[system][base] for b in boots]
    m = median_boot(ratios)
    fig = boots[m][system]
    return ratios, "%.1f / %.1f = %.2f (%.2f-%.2f)" % (
        fig[snap], fig[base], ratios[m], min(ratios), max(ratios))


def main():
    kver, sizes, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    boots = [read_boot(p) for p in paths]
    boots = [b for b in boots if all(b[s] for s in SYSTEMS)]
    if not boots:
        sys.exit("kernel_bench_report: no boot gave figures for both systems")
    disk, seq, rand_n, span = sizes.split(":")
    print("Guest benchmark on %s (qemu TCG), %d boot(s): %s MiB data disks, copied region %s MiB, "
          "%s random 4 KiB blocks in %s MiB; O_DIRECT, one request at a time." %
          (kver, len(boots), disk, seq, rand_n, span))
    print("This driver's session is tracked, its change-tracking agent running (the untracked "
          "rows: a second session without tracking); reads with the page cache dropped before "
          "each.")
    print("Rates in MB/s: with the snapshot / the same system's baseline = the ratio of the boot "
          "with the median ratio (lowest-highest per-boot ratio); vsk/dm is the median of the "
          "per-boot quotients of the two ratios.")
    print()
    print("| measure | this driver | dm-snapshot | vsk/dm | aim | |")
    print("|---|---|---|---|---|---|")
    missed = []
    rows = [(n, s, b, s) for n, s, b in RATE_ROWS]
    rows += [r for r in UNTRACKED_ROWS if all(r[1] in b["vsk"] for b in boots)]
    for name, snap, base, dm_snap in rows:
        vr, vcell = rate_cells(boots, "vsk", snap, base)
        dr, dcell = rate_cells(boots, "dm", dm_snap, base)
        q = statistics.median(v / d for v, d in zip(vr, dr))
        seen = verdict(name, q, True)
        missed += [name] if seen != "met" else []
        if seen != "met" and min(vr) <= max(dr) and min(dr) <= max(vr):
            seen = seen.replace("missed", "missed (the per-boot ranges overlap)")
        print("| %s | %s | %s | %.2f | > 1 | %s |" % (name, vcell, dcell, q, seen))
    for name, key, scale in ABS_ROWS:
        v = statistics.median(b["vsk"][key] for b in boots) * scale
        d = statistics.median(b["dm"][key] for b in boots) * scale
        seen = verdict(name, v / d, False) if d else ""
        missed += [name] if seen not in ("met", "") else []
        q = "%.2f" % (v / d) if d else "-"
        print("| %s | %.1f | %.1f | %s | < 1 | %s |" % (name, v, d, q, seen))
    if missed:
        print()
        print("Missed aims: what stops each and what would pass it.")
        for name in missed:
            print("- %s: %s" % (name, FLOORS.get(name.replace(", untracked", ""),
                                                 "not taken apart.")))
    run = statistics.median(b["dm"]["dmsetup_run_s"] for b in boots) * 1000.0
    print()
    print("dm-snapshot's start is three dmsetup runs (suspend the origin, create the snapshot, "
          "resume); one dmsetup run alone (dmsetup version) takes %.1f ms here. This driver's "
          "start is its start command and its IO thread's coming, in a running process. Baselines: this driver's is the data disk "
          "with the module loaded and no session; dm-snapshot's is its snapshot-origin device with "
          "no snapshot. The raw figures also hold the growth of all kernel memory (neither free, "
          "nor page cache, nor process memory): its noise here is tens of MB either way." % run)

if __name__ == "__main__":
    main()
