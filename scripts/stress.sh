#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Runs the stress scenario for a longer time bound than the suite's.
# Usage: scripts/stress.sh [seconds] [preset] (defaults: 120, tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
preset=${2:-tsan}
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target scenario_tests
VSK_STRESS_SECONDS="$seconds" "build/$preset/scenario_tests" --gtest_filter='stress.*'
