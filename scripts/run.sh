#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the vsk tool (build/release/vsk in the repository) and runs it with
# the given arguments in the caller's folder, so that relative paths mean
# what they mean there; without arguments, the demo.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/install-deps.sh"
cmake -S "$repo" --preset release >/dev/null
cmake --build "$repo/build/release" -j "$(nproc)" --target vsk >/dev/null
exec "$repo/build/release/vsk" "${@:-demo}"
