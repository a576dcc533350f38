/* SPDX-License-Identifier: GPL-2.0 */
// Multiplicative hashing, as the kernel's hash_64 / hash_32.
#pragma once

#include "platform/types.h"

#define GOLDEN_RATIO_32 0x61C88647U
#define GOLDEN_RATIO_64 0x61C8864680B583EBULL

// The top `bits` bits of val * GOLDEN_RATIO_64; bits in 1..64.
static inline u32 hash_64(u64 val, unsigned int bits) {
    return (u32)((val * GOLDEN_RATIO_64) >> (64 - bits));
}

// The top `bits` bits of val * GOLDEN_RATIO_32; bits in 1..32.
static inline u32 hash_32(u32 val, unsigned int bits) {
    return (u32)(val * GOLDEN_RATIO_32) >> (32 - bits);
}

static inline u32 hash_ptr(const void *ptr, unsigned int bits) {
    return hash_64((u64)(unsigned long)ptr, bits);
}

#define hash_long(val, bits) hash_64((u64)(val), bits)
