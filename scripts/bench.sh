#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The benchmark ratios in one table, and the plot of write throughput against
# the number of writers, raw and with a session.
#
#   scripts/bench.sh [REPETITIONS]      default: 3
#
# Builds the release preset, runs the benchmarks that the table needs (each
# ratio is measured in one run against its baseline, the two taking turns),
# keeps the results in build/bench/results.json and prints the table of the
# medians of the per-run ratios, also written to build/bench/ratios.md; the
# plot (with the spread of the repetitions and the aim lines) goes to
# build/bench/writers.png (gnuplot, installed from Debian's packages when
# missing and run as root). Takes a few minutes. No test asserts a time.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-3}
out=build/bench
scripts/install-deps.sh
if ! command -v gnuplot >/dev/null && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gnuplot-nox >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vsk_bench
mkdir -p "$out"
# When, on what and under which load: docs/benchmarks.md prints it with the table.
{
    echo "date: $(date -u '+%F %H:%M') UTC"
    echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "system: the model (release preset), $repetitions repetitions"
    echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
} >"$out/meta.txt"
filter='BM_cow_writes|BM_snapdev_read_4k|BM_backup_copy|BM_store_vs_pwrite'
filter+='|BM_change_records|BM_maps_memory_per_GiB|BM_session_start_cold_warm'
build/release/vsk_bench --benchmark_filter="$filter" \
    --benchmark_repetitions="$repetitions" \
    --benchmark_out="$out/results.json" --benchmark_out_format=json >"$out/run.txt"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/meta.txt"
python3 scripts/bench_report.py "$out/results.json" "$out"
