/* SPDX-License-Identifier: GPL-2.0 */
// Allocation flags: the kernel's values.
#pragma once

#include "platform/types.h"

// Gives the kernel's allocation flags the type gfp_t, so they can be combined and tested for
// permission to sleep.
#define __GFP_HIGH ((gfp_t)KC___GFP_HIGH)
#define __GFP_IO ((gfp_t)KC___GFP_IO)
#define __GFP_FS ((gfp_t)KC___GFP_FS)
#define __GFP_ZERO ((gfp_t)KC___GFP_ZERO)
#define __GFP_DIRECT_RECLAIM ((gfp_t)KC___GFP_DIRECT_RECLAIM)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)KC___GFP_KSWAPD_RECLAIM)
#define __GFP_NOWARN ((gfp_t)KC___GFP_NOWARN)
#define __GFP_NORETRY ((gfp_t)KC___GFP_NORETRY)
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

#define GFP_ATOMIC ((gfp_t)KC_GFP_ATOMIC)
#define GFP_NOWAIT ((gfp_t)KC_GFP_NOWAIT)
#define GFP_NOIO ((gfp_t)KC_GFP_NOIO)
#define GFP_NOFS ((gfp_t)KC_GFP_NOFS)
#define GFP_KERNEL ((gfp_t)KC_GFP_KERNEL)

// Direct reclaim is what may sleep: GFP_KERNEL includes that bit, GFP_ATOMIC and GFP_NOWAIT do
// not.
static inline bool gfpflags_allow_blocking(gfp_t flags) {
    return (flags & __GFP_DIRECT_RECLAIM) != 0;
}
