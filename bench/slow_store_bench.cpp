// SPDX-License-Identifier: GPL-2.0
// A backing file ten times slower than the disk, and writers that keep
// writing new blocks of the snapshotted partition: the peak of the requests
// queued to the IO thread and of the memory they hold. One iteration per run;
// the counters are the result (peak_queued, peak_queued_MiB, peak_pages_MiB),
// next to the disk's and the store's speeds that set the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/snapshot_machine.h"

#include "driver/common/globals.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/bio.h"
#include "platform/semaphore.h"
#include "platform/model/memory.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"

namespace {

constexpr int WRITERS = 4;
constexpr u64 BLOCKS_PER_WRITER = 4096; // 64 MiB of first writes in all
constexpr u64 CALIBRATION_BLOCKS = 4096;
constexpr double SLOWER = 10.0; // store cost per byte / disk cost per byte

struct cow_session *find_session(int id) {
    struct cow_session *found = nullptr;
    down(&session_list_lock);
    struct list_head *pos;
    list_for_each(pos, &session_list_head) {
        struct cow_session *cs = list_entry(pos, struct cow_session, list);
        if (cs->session_id == id)
            found = cs;
    }
    up(&session_list_lock);
    return found;
}

// Host nanoseconds per 4 KiB block written through the file system to the
// disk, with no session: what the store is made slower than.
double disk_ns_per_block(const machine_partition &part, u64 first) {
    auto start = std::chrono::steady_clock::now();
    for (u64 b = 0; b < CALIBRATION_BLOCKS; b++)
        simfs_write_stamp(part.sb, first + b, 1);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    return (double)ns / CALIBRATION_BLOCKS;
}

void BM_slow_store_queue_peak(benchmark::State &state) {
    for (auto _ : state) {
        machine_options mo;
        mo.partitions = 1;
        mo.disk_bytes = 512ULL << 20;
        snapshot_machine m(mo);
        if (!m.ok() || m.load() != 0) {
            state.SkipWithError("machine or module failed");
            return;
        }
        const machine_partition &part = m.parts[0];
        u64 first = 1 + CALIBRATION_BLOCKS;
        double disk_ns = disk_ns_per_block(part, 1);

        session_options opts;
        opts.flags = 0x4; // USER_SPACE_FILE, no change tracking
        opts.store.delay_ns_per_kib = (long long)(disk_ns * SLOWER / 4);
        tool_session s;
        if (!session_start(m, part, opts, &s)) {
            state.SkipWithError("session did not start");
            return;
        }
        struct cow_session *cs = find_session(s.id);
        atomic_t *queued = &cs->io_threads->threads[0]->bio_list_count;
        long pages_before = memory_live_kind("page");

        std::atomic<bool> writing{true};
        std::atomic<long> peak_queued{0}, peak_pages{0}, write_errors{0};
        std::thread monitor([&] {
            while (writing.load() || atomic_read(queued) > 0) {
                long q = atomic_read(queued);
                long p = memory_live_kind("page") - pages_before;
                peak_queued = std::max(peak_queued.load(), q);
                peak_pages = std::max(peak_pages.load(), p);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto start = std::chrono::steady_clock::now();
        std::vector<struct task_struct *> writers;
        for (int w = 0; w < WRITERS; w++)
            writers.push_back(platform_start_process("writer", nullptr, [&, w] {
                u64 base = first + (u64)w * BLOCKS_PER_WRITER;
                for (u64 b = 0; b < BLOCKS_PER_WRITER; b++)
                    write_errors += simfs_write_stamp(part.sb, base + b, 2) != 0;
            }));
        for (struct task_struct *t : writers)
            platform_join_task(t);
        double write_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writing = false;
        monitor.join();
        double drain_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string error = session_error(s.id);
        session_stop(&s);
        m.unload();

        double blocks = (double)WRITERS * BLOCKS_PER_WRITER;
        double request_bytes = 4096.0 + sizeof(struct bio) + sizeof(struct bio_vec);
        state.counters["disk_MiB_s"] = 4096.0 / disk_ns * 1e9 / (1 << 20);
        state.counters["store_MiB_s"] = blocks * 4096.0 / drain_s / (1 << 20);
        state.counters["writers_MiB_s"] = blocks * 4096.0 / write_s / (1 << 20);
        state.counters["peak_queued"] = (double)peak_queued.load();
        state.counters["peak_queued_MiB"] = peak_queued.load() * request_bytes / (1 << 20);
        state.counters["peak_pages_MiB"] = peak_pages.load() * 4096.0 / (1 << 20);
        state.counters["write_errors"] = (double)write_errors.load();
        state.counters["session_ok"] = error.empty() ? 1 : 0;
    }
}
BENCHMARK(BM_slow_store_queue_peak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
