// SPDX-License-Identifier: GPL-2.0
// The hash of one chunk of an image, as its manifest keeps it: XXH3-128,
// fast enough to run beside the copy (several GB/s on one core).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsk {

// The chunk a manifest hashes, and the piece the copies read.
inline constexpr uint64_t manifest_chunk_bytes = 1 << 20;

struct chunk_hash {
    uint64_t high = 0, low = 0;
    bool operator==(const chunk_hash &) const = default;
};

// XXH3-128 of len bytes at p.
chunk_hash hash_chunk(const void *p, size_t len);

} // namespace vsk
