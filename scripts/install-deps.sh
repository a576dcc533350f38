#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Installs the Debian packages the build needs, when any is missing.
#
#   scripts/install-deps.sh            everything: vsk, its tests, benchmarks,
#                                      the fuzzer and the model's image tools
#   scripts/install-deps.sh --runtime  only what building vsk itself needs
#                                      (cmake --preset vsk), for a production
#                                      host: no test frameworks, no clang
set -euo pipefail
runtime=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev libblkid-dev libfdisk-dev libxxhash-dev
         libssl-dev pkg-config)
case ${1:-} in
"") packages=("${runtime[@]}" binutils libgtest-dev libgmock-dev libbenchmark-dev
              clang libclang-rt-14-dev dosfstools e2fsprogs fdisk) ;;
--runtime) packages=("${runtime[@]}") ;;
*)
  echo "usage: $0 [--runtime]" >&2
  exit 2
  ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}; install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
