// SPDX-License-Identifier: GPL-2.0
// Change records: how many the write path records per second (record_change
// for a tracked partition, by 1 and 8 writers at once), and how many the
// change-tracking agent fetches per second with the newer retrieval command,
// 4096 a call, copied out to its own memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/intercept/change_records.h"
#include "driver/session/cts.h"
#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/semaphore.h"
#include "platform/syscalls.h"

extern struct module __this_module;

namespace {

constexpr u32 DISK_MAJOR = 8;
constexpr u32 DISK_FIRST_MINOR = 16;
constexpr u64 PART_START = 2048;
constexpr int RECORDS_PER_ITERATION = 65536;
constexpr int FETCH_BATCH = 4096;
const char *const control_node = "/dev/vskctl";

using clock_type = std::chrono::steady_clock;

// A loaded module with one started change-tracking session, and the control
// device held open (its last close discards every record).
struct tracked_machine {
    struct gendisk disk = {};
    struct block_device part = {};
    struct cts_session *cts = nullptr;
    int ctl = -1;

    tracked_machine() {
        mknod_chr(control_node, MKDEV(COW_MAJOR, 0));
        load_module(&__this_module);
        ctl = sys_open(control_node, O_RDWR);
        disk.major = (int)DISK_MAJOR;
        disk.first_minor = (int)DISK_FIRST_MINOR;
        part.bd_disk = &disk;
        part.bd_start_sect = PART_START;
        cts = alloc_cts_session();
        cts->dev = MKDEV(DISK_MAJOR, DISK_FIRST_MINOR + 1);
        cts->disk_major = DISK_MAJOR;
        cts->disk_first_minor = DISK_FIRST_MINOR;
        cts->start_sect = PART_START;
        cts->nr_sects = 1ULL << 30;
        down(&session_list_lock);
        start_cts(cts);
        up(&session_list_lock);
    }
    ~tracked_machine() {
        sys_close(ctl);
        release_interception();
        unload_module(&__this_module);
        devnodes_clear();
    }

    // n records of 4 KiB writes, shared out among `writers` tasks.
    void record(int n, int writers) {
        std::vector<struct task_struct *> tasks;
        for (int w = 0; w < writers; w++)
            tasks.push_back(platform_start_process("writer", nullptr, [this, n, writers, w] {
                struct bio bio = {};
                bio.bi_bdev = &part;
                bio.bi_opf = REQ_OP_WRITE;
                bio.bi_iter.bi_size = 4096;
                for (int i = w; i < n; i += writers) {
                    bio.bi_iter.bi_sector = PART_START + (u64)i * 8;
                    record_change(cts, &bio, 0);
                }
            }));
        for (struct task_struct *t : tasks)
            platform_join_task(t);
    }

    // Fetches every queued record as the agent does; the number fetched.
    long fetch_all() {
        std::atomic<long> fetched{0};
        platform_run_process("tkr-agent", nullptr, [&fetched] {
            std::vector<cru_entry_v2> entries(FETCH_BATCH);
            struct crr req = {};
            req.count = FETCH_BATCH;
            req.entries = (u64)(uintptr_t)entries.data();
            int fd = sys_open(control_node, O_RDWR);
            while (atomic_read(&record_list_lenght) > 0) {
                long got = sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&req);
                if (got <= 0)
                    break;
                fetched += got;
            }
            sys_close(fd);
        });
        return fetched.load();
    }
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Recycled (pile 0): each iteration's records are fetched before the next
// are recorded, so the record cache serves freed records again. Piling up
// (pile 1): every iteration records anew on top of those before, the agent
// fetching them all only after the last; the queue holds up to 8 x 65536.
void BM_change_records(benchmark::State &state) {
    const int writers = (int)state.range(0);
    const bool pile = state.range(1) != 0;
    tracked_machine m;
    double record_s = 0, fetch_s = 0;
    long fetched = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        m.record(RECORDS_PER_ITERATION, writers);
        double r = seconds_since(start), f = 0;
        if (!pile) {
            start = clock_type::now();
            fetched += m.fetch_all();
            f = seconds_since(start);
        }
        record_s += r;
        fetch_s += f;
        state.SetIterationTime(r + f);
    }
    if (pile) {
        auto start = clock_type::now();
        fetched += m.fetch_all();
        fetch_s = seconds_since(start);
    }
    double records = (double)state.iterations() * RECORDS_PER_ITERATION;
    if (fetched != (long)records)
        state.SkipWithError("records were lost");
    state.counters["recorded_per_s"] = records / record_s;
    state.counters["fetched_per_s"] = records / fetch_s;
    state.SetItemsProcessed((int64_t)records);
}

} // namespace

// Args: writers recording at once; 0 records recycled, 1 piling up. The
// reported time is that of recording and (recycled) fetching one iteration's
// records.
BENCHMARK(BM_change_records)
    ->ArgNames({"writers", "pile"})
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
