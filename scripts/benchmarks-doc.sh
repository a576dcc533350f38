#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Writes docs/benchmarks.md from the reports the benchmark scripts left:
# build/bench (scripts/bench.sh) and build/kernel-bench/KVER
# (scripts/kernel-bench.sh, each kernel), each table with the date, commit,
# load and kernel its run recorded. Nothing is copied by hand: run the
# benchmarks, then this.
#
#   scripts/benchmarks-doc.sh
set -euo pipefail
cd "$(dirname "$0")/.."
python3 scripts/benchmarks_doc.py build/bench build/kernel-bench/* >docs/benchmarks.md
echo "benchmarks-doc: docs/benchmarks.md written"
