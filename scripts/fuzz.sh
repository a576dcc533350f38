#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the control-device fuzzer (clang, ASan+UBSan) and runs it for a
# bounded time from the seed corpus. Usage: scripts/fuzz.sh [seconds] (default 60).
# New inputs go to a scratch corpus under build/fuzz, never into the seeds;
# a crash, sanitizer report, leak or hang leaves its input in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
work=build/fuzz/corpus
rm -rf "$work" build/fuzz/artifacts
mkdir -p "$work" build/fuzz/artifacts
# -rss_limit_mb: a list command may ask for a 2 GiB array, which kvmalloc
# serves; -timeout: no single input may hang.
build/fuzz/vsk_fuzz -max_total_time="$seconds" -timeout=60 -rss_limit_mb=6144 \
    -malloc_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
    "$work" fuzz/corpus/control 2>build/fuzz/fuzz.log || {
    tail -80 build/fuzz/fuzz.log
    echo "fuzz: FAILED (input in build/fuzz/artifacts)"
    exit 1
}
grep -E '^stat::number_of_executed_units|^vsk_fuzz:' build/fuzz/fuzz.log
echo "fuzz: passed, ${seconds} s"
