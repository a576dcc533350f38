/* SPDX-License-Identifier: GPL-2.0 */
// x86 control register bits.
#pragma once

#include "platform/types.h"

#define X86_CR0_PE (1UL << 0) // protected mode
#define X86_CR0_MP (1UL << 1)
#define X86_CR0_ET (1UL << 4)
#define X86_CR0_NE (1UL << 5)
#define X86_CR0_WP (1UL << 16) // supervisor writes honour read-only pages
#define X86_CR0_AM (1UL << 18)
#define X86_CR0_PG (1UL << 31) // paging

#include "platform/special_insns.h"

// One round of a busy wait: tells the CPU that the loop spins, so that it
// saves power and gives a sibling hyperthread room. Does not sleep.
static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
