#!/usr/bin/env bash
# Builds the vsk tool and runs its default job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vsk
exec build/release/vsk "$@"
