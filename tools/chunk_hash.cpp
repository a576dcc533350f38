// SPDX-License-Identifier: GPL-2.0
#include "tools/chunk_hash.h"

// libxxhash's header carries the whole hash: inlined, the static guest tool
// links no library for it.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vsk {

chunk_hash hash_chunk(const void *p, size_t len) {
    XXH128_hash_t h = XXH3_128bits(p, len);
    return {h.high64, h.low64};
}

} // namespace vsk
