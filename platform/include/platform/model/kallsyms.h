/* SPDX-License-Identifier: GPL-2.0 */
// Model control: the symbol table behind "%ps". Other parts of the model
// register the functions that the kernel would name (for example the block
// layer's blk_mq_submit_bio).
#pragma once

#include <cstddef>

// Registers name for [addr, addr + size). A later entry at the same address
// replaces the earlier one. Thread-safe.
void kallsyms_add(const char *name, unsigned long addr, unsigned long size);
void kallsyms_remove(const char *name);
// The kernel text behind a symbol: its first instruction is ENDBR64 until
// the symbol is sealed (as a kernel with IBT seals functions that are never
// called indirectly: their ENDBR64 becomes a 4-byte NOP); NOPs follow.
void kallsyms_seal(const char *name, bool sealed);
// Copies size bytes of the model's kernel text at addr: 0, or -EFAULT when
// they are not all inside one symbol.
long kallsyms_read_text(unsigned long addr, void *dst, unsigned long size);
// Address of the named symbol, 0 when unknown (what /proc/kallsyms would tell).
unsigned long kallsyms_lookup_name(const char *name);

// Registers a function's entry; the size is a guess, since the host does not
// say how long a function is.
template <typename F> void kallsyms_add_function(const char *name, F *fn, unsigned long size = 64) {
    kallsyms_add(name, (unsigned long)(void *)fn, size);
}
