#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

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
// every 16th block of the first 64 regions is set.
void BM_spbm_check(benchmark::State &state) {
    if (state.thread_index() == 0) {
        init_spbm(&shared_map, kBlocks2TiB);
        for (uint64_t b = 0; b < 64 * SPBM_BITS_PER_PAGE; b += 16)
            spbm_set_bit(shared_map, b);
    }
    std::mt19937_64 rng(state.thread_index());
    for (auto _ : state)
        benchmark::DoNotOptimize(spbm_check_bit(shared_map, rng() % kBlocks2TiB));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        free_spbm(shared_map);
        shared_map = nullptr;
    }
}
BENCHMARK(BM_spbm_check)->Threads(1)->Threads(8)->UseRealTime();

uint64_t spbm_bytes(const struct spbm *map, long pages) {
    return sizeof(*map) + (uint64_t)map->page_count * sizeof(struct page *) + pages * 4096;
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
        long cowed_pages = 0, copying_pages = copying->spare_page != nullptr;
        for (uint32_t i = 0; i < cowed->page_count; i++)
            cowed_pages += cowed->pages[i] != nullptr;
        cowed_pages += cowed->spare_page != nullptr;
        benchmark::DoNotOptimize(pages1 - pages0);
        copying_bytes = spbm_bytes(copying, copying_pages);
        cowed_bytes = spbm_bytes(cowed, cowed_pages);
        reading_bytes = spbm_bytes(reading, 0);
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

} // namespace
