#!/usr/bin/env python3
"""The ratio table of the benchmarks, from one Google Benchmark JSON file.

    scripts/bench_report.py RESULTS.json OUTDIR

Prints the table (also written to OUTDIR/ratios.md), writes the throughput of
the write benchmark against the number of writers to OUTDIR/writers.dat and,
when gnuplot is there, plots it to OUTDIR/writers.png. Each figure is the
median over the repetitions of the run.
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
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs[b["run_name"]].append(b)
    return runs


class Results:
    def __init__(self, runs):
        self.runs = runs

    def value(self, name, field):
        """Median of a field (a counter or a rate) over the repetitions of name."""
        got = [b[field] for b in self.runs.get(name, []) if field in b]
        return statistics.median(got) if got else None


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


def cow_name(kind, writers):
    return f"BM_cow_writes/kind:{kind}/writers:{writers}/iterations:32/manual_time"


def table_rows(r):
    rows = []  # (ratio, case, measured, baseline, value, aim text, verdict)

    def add(num, case, measured, baseline, value, aim=None, at_most=False, shown=None):
        aim_text = "" if aim is None else ("<= " if at_most else ">= ") + f"{aim:g}"
        rows.append((num, case, measured, baseline,
                     shown if shown is not None else fmt(value), aim_text,
                     verdict(value, aim, at_most)))

    for kind, num, label, aims in ((1, "(1)", "rewrites of saved blocks", {1: 0.95, 8: 0.90}),
                                   (0, "(2)", "first writes (copy on write)", {1: 0.33, 8: 0.33})):
        for w in WRITERS:
            n = cow_name(kind, w)
            add(num, f"{label}, {w} writer{'s' if w > 1 else ''}",
                fmt(r.value(n, "cow_writes_per_s"), "/s"), fmt(r.value(n, "raw_writes_per_s"), "/s"),
                r.value(n, "ratio"), aims.get(w))

    def snap(source, random):
        return r.value(f"BM_snapdev_read_4k/source:{source}/random:{random}/real_time", "IOPS")

    for random, pattern in ((0, "sequential"), (1, "random")):
        live = snap(0, random)
        for source, label, aim in ((1, "never-overwritten blocks", 0.95), (2, "saved blocks", 0.5)):
            v = snap(source, random)
            add("(3)", f"snapshot reads, {label}, {pattern}", fmt(v, "/s"), fmt(live, "/s"),
                ratio(v, live), aim)

    for rewrite, label in ((0, "new blocks"), (1, "blocks stored again")):
        store = r.value(f"BM_io_thread_block_stores/rewrite:{rewrite}/real_time", "bytes_per_second")
        plain = r.value(f"BM_plain_pwrite_same_bytes/rewrite:{rewrite}/real_time", "bytes_per_second")
        add("(4)", f"IO-thread store vs pwrite, {label}", fmt(store, "B/s"), fmt(plain, "B/s"),
            ratio(store, plain), 0.8)

    for w in (1, 8):
        n = f"BM_change_records/writers:{w}/iterations:8/manual_time"
        v = r.value(n, "recorded_per_s")
        add("(5)", f"change records recorded, {w} writer{'s' if w > 1 else ''}", "", "",
            v, shown=fmt(v, "/s"))
    n = "BM_change_records/writers:1/iterations:8/manual_time"
    v = r.value(n, "fetched_per_s")
    add("(5)", "change records fetched (4096 a call)", "", "", v, shown=fmt(v, "/s"))

    n = "BM_maps_memory_per_GiB/scattered:0/iterations:1"
    v = r.value(n, "bytes_per_device_GiB")
    add("(6)", "bitmaps + extent map per GiB of device (2 TiB)", "", "", v,
        shown=fmt(v, "B"))
    for scattered, label in ((0, "in a row"), (1, "scattered")):
        n = f"BM_maps_memory_per_GiB/scattered:{scattered}/iterations:1"
        v = r.value(n, "bytes_per_changed_GiB")
        add("(6)", f"... per changed GiB, 4 KiB blocks {label}", "", "", v,
            shown=fmt(v, "B"))

    big = r.value("BM_session_start/GiB:2048/iterations:20/manual_time", "real_time")
    small = r.value("BM_session_start/GiB:2/iterations:20/manual_time", "real_time")
    add("(7)", "session start, 2 TiB against 2 GiB", fmt(big, "us"), fmt(small, "us"),
        ratio(big, small), 1.2, at_most=True)
    return rows


def markdown(rows):
    head = ("ratio", "case", "measured", "baseline", "ratio / value", "aim", "")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def plot(r, outdir):
    dat = os.path.join(outdir, "writers.dat")
    with open(dat, "w") as f:
        f.write("# writers raw_first cow_first raw_rewrite cow_rewrite (writes/s)\n")
        for w in WRITERS:
            vals = [r.value(cow_name(k, w), c) for k in (0, 1)
                    for c in ("raw_writes_per_s", "cow_writes_per_s")]
            f.write(f"{w} " + " ".join("nan" if v is None else f"{v:.0f}" for v in vals) + "\n")
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print(f"gnuplot not found: {dat} written, no plot", file=sys.stderr)
        return None
    png = os.path.join(outdir, "writers.png")
    script = f"""
set terminal png size 900,620
set output '{png}'
set title '4 KiB random writes: throughput against writers, raw and with a session'
set xlabel 'writers'
set ylabel 'writes per second'
set logscale x 2
set xtics (1, 2, 4, 8)
set xrange [0.9:9]
set yrange [0:*]
set key below
set grid
plot '{dat}' using 1:2 with linespoints title 'raw, first writes', \\
     '{dat}' using 1:3 with linespoints title 'session, first writes (copy on write)', \\
     '{dat}' using 1:4 with linespoints title 'raw, rewrites', \\
     '{dat}' using 1:5 with linespoints title 'session, rewrites of saved blocks'
"""
    subprocess.run([gnuplot], input=script, text=True, check=True)
    return png


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    results = Results(load(sys.argv[1]))
    outdir = sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    table = markdown(table_rows(results))
    with open(os.path.join(outdir, "ratios.md"), "w") as f:
        f.write(table)
    print(table, end="")
    png = plot(results, outdir)
    if png:
        print(f"\nplot: {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
