#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Checks on the built module for what would otherwise fail silently or only
# at load time:
#   - no SSE/AVX/MMX register and no x87 instruction in the C++ objects (the
#     compiler emits them when a flag is lost, and they corrupt user FPU state);
#   - no red-zone use (stores below the stack pointer, unsafe under interrupts);
#   - objtool ran on every C++ object with code (ORC unwind data present);
#     where Kbuild runs objtool on the linked module instead (IBT kernels
#     such as 6.12), every C++ function of the linked module starts an ORC
#     entry;
#   - no constructor, destructor or unwind section (this kernel runs no
#     global constructors, and has no C++ runtime to unwind with);
#   - no undefined symbol that neither another object of the module nor the
#     kernel's exports provide, and none of the C++ runtime's;
#   - the .ko is GPL-licensed and built for the kernel in use.
# Usage: check-module.sh BUILD_DIR KERNEL_BUILD_DIR KERNEL_RELEASE
set -euo pipefail

build=$1
kdir=$2
release=$3
ko=$build/vskdriver.ko
symvers=$kdir/Module.symvers
fail=0

err() {
    echo "check-module: $*" >&2
    fail=1
}

mapfile -t cxx_objs < <(find "$build/cxx" -name '*.o' | sort)
# modpost's vskdriver.mod.o defines __this_module.
mapfile -t all_objs < <(printf '%s\n' "${cxx_objs[@]}"; find "$build/glue" "$build/vskdriver.mod.o" -name '*.o' | sort)
[ ${#cxx_objs[@]} -gt 0 ] || err "no C++ objects under $build/cxx"

# Symbols the module's own objects define.
defined=$(mktemp)
exported=$(mktemp)
trap 'rm -f "$defined" "$exported"' EXIT
for o in "${all_objs[@]}"; do
    nm --defined-only "$o" | awk '$2 ~ /[TDBRVW]/ {print $3}'
done | sort -u >"$defined"
awk '{print $2}' "$symvers" | sort -u >"$exported"

# Kbuild delays objtool to the linked module on IBT and clang-LTO kernels.
delayed_objtool=0
if grep -Eqs '^CONFIG_(X86_KERNEL_IBT|LTO_CLANG)=y' "$kdir/include/config/auto.conf"; then
    delayed_objtool=1
fi

cxx_runtime='^(_Znw|_Zna|_Zdl|_Zda|__cxa_|__gxx_personality|_Unwind_|__dso_handle$|__popcount|__(u)?(div|mod)ti3$|__mul[sdx]c3$|__stack_chk_guard$)'

for o in "${cxx_objs[@]}"; do
    name=${o#"$build"/cxx/}
    dis=$(objdump -d --no-show-raw-insn "$o")

    if grep -Eq '%([xyz]mm[0-9]+|mm[0-7])\b' <<<"$dis"; then
        err "$name: uses SSE/AVX/MMX registers:"
        grep -E '%([xyz]mm[0-9]+|mm[0-7])\b' <<<"$dis" | head -5 >&2
    fi
    if grep -Eq '^\s+[0-9a-f]+:\s+f[a-z0-9]*(\s|$)' <<<"$dis"; then
        err "$name: uses x87 instructions:"
        grep -E '^\s+[0-9a-f]+:\s+f[a-z0-9]*(\s|$)' <<<"$dis" | head -5 >&2
    fi
    if grep -Eq -- '-0x[0-9a-f]+\(%rsp' <<<"$dis"; then
        err "$name: uses the red zone below %rsp:"
        grep -E -- '-0x[0-9a-f]+\(%rsp' <<<"$dis" | head -5 >&2
    fi

    sections=$(readelf -SW "$o" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
    if grep -Eq '^(\.init_array|\.fini_array|\.ctors|\.dtors|\.eh_frame|\.gcc_except_table|\.text\.startup)' <<<"$sections"; then
        err "$name: has constructor/destructor/unwind sections: $(grep -E '^(\.init_array|\.fini_array|\.ctors|\.dtors|\.eh_frame|\.gcc_except_table|\.text\.startup)' <<<"$sections" | tr '\n' ' ')"
    fi
    text_size=$(size -A "$o" | awk '$1 ~ /^\.text/ {s += $2} END {print s + 0}')
    if [ "$delayed_objtool" -eq 0 ] && [ "$text_size" -gt 0 ] &&
        ! grep -qx '\.orc_unwind_ip' <<<"$sections"; then
        err "$name: has code but no ORC data: objtool did not run on it"
    fi

    undefined=$(nm -u "$o" | awk '{print $2}' | sort -u)
    while read -r sym; do
        [ -n "$sym" ] && err "$name: needs the C++ runtime or a libgcc helper: $sym"
    done < <(grep -E "$cxx_runtime" <<<"$undefined" || true)
    while read -r sym; do
        [ -n "$sym" ] && err "$name: undefined symbol $sym is neither in the module nor exported by the kernel"
    done < <(comm -23 <(echo "$undefined") <(sort -u "$defined" "$exported") | grep -Ev "$cxx_runtime" || true)
done

# The linked module's ORC entries, as "section+offset" of the address each
# describes, against the start of every function the C++ objects define.
if [ "$delayed_objtool" -eq 1 ]; then
    linked=$build/vskdriver.o
    readelf -rW "$linked" | awk '
        /^Relocation section .\.rela\.orc_unwind_ip/ { f = 1; next }
        /^Relocation section/ { f = 0 }
        f && $5 != "" { print $5 "+" $7 }' | sort -u >"$defined.orc"
    [ -s "$defined.orc" ] || err "vskdriver.o: no ORC data: objtool did not run on the linked module"
    for o in "${cxx_objs[@]}"; do
        nm --defined-only "$o" | awk '$2 ~ /^[Tt]$/ {print $3}'
    done | sort -u >"$defined.funcs"
    # ORC entries mark where the unwind state changes: the instruction after
    # a function's first push starts one.
    while read -r name; do
        err "vskdriver.o: C++ function $name has no ORC entry: objtool did not cover it"
    done < <(objdump -d --no-show-raw-insn "$linked" | awk '
        FILENAME == ARGV[1] { want[$1] = 1; next }
        FILENAME == ARGV[2] { orc[$1] = 1; next }
        /^Disassembly of section / { sec = $4; sub(/:$/, "", sec); next }
        /^[0-9a-f]+ <.*>:$/ { fn = $2; gsub(/[<>:]/, "", fn); pushed = !(fn in want); next }
        /^ +[0-9a-f]+:/ {
            at = $1; sub(/:$/, "", at); sub(/^0+/, "", at); if (at == "") at = "0"
            if (after) { if (!((sec "+" at) in orc)) print fn; after = 0 }
            if (!pushed && $2 ~ /^push/) { pushed = 1; after = 1 }
        }' "$defined.funcs" "$defined.orc" -)
    rm -f "$defined.orc" "$defined.funcs"
fi

while read -r sym; do
    [ -n "$sym" ] && err "vskdriver.ko: undefined symbol $sym is not exported by the kernel"
done < <(comm -23 <(nm -u "$ko" | awk '{print $2}' | sort -u) "$exported")

license=$(modinfo -F license "$ko")
[ "$license" = GPL ] || err "vskdriver.ko: license is '$license', not GPL"
vermagic=$(modinfo -F vermagic "$ko")
if [ "${vermagic%% *}" != "$release" ]; then
    err "vskdriver.ko: vermagic '$vermagic' does not match kernel $release"
fi

if [ "$fail" -ne 0 ]; then
    echo "check-module: FAILED" >&2
    exit 1
fi
echo "check-module: ${#cxx_objs[@]} C++ objects clean (no SSE/x87, no red zone, objtool run," \
    "no constructors, no unresolved symbols); vskdriver.ko: license $license, ${vermagic%% *}"
