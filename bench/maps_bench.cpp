// SPDX-License-Identifier: GPL-2.0
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "driver/maps/extent_map.h"
#include "driver/maps/spbm.h"
#include "platform/model/memory.h"

namespace {

constexpr uint64_t kBlocks2TiB = (2ull << 40) / 4096 + 1;

// One bitmap shared by every thread of a run, as a session's copying bitmap is
// shared by every writer of its disk.
struct spbm *shared_map;

// The copying pattern: claim a block, then release it once its copy is done.
// Each thread walks its own blocks of one region, so all contend on one lock.
void BM_spbm_set_then_clear(benchmark::State &state) {
    if (state.thread_index() == 0)
        init_spbm(&shared_map, kBlocks2TiB);
    uint64_t bit = (uint64_t)state.thread_index();
    for (auto _ : state) {
        benchmark::DoNotOptimize(spbm_set_bit(shared_map, bit));
        benchmark::DoNotOptimize(spbm_unset_bit(shared_map, bit));
        bit = (bit + 64) % SPBM_BITS_PER_PAGE;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        free_spbm(shared_map);
        shared_map = nullptr;
    }
}
BENCHMARK(BM_spbm_set_then_clear)->Threads(1)->Threads(8)->UseRealTime();

// The test every write makes for each of its blocks, over a bitmap in which
// every step-th block of the first 64 regions is set; the tested blocks are
// drawn from the first span blocks.
void check_bits(benchmark::State &state, uint64_t step, uint64_t span) {
    if (state.thread_index() == 0) {
        init_spbm(&shared_map, kBlocks2TiB);
        for (uint64_t b = 0; b < 64 * SPBM_BITS_PER_PAGE; b += step)
            spbm_set_bit(shared_map, b);
    }
    std::mt19937_64 rng(state.thread_index());
    for (auto _ : state)
        benchmark::DoNotOptimize(spbm_check_bit(shared_map, rng() % span));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        free_spbm(shared_map);
        shared_map = nullptr;
    }
}

// Dense regions (every 16th block), tests over the whole 2 TiB device.
void BM_spbm_check(benchmark::State &state) {
    check_bits(state, 16, kBlocks2TiB);
}
BENCHMARK(BM_spbm_check)->Threads(1)->Threads(8)->UseRealTime();

// Sparse regions (16 blocks a region), as a rewrite tests the cowed bits of a
// device whose changes are scattered, and the tests fall into those regions.
void BM_spbm_check_sparse(benchmark::State &state) {
    check_bits(state, 2048, 64 * SPBM_BITS_PER_PAGE);
}
BENCHMARK(BM_spbm_check_sparse)->Threads(1)->Threads(8)->UseRealTime();

// The record, the top-level directory, the tables made, the lists and pages
// of the regions, and the spares.
uint64_t spbm_bytes(const struct spbm *map) {
    uint64_t bytes = sizeof(*map) + (uint64_t)map->table_count * sizeof(void **);
    for (uint32_t t = 0; t < map->table_count; t++)
        bytes += map->tables[t] ? SPBM_TABLE_ENTRIES * sizeof(void *) : 0;
    for (uint32_t i = 0; i < map->page_count; i++) {
        const struct spbm_list *list = spbm_region_list(map, i);
        bytes += list ? SPBM_LIST_BYTES(list->capacity) : 0;
        bytes += spbm_region_page(map, i) ? 4096 : 0;
    }
    bytes += map->spare_page ? 4096 : 0;
    return bytes + (map->spare_list ? SPBM_LIST_BYTES(map->spare_list->capacity) : 0);
}

