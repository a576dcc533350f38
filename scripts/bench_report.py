#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
"""The ratio table of the benchmarks, from one Google Benchmark JSON file.

    scripts/bench_report.py RESULTS.json OUTDIR

Prints the table (also written to OUTDIR/ratios.md), writes the throughput of
the write benchmark against the number of writers to OUTDIR/writers.dat and,
when gnuplot is there, plots it to OUTDIR/writers.png with the spread of the
repetitions and the aim lines. Exits 1 when a benchmark failed (its rows
say so). A ratio is the median of the per-run ratios,
shown with the figures of the run that gave it; other figures are medians
over the repetitions.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
from collections import defaultdict


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    failed = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            failed[b["run_name"]] = b.get("error_message", "error")
        elif b.get("run_type") == "iteration":
            runs[b["run_name"]].append(b)
    return runs, data.get("context", {}), failed


class Results:
    def __init__(self, runs, context=None, failed=None):
        self.runs = runs
        self.context = context or {}
        self.failed = failed or {}  # run name: the error of a repetition that failed

    def field(self, name, field):
        """The field of each repetition of name that has it."""
        return [b[field] for b in self.runs.get(name, []) if field in b]

    def value(self, name, field):
        """Median of a field (a counter or a rate) over the repetitions of name."""
        got = self.field(name, field)
        return statistics.median(got) if got else None

    def median_run(self, name, field):
        """The repetition whose field is the median (the upper one of an even
        count), and the min and max of the field: its other figures then
        belong to the same run as the ratio."""
        got = [b for b in self.runs.get(name, []) if field in b]
        if not got:
            return None, None, None
        got.sort(key=lambda b: b[field])
        return got[len(got) // 2], got[0][field], got[-1][field]

    def load_note(self):
        load = self.context.get("load_avg")
        cpus = self.context.get("num_cpus")
        if not load:
            return ""
        return (f"machine: {cpus} CPUs, load average {', '.join(f'{x:.1f}' for x in load)} "
                "(1, 5, 15 min) when the run began")


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(v, unit=""):
    if v is None:
        return "n/a"
    if abs(v) >= 1e9:
        return f"{v / 1e9:.2f} G{unit}"
    if abs(v) >= 1e6:
        return f"{v / 1e6:.2f} M{unit}"
    if abs(v) >= 1e4:
        return f"{v / 1e3:.1f} k{unit}"
    if abs(v) >= 100:
        return f"{v:.0f}{' ' + unit if unit else ''}"
    return f"{v:.2f}{' ' + unit if unit else ''}"


def verdict(v, aim, at_most=False):
    if v is None or aim is None:
        return ""
    ok = v <= aim if at_most else v >= aim
    return "met" if ok else "missed"


WRITERS = (1, 2, 4, 8)

# The aims of each row: rows without one are shown for reference.
AIMS = {
    "first": {8: 0.45},
    "rewrite": {8: 0.95},
    "untouched": 0.90,
    "saved": 0.80,
    "store": 0.80,
    "start": 1.10,
    "start_16TiB_us": 100.0,
    "changed_GiB_bytes": 8e6,
    "backup": 0.80,
    "tracking": 0.95,
}


# For each aim: what was measured to stop it on the model, and what would
# pass it. Printed under the table for every row that misses its aim.
FLOORS = {
    "first": "floor at 8 writers: every first write still takes the global session "
             "semaphore for its claims, and the FIFO hand-off makes each contended one wait "
             "out a wake-up; a write waiting for a copy now sleeps on the copy's end instead "
             "of coming round for the semaphore again. Below that, at one writer: each first "
             "write waits for a copy read (a second device request with its own completion) "
             "and the IO thread's store, most of it the zeroing of each new 128 KiB slot. "
             "Would pass: claims without the global semaphore (per-session or per-region "
             "locks), adjacent blocks of one write copied as one read and one store write, "
             "and zeroing several slots ahead in one call (a change of how the store file "
             "grows, left to decide).",
    "tracking": "floor: as for the tracked rewrites at 8 writers, the one global "
                "record_list_lock and the shared record cache that every recorded write "
                "takes (a waiting agent is no longer woken per record). Would pass: per-CPU "
                "record lists joined at retrieval.",
    "rewrite": "floor at 8 writers (tracked): a rewrite of saved blocks goes on without the "
               "session semaphore, but every write queues its change record under the one "
               "global record_list_lock, after an allocation from the shared record cache: "
               "tracked 0.79-1.18 (median 0.81) against untracked 0.90-0.97 in alternating "
               "runs (load 22-31); untracked, the saved test takes each bitmap's spinlock for "
               "every block and every write counts itself on the session's users. Would pass: "
               "per-CPU record lists joined at retrieval, and a saved test that reads the "
               "bitmap without its lock.",
    "untouched": "floor: every request is cut at block boundaries and each 4 KiB piece "
                 "claims its reading bit under the global semaphore (about 0.55 us a block). "
                 "Would pass: a claim that does not take the global semaphore.",
    "saved": "floor (from the code path, not timed apart): each saved block is a hand-off to the single IO thread plus a 4 KiB "
             "file read of its own (the read window is one block). Would pass: handing the "
             "IO thread a run of blocks at once and a read window that grows on sequential "
             "reads.",
    "store": "floor (from the code path, not timed apart): per block the IO thread takes the queue lock, looks the chunk up, copies "
             "the page into the window and completes the bio; pwrite only copies. Would pass: "
             "taking the whole queue under one lock and completing in batches.",
    "changed_GiB_bytes": "floor: the extent map's 40-byte node per changed 128 KiB chunk "
                         "(10.5 MB for the 262144 chunks a scattered GiB touches); the bitmaps "
                         "keep a sparse region as a list of 2-byte offsets (about 1.1 MB a "
                         "scattered GiB at 2 TiB, 3.9 MB at 16 TiB). Would pass: extent nodes "
                         "of 16 bytes or less (chunk and slot packed into a sorted array per "
                         "region) or runs of chunks in one node.",
    "start": "floor: not taken apart; the cold starts' spread (about 1.04-1.36) straddles "
             "the aim while the warm ones sit at 0.98. Would pass: finding the first start's "
             "size-dependent cost (a first-touch of the 2 TiB maps' directories is the "
             "suspect).",
    "backup": "floor (from the code path, not timed apart): the baseline is the same copy "
              "of a plain disk into the same kind of file, so what is left is the snapshot "
              "device's own path: saved blocks come through the single IO thread a block a "
              "hand-off. Would pass: a run of saved blocks read from the store in one "
              "request.",
}


def cow_name(kind, writers, tracked=1):
    return (f"BM_cow_writes/kind:{kind}/writers:{writers}/tracked:{tracked}"
            "/iterations:32/manual_time")


def table_rows(r):
    rows = []  # (group, case, measured, baseline, ratio or value, spread, aim text, verdict)
    key = [None]  # the FLOORS entry of the rows being added

    def add(num, case, measured, baseline, value, aim=None, at_most=False, shown=None,
            spread=""):
        aim_text = "" if aim is None else ("<= " if at_most else ">= ") + f"{aim:g}"
        seen = verdict(value, aim, at_most)
        if seen == "missed" and key[0] in FLOORS:
            seen = f"missed: see {key[0]}"
        rows.append((num, case, measured, baseline,
                     shown if shown is not None else fmt(value), spread, aim_text, seen))

    def add_ratio(num, case, name, field, measured, baseline, unit, aim=None, at_most=False):
        """A ratio row: the median of the per-run ratios, with the figures of
        the run that gave it (they divide to it) and the spread of the runs."""
        run, low, high = r.median_run(name, field)
        if run is None:
            add(num, case, "n/a", "n/a", None, aim, at_most)
            if name in r.failed:
                rows[-1] = rows[-1][:7] + (f"run failed: {r.failed[name]}",)
            return
        add(num, case, fmt(run.get(measured), unit), fmt(run.get(baseline), unit), run[field],
            aim, at_most, spread=f"{low:.2f}-{high:.2f}")

    for kind, num, label, name in ((1, "(1)", "rewrites of saved blocks", "rewrite"),
                                   (0, "(2)", "first writes (copy on write)", "first")):
        key[0] = name
        for w in WRITERS:
            add_ratio(num, f"{label}, tracked, {w} writer{'s' if w > 1 else ''}",
                      cow_name(kind, w), "ratio", "cow_writes_per_s", "raw_writes_per_s", "/s",
                      AIMS[name].get(w))
        # The same without change tracking, for reference.
        for w in WRITERS:
            add_ratio(num, f"{label}, untracked, {w} writer{'s' if w > 1 else ''}",
                      cow_name(kind, w, 0), "ratio", "cow_writes_per_s", "raw_writes_per_s",
                      "/s")
        if name != "rewrite":
            continue
        # What tracking costs: the two rows' medians divided (separate runs).
        key[0] = "tracking"
        for w in WRITERS:
            t, u = r.value(cow_name(kind, w), "ratio"), r.value(cow_name(kind, w, 0), "ratio")
            add(num, f"{label}, tracked against untracked (medians), {w} "
                f"writer{'s' if w > 1 else ''}", "", "", ratio(t, u), AIMS["tracking"])

    # O_DIRECT: each read a 4 KiB request; buffered ones (readahead makes most
    # of them 128 KiB requests) for reference, without an aim.
    for direct, how in ((1, "4 KiB O_DIRECT"), (0, "buffered, 128 KiB readahead")):
        for random, pattern in ((0, "sequential"), (1, "random")):
            n = f"BM_snapdev_read_4k/random:{random}/direct:{direct}/iterations:12/manual_time"
            for field, label, aim in (("untouched", "never-overwritten blocks",
                                       AIMS["untouched"]),
                                      ("saved", "saved blocks", AIMS["saved"]),
                                      ("live", "the intercepted live partition", None)):
                key[0] = field
                add_ratio("(3)", f"snapshot reads ({how}), {label}, {pattern}, against a plain "
                          "disk", n, f"{field}_ratio", f"{field}_IOPS", "plain_IOPS", "/s",
                          aim if direct else None)

    key[0] = "store"
    for rewrite, label in ((0, "new blocks"), (1, "blocks stored again")):
        n = f"BM_store_vs_pwrite/rewrite:{rewrite}/iterations:12/manual_time"
        add_ratio("(4)", f"IO-thread store vs pwrite, {label}", n, "ratio", "store_bytes_per_s",
                  "pwrite_bytes_per_s", "B/s", AIMS["store"])

    for pile, how in ((0, "recycled"), (1, "piling up")):
        for w in (1, 8):
            n = f"BM_change_records/writers:{w}/pile:{pile}/iterations:8/manual_time"
            v = r.value(n, "recorded_per_s")
            add("(5)", f"change records recorded, {how}, {w} writer{'s' if w > 1 else ''}", "",
                "", v, shown=fmt(v, "/s"))
        n = f"BM_change_records/writers:1/pile:{pile}/iterations:8/manual_time"
        v = r.value(n, "fetched_per_s")
        add("(5)", f"change records fetched (4096 a call), {how}", "", "", v,
            shown=fmt(v, "/s"))

    key[0] = "changed_GiB_bytes"
    n = "BM_maps_memory_per_GiB/scattered:0/iterations:1"
    v = r.value(n, "bytes_per_device_GiB")
    add("(6)", "bitmaps + extent map per GiB of device (2 TiB)", "", "", v, shown=fmt(v, "B"))
    for scattered, label in ((0, "in a row"), (1, "scattered")):
        n = f"BM_maps_memory_per_GiB/scattered:{scattered}/iterations:1"
        v = r.value(n, "bytes_per_changed_GiB")
        add("(6)", f"... per changed GiB, 4 KiB blocks {label}", "", "", v, shown=fmt(v, "B"),
            aim=AIMS["changed_GiB_bytes"] if scattered else None, at_most=True)
    for size, n in (("2 TiB", "BM_maps_memory_per_GiB/scattered:1/iterations:1"),
                    ("16 TiB", "BM_maps_memory_per_GiB_16TiB/scattered:1/iterations:1")):
        if size == "16 TiB":
            v = r.value(n, "bytes_per_changed_GiB")
            add("(6)", "... per changed GiB, 4 KiB blocks scattered over 16 TiB", "", "", v,
                shown=fmt(v, "B"), aim=AIMS["changed_GiB_bytes"], at_most=True)
        v = r.value(n, "bitmap_bytes_per_changed_GiB")
        add("(6)", f"... of it the bitmaps, scattered over {size}", "", "", v, shown=fmt(v, "B"))

    key[0] = "start"
    for big_first, order in ((0, "2 GiB started first"), (1, "2 TiB started first")):
        n = f"BM_session_start_cold_warm/big_first:{big_first}/iterations:8/manual_time"
        add_ratio("(7)", f"session start, cold, 2 TiB against 2 GiB, {order}", n, "cold_ratio",
                  "cold_2TiB_us", "cold_2GiB_us", "us", AIMS["start"], at_most=True)
        add_ratio("(7)", f"session start, warm, 2 TiB against 2 GiB, {order}", n, "warm_ratio",
                  "warm_2TiB_us", "warm_2GiB_us", "us", AIMS["start"], at_most=True)
    n = "BM_session_start_cold_warm/big_first:1/iterations:8/manual_time"
    v = r.value(n, "warm_16TiB_us")
    add("(7)", "session start, warm, 16 TiB", "", "", v, shown=fmt(v, "us"),
        aim=AIMS["start_16TiB_us"], at_most=True)

    key[0] = "backup"
    for saved, label in ((0, "never-overwritten blocks"), (1, "half of it saved")):
        n = f"BM_backup_copy/saved_half:{saved}/iterations:16/manual_time"
        add_ratio("(8)", f"vsk backup copy of a snapshot device, {label}, vs the same copy "
                  "of a plain disk", n, "copy_ratio", "copy_bytes_per_s", "read_bytes_per_s", "B/s", AIMS["backup"])
    return rows


def markdown(rows, note=""):
    head = ("group", "case", "measured", "baseline", "ratio / value", "spread", "aim", "")
    lines = []
    lines.append("ratio: the median of the per-run ratios (each run measures a case and its "
                 "baseline side by side); measured and baseline: the figures of that median "
                 "run, so they divide to its ratio; spread: the lowest and highest per-run "
                 "ratio. Values without a baseline: medians over the runs.")
    if note:
        lines.append(note)
    lines.append("")
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    missed = sorted({row[7].split("see ", 1)[1] for row in rows if "see " in row[7]})
    if missed:
        lines += ["", "Missed aims: the measured floor and what would pass it."]
        lines += [f"- {k}: {FLOORS[k]}" for k in missed]
    return "\n".join(lines) + "\n"


def plot(r, outdir):
    dat = os.path.join(outdir, "writers.dat")
    fields = [(k, c) for k in (0, 1) for c in ("raw_writes_per_s", "cow_writes_per_s")]
    with open(dat, "w") as f:
        f.write("# writers, then for raw_first cow_first raw_rewrite cow_rewrite: "
                "median min max (writes/s)\n")
        for w in WRITERS:
            vals = []
            for k, c in fields:
                got = r.field(cow_name(k, w), c)
                vals += [statistics.median(got), min(got), max(got)] if got else [None] * 3
            f.write(f"{w} " + " ".join("nan" if v is None else f"{v:.0f}" for v in vals) + "\n")
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print(f"gnuplot not found: {dat} written, no plot", file=sys.stderr)
        return None
    png = os.path.join(outdir, "writers.png")
    first_aim = AIMS["first"][8]
    rewrite_aim = AIMS["rewrite"][8]
    note = r.load_note().replace("'", "")
    series = [("raw, first writes", 2), ("session, first writes (copy on write)", 5),
              ("raw, rewrites", 8), ("session, rewrites of saved blocks", 11)]
    plots = []
    for i, (title, col) in enumerate(series):
        plots.append(f"'{dat}' using 1:{col}:{col + 1}:{col + 2} with yerrorlines ls {i + 1} "
                     f"title '{title} (median, min-max)'")
    plots.append(f"'{dat}' using 1:({first_aim}*$2) with lines ls 2 dt 2 "
                 f"title 'aim: {first_aim:g} of raw first writes'")
    plots.append(f"'{dat}' using 1:({rewrite_aim}*$8) with lines ls 4 dt 2 "
                 f"title 'aim: {rewrite_aim:g} of raw rewrites'")
    script = f"""
set terminal pngcairo size 900,680 dashed
set output '{png}'
set title "4 KiB random writes: throughput against writers, raw and with a session\\n{note}"
set xlabel 'writers'
set ylabel 'writes per second'
set logscale x 2
set xtics (1, 2, 4, 8)
set xrange [0.9:9]
set yrange [0:*]
set key below
set grid
set style line 1 lc rgb '#1f77b4'
set style line 2 lc rgb '#ff7f0e'
set style line 3 lc rgb '#2ca02c'
set style line 4 lc rgb '#d62728'
plot {", ".join(plots)}
"""
    subprocess.run([gnuplot], input=script, text=True, check=True)
    return png


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    results = Results(*load(sys.argv[1]))
    outdir = sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    table = markdown(table_rows(results), results.load_note())
    for name, error in sorted(results.failed.items()):
        table += f"\nfailed: {name}: {error}"
    if results.failed:
        table += "\n"

    with open(os.path.join(outdir, "ratios.md"), "w") as f:
        f.write(table)
    print(table, end="")
    png = plot(results, outdir)
    if png:
        print(f"\nplot: {png}")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
