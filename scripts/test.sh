#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds and runs every test under one preset (default: debug).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
