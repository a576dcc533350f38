#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Cross-checks the generated layout header (made from the kernel headers)
# against the kernel itself: the BTF type information of the build tree's
# own vmlinux when it has one (6.12's headers, a kernel built from source),
# else of the kernel image, read with pahole. The C++ records are checked
# against the header at compile time; this checks the header against the
# kernel that will run the module, which catches headers and image from
# different builds. Compares every record size and every field that is a
# plain member of its record (nested paths are left to the compile-time checks).
# Usage: check-layout-btf.sh LAYOUT_HEADER KERNEL_BUILD_DIR KERNEL_IMAGE
set -euo pipefail

header=$1
kdir=$2
image=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -r "$kdir/vmlinux" ]; then
    source=$kdir/vmlinux
    ln -s "$source" "$tmp/vmlinux"
elif [ -r "$image" ]; then
    source=$image
    # The bzImage payload is XZ: the ELF with .BTF starts at the XZ magic.
    offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$image" | head -n1 | cut -d: -f1) || true
    [ -n "$offset" ] && tail -c +$((offset + 1)) "$image" | xz -dc >"$tmp/vmlinux" 2>/dev/null || true
fi
if ! command -v pahole >/dev/null || [ ! -s "$tmp/vmlinux" ]; then
    echo "check-layout-btf: skipped (needs pahole and $kdir/vmlinux or an XZ image at $image)"
    exit 0
fi
# A kernel built without BTF (the debug kernel: its headers and image come
# from one build tree) has nothing to compare.
# The section list is read whole first: grep -q stops reading at its match,
# and a readelf that dies of SIGPIPE then fails the pipeline under pipefail.
sections=$(readelf -S "$tmp/vmlinux" 2>/dev/null || true)
if ! grep -q ' \.BTF ' <<<"$sections"; then
    echo "check-layout-btf: skipped ($source has no BTF)"
    exit 0
fi

# "struct T|member|offset|size" for every top-level member, "struct T||size" per record.
structs=$(sed -n 's|^#define KSIZE_[A-Za-z0-9_]* [0-9]* /\* sizeof(struct \([A-Za-z0-9_]*\)) \*/|\1|p' "$header" | sort -u)
pahole -F btf -C "$(echo "$structs" | paste -sd,)" "$tmp/vmlinux" | awk '
    /^struct [A-Za-z0-9_]+ \{/ { rec = $2; next }
    /^\}/ { next }
    /size: [0-9]+,/ { s = $0; sub(/.*size: /, "", s); sub(/,.*/, "", s); print rec "||" s; next }
    /^\t[^\t]/ && /\/\* +[0-9]+ +[0-9]+ \*\// {
        line = $0; sub(/ *\/\*.*/, "", line); sub(/;$/, "", line); sub(/\[.*\]$/, "", line)
        n = split(line, w, /[ *]+/); m = w[n]
        c = $0; sub(/.*\/\* +/, "", c); split(c, f, / +/)
        print rec "|" m "|" f[1] "|" f[2]
    }' >"$tmp/btf"

fail=0
checked=0
while read -r name value expr; do
    case $name in
    KSIZE_*)
        rec=$(sed -n 's|.*sizeof(struct \([A-Za-z0-9_]*\)).*|\1|p' <<<"$expr")
        [ -n "$rec" ] || continue
        btf=$(awk -F'|' -v r="$rec" '$1 == r && $2 == "" {print $3; exit}' "$tmp/btf")
        ;;
    KOFF_*)
        rec=$(sed -n 's|.*offsetof(struct \([A-Za-z0-9_]*\), \([A-Za-z0-9_]*\)).*|\1|p' <<<"$expr")
        member=$(sed -n 's|.*offsetof(struct \([A-Za-z0-9_]*\), \([A-Za-z0-9_]*\)).*|\2|p' <<<"$expr")
        [ -n "$rec" ] && [ -n "$member" ] || continue
        btf=$(awk -F'|' -v r="$rec" -v m="$member" '$1 == r && $2 == m {print $3; exit}' "$tmp/btf")
        ;;
    *) continue ;;
    esac
    [ -n "$btf" ] || continue
    checked=$((checked + 1))
    if [ "$btf" != "$value" ]; then
        echo "check-layout-btf: $name is $value in the headers, $btf in $source" >&2
        fail=1
    fi
done < <(sed -n 's|^#define \(K[A-Z]*_[A-Za-z0-9_]*\) \([0-9]*\) /\* \(.*\) \*/$|\1 \2 \3|p' "$header")

[ "$checked" -gt 0 ] || { echo "check-layout-btf: nothing compared" >&2; exit 1; }
if [ "$fail" -ne 0 ]; then
    echo "check-layout-btf: FAILED: the headers do not describe $source" >&2
    exit 1
fi
echo "check-layout-btf: $checked sizes and offsets agree with the BTF of $source"
