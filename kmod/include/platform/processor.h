// x86 control register bits (architectural values).
#pragma once

#include "platform/types.h"

#define X86_CR0_PE (1UL << 0) // protected mode
#define X86_CR0_MP (1UL << 1)
#define X86_CR0_ET (1UL << 4)
#define X86_CR0_NE (1UL << 5)
#define X86_CR0_WP (1UL << 16) // supervisor writes honour read-only pages
#define X86_CR0_AM (1UL << 18)
#define X86_CR0_PG (1UL << 31) // paging
static_assert(X86_CR0_WP == KC_X86_CR0_WP);

#include "platform/special_insns.h"