// What a 2 TiB device's session holds in its three bitmaps after 1000 random
// blocks were saved: the cowed bits stay, the copying bits were set and
// cleared again, no snapshot read is in flight.
void BM_spbm_memory_2TiB_1000_blocks(benchmark::State &state) {
    uint64_t copying_bytes = 0, cowed_bytes = 0, reading_bytes = 0;
    for (auto _ : state) {
        struct spbm *copying, *cowed, *reading;
        std::mt19937_64 rng(1);
        long pages0 = memory_live_kind("page");
        init_spbm(&copying, kBlocks2TiB);
        init_spbm(&cowed, kBlocks2TiB);
        init_spbm(&reading, kBlocks2TiB);
        for (int i = 0; i < 1000; i++) {
            uint64_t block = rng() % kBlocks2TiB;
            spbm_set_bit(copying, block);
            spbm_set_bit(cowed, block);
            spbm_unset_bit(copying, block);
        }
        long pages1 = memory_live_kind("page");
        benchmark::DoNotOptimize(pages1 - pages0);
        copying_bytes = spbm_bytes(copying);
        cowed_bytes = spbm_bytes(cowed);
        reading_bytes = spbm_bytes(reading);
        state.counters["pages_held"] = (double)(pages1 - pages0);
        free_spbm(copying);
        free_spbm(cowed);
        free_spbm(reading);
    }
    state.counters["copying_bytes"] = (double)copying_bytes;
    state.counters["cowed_bytes"] = (double)cowed_bytes;
    state.counters["reading_bytes"] = (double)reading_bytes;
    state.counters["total_bytes"] = (double)(copying_bytes + cowed_bytes + reading_bytes);
    state.counters["flat_bitmap_bytes"] = (double)(3 * ((kBlocks2TiB + 7) / 8));
}
BENCHMARK(BM_spbm_memory_2TiB_1000_blocks)->Iterations(3)->Unit(benchmark::kMillisecond);

// The maps of a session of a device of device_GiB: its three bitmaps and the
// extent map that places its chunks. Their bytes before anything changed, per
// GiB of device, and what 1 GiB of changed 4 KiB blocks adds, per changed GiB
// (all maps, and the bitmaps alone): the blocks in a row (arg 0) or scattered
// over the device (arg 1).
void maps_memory_per_GiB(benchmark::State &state, uint64_t device_GiB) {
    constexpr uint64_t changed_blocks = (1ULL << 30) / 4096;
    constexpr uint64_t blocks_per_chunk = (128 * 1024) / 4096;
    const uint64_t device_blocks = (device_GiB << 30) / 4096 + 1;
    const bool scattered = state.range(0) != 0;
    uint64_t empty_bytes = 0, changed_bytes = 0, empty_bitmaps = 0, changed_bitmaps = 0;
    extent_init_slabs();
    for (auto _ : state) {
        struct spbm *copying, *cowed, *reading;
        struct extent_map *em;
        init_spbm(&copying, device_blocks);
        init_spbm(&cowed, device_blocks);
        init_spbm(&reading, device_blocks);
        init_extent_map(&em);
        auto bitmaps = [&] {
            return spbm_bytes(copying) + spbm_bytes(cowed) + spbm_bytes(reading);
        };
        auto bytes = [&](long nodes) {
            return bitmaps() + sizeof(*em) + (uint64_t)nodes * sizeof(struct extent_node);
        };
        empty_bytes = bytes(0);
        empty_bitmaps = bitmaps();
        std::mt19937_64 rng(1);
        long nodes = 0;
        for (uint64_t i = 0; i < changed_blocks; i++) {
            uint64_t block = scattered ? rng() % device_blocks : i;
            spbm_set_bit(copying, block);
            spbm_set_bit(cowed, block);
            spbm_unset_bit(copying, block);
            if (!extent_search(em, block / blocks_per_chunk) &&
                extent_add(em, block / blocks_per_chunk, (uint64_t)nodes))
                nodes++;
        }
        changed_bytes = bytes(nodes) - empty_bytes;
        changed_bitmaps = bitmaps() - empty_bitmaps;
        free_extent_map(em);
        free_spbm(copying);
        free_spbm(cowed);
        free_spbm(reading);
    }
    extent_destory_slabs();
    state.counters["bytes_per_device_GiB"] = (double)empty_bytes / (double)device_GiB;
    state.counters["bytes_per_changed_GiB"] = (double)changed_bytes;
    state.counters["bitmap_bytes_per_changed_GiB"] = (double)changed_bitmaps;
}

void BM_maps_memory_per_GiB(benchmark::State &state) {
    maps_memory_per_GiB(state, 2048);
}
BENCHMARK(BM_maps_memory_per_GiB)
    ->ArgName("scattered")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_maps_memory_per_GiB_16TiB(benchmark::State &state) {
    maps_memory_per_GiB(state, 16384);
}
BENCHMARK(BM_maps_memory_per_GiB_16TiB)
    ->ArgName("scattered")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
