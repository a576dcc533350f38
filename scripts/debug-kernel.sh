#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds (or finds already built) the debug kernel the module's qemu scenarios
# run on: Debian's packaged kernel source (linux-source-SERIES) configured with
# kmod/debug-kernel/common.config (+ SERIES.config) over `make allnoconfig`:
# KASAN, lockdep, kmemleak, the debug-object and list checks, and fault injection.
#
#   scripts/debug-kernel.sh [SERIES]     SERIES: 6.1 (default) or 6.12
#
# The tree is built in place under a cache directory outside the clone
# (VSK_DEBUG_KERNEL_CACHE, default /var/cache/vskdriver/debug-kernel), one
# directory per key: the source package's version, the compiler, the
# configuration files and `recipe` below (raise it when the build steps
# change). A finished tree has a `ready` file and is never rebuilt; so only
# a new machine (or a changed key) builds it. Its modules_install (everything
# is built in: only the lists modinfo reads) goes to DIR/modules.
# Prints the lines `kdir=DIR`, `image=BZIMAGE`, `release=KERNELRELEASE` and
# `modules=DIR` last on stdout, for scripts/kernel-test.sh. Parallel jobs:
# VSK_JOBS (default: nproc).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
series=${1:-6.1}
package=linux-source-$series
tarball=/usr/src/$package.tar.xz
configs=("$root/kmod/debug-kernel/common.config")
[ -r "$root/kmod/debug-kernel/$series.config" ] && configs+=("$root/kmod/debug-kernel/$series.config")
cache=${VSK_DEBUG_KERNEL_CACHE:-/var/cache/vskdriver/debug-kernel}
jobs=${VSK_JOBS:-$(nproc)}
recipe=2

version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) && [ -r "$tarball" ] || {
    echo "debug-kernel: $package is not installed: run scripts/install-kernel-deps.sh" >&2
    exit 1
}
key=$( {
    echo "$package $version"
    gcc --version | head -n1
    echo "recipe $recipe"
    cat "${configs[@]}"
} | sha256sum | cut -c1-16)
dir=$cache/$series-$version-$key
tree=$dir/linux-source-$series

report() {
    echo "kdir=$tree"
    echo "image=$tree/arch/x86/boot/bzImage"
    echo "release=$(cat "$dir/release")"
    echo "modules=$dir/modules"
}
if [ -e "$dir/ready" ]; then
    echo "debug-kernel: cached in $dir" >&2
    report
    exit 0
fi

t0=$SECONDS
rm -rf "$dir"
mkdir -p "$dir"
echo "debug-kernel: unpacking $package $version into $dir" >&2
tar -xJf "$tarball" -C "$dir"

cat "${configs[@]}" >"$dir/wanted.config"
make -s -C "$tree" KCONFIG_ALLCONFIG="$dir/wanted.config" allnoconfig >&2
# A line the kernel did not take (a missing dependency, a renamed symbol)
# would leave a checker silently off: every wanted line must be in .config.
missing=0
while IFS= read -r line; do
    case $line in '' | '#'*) continue ;; esac
    grep -qxF "$line" "$tree/.config" || {
        echo "debug-kernel: not in the configuration: $line (got: $(grep -E "^(# )?${line%%=*}[= ]" "$tree/.config" || echo nothing))" >&2
        missing=1
    }
done <"$dir/wanted.config"
[ "$missing" -eq 0 ] || exit 1

echo "debug-kernel: building with $jobs jobs" >&2
t1=$SECONDS
make -s -C "$tree" -j"$jobs" all >"$dir/build.log" 2>&1 || {
    tail -n 40 "$dir/build.log" >&2
    exit 1
}
make -s -C "$tree" kernelrelease >"$dir/release"
make -s -C "$tree" INSTALL_MOD_PATH="$dir/modules" modules_install >>"$dir/build.log" 2>&1
echo "debug-kernel: built in $((SECONDS - t1)) s ($((SECONDS - t0)) s with unpacking and configuration)" >&2
touch "$dir/ready"
report
