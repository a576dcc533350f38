/* SPDX-License-Identifier: GPL-2.0 */
// Allocation flags (gfp_t). Flags that allow direct reclaim may sleep: the
// allocator calls might_sleep() for them, so GFP_KERNEL, GFP_NOFS and GFP_NOIO
// in atomic context are reported. GFP_ATOMIC and GFP_NOWAIT never sleep.
#pragma once

#include "platform/types.h"

#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_NOWARN 0x2000u
#define __GFP_NORETRY 0x10000u

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)

static inline bool gfpflags_allow_blocking(gfp_t flags) {
    return (flags & __GFP_DIRECT_RECLAIM) != 0;
}
