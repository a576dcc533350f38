// SPDX-License-Identifier: GPL-2.0
// Stress, bounded in time: 16 sessions over the partitions of two disks,
// 8 writers, snapshot readers, the agent fetching change records, and
// sessions stopped and started again in a loop. At the end: every snapshot
// read matched the state at its freeze and never changed, every write of a
// tracked partition was recorded, and nothing is left after unload.
//
// The time bound comes from VSK_STRESS_SECONDS (default 3 s of host time).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_for.h"
#include "scenario/scenario_fixture.h"

#include "driver/common/commands.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/model/clock.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

namespace {

constexpr int DISKS = 2;
constexpr int PARTITIONS = 4; // per disk
constexpr int SESSIONS = 16;  // two per partition
constexpr u64 BLOCKS = 128;   // written per partition, from block 1
constexpr int READERS = 3;

// A global order of events: writes begin and end, sessions start.
std::atomic<u64> event_clock{0};

struct write_log {
    std::mutex lock;
    std::vector<std::pair<u64, u64>> begun; // (block, event when the write began)
};

// One slot of the session table. Readers hold `use` shared while they read;
// the cycler holds it exclusively while it stops and restarts the session.
struct slot {
    std::shared_mutex use;
    int part = 0;
    tool_session *s = nullptr;
    std::vector<u32> lo, hi; // generation bounds of each block at the freeze
    std::vector<long> seen;  // first generation a reader saw, -1 before
};

double stress_seconds() {
    const char *env = getenv("VSK_STRESS_SECONDS");
    double s = env ? atof(env) : 3.0;
    return s > 0 ? s : 3.0;
}

class stress : public ScenarioTest {
  protected:
    // Starts a session in slot k and takes the bounds of its frozen state.
    void start_in(slot &sl, int k) {
        stamped_blocks &b = *blocks_[sl.part];
        std::vector<u32> lo(BLOCKS), hi(BLOCKS);
        for (u64 i = 0; i < BLOCKS; i++)
            lo[i] = b.done(i);
        sl.s = &new_session();
        session_options opts;
        opts.buffer_size = 256 << 10;
        opts.label = "stress" + std::to_string(k);
        ASSERT_TRUE(session_start(machine(), machine().parts[sl.part], opts, sl.s))
            << "start " << k << ": " << sl.s->last_error << "\n"
            << printk_dump();
        u64 started = ++event_clock;
        if (!ct_start_[sl.part])
            ct_start_[sl.part] = started;
        for (u64 i = 0; i < BLOCKS; i++)
            hi[i] = b.started(i);
        sl.lo = lo;
        sl.hi = hi;
        sl.seen.assign(BLOCKS, -1);
        starts_++;
    }

    void writer(int part, std::atomic<bool> &stop_flag) {
        std::mt19937_64 rng(part);
        stamped_blocks &b = *blocks_[part];
        while (!stop_flag.load()) {
            u64 i = rng() % BLOCKS;
            u64 begun = ++event_clock;
            if (b.write(i) != 0) {
                write_failures_++;
                continue;
            }
            std::lock_guard<std::mutex> g(logs_[part].lock);
            logs_[part].begun.push_back({i, begun});
            writes_++;
        }
    }

    void reader(int seed, std::atomic<bool> &stop_flag) {
        std::mt19937_64 rng(1000 + seed);
        std::vector<char> buf(4096);
        while (!stop_flag.load()) {
            slot &sl = *slots_[rng() % SESSIONS];
            std::shared_lock<std::shared_mutex> g(sl.use);
            if (!sl.s || !sl.s->id)
                continue;
            u64 i = rng() % BLOCKS;
            stamped_blocks &b = *blocks_[sl.part];
            if (snapshot_read(sl.s->id, b.block(i) * 4096, buf.data(), buf.size()) != 0) {
                read_failures_++;
                continue;
            }
            long g_read = b.decode(buf.data(), i);
            reads_++;
            std::lock_guard<std::mutex> lk(check_lock_);
            if (g_read < (long)sl.lo[i] || g_read > (long)sl.hi[i])
                bad_reads_.push_back(
                    "vsk" + std::to_string(sl.s->id) + " block " + std::to_string(b.block(i)) +
                    ": generation " + std::to_string(g_read) + " outside [" +
                    std::to_string(sl.lo[i]) + ", " + std::to_string(sl.hi[i]) + "]");
            else if (sl.seen[i] >= 0 && sl.seen[i] != g_read)
                bad_reads_.push_back("vsk" + std::to_string(sl.s->id) + " block " +
                                     std::to_string(b.block(i)) + " changed");
            sl.seen[i] = g_read;
        }
    }

    // The agent: keeps the control device open (else tracking is declared
    // broken) and fetches records until told to stop and the list is empty.
    void agent(std::atomic<bool> &stop_flag) {
        int fd = sys_open(MACHINE_CONTROL_NODE, O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<cru_v2> entries(512);
        for (;;) {
            crr_record crr = {};
            crr.count = (s32)entries.size();
            crr.entries = (u64)(uintptr_t)entries.data();
            sys_ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
            long n = sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&crr);
            if (n < 0) {
                fetch_failures_++;
            } else {
                if (!crr.tracking_ok)
                    tracking_lost_++;
                std::lock_guard<std::mutex> g(records_lock_);
                for (long k = 0; k < n; k++)
                    records_[{entries[k].minor, entries[k].sector}]++;
                record_count_ += n;
            }
            if (stop_flag.load() && n == 0 && crr.remaining == 0)
                break;
            if (n == 0)
                msleep(2);
        }
        agent_done_ = true;
        while (!agent_may_close_.load())
            msleep(2);
        sys_close(fd);
    }

    struct crr_record {
        s32 count, tracking_ok, remaining, reserved;
        u64 entries;
    };
    struct cru_v2 {
        u64 major, minor, sector, sectors;
    };

    std::vector<std::unique_ptr<stamped_blocks>> blocks_;
    std::vector<std::unique_ptr<slot>> slots_;
    write_log logs_[DISKS * PARTITIONS];
    u64 ct_start_[DISKS * PARTITIONS] = {};
    std::mutex check_lock_, records_lock_;
    std::vector<std::string> bad_reads_;
    std::map<std::pair<u64, u64>, long> records_; // (minor, sector) -> records
    std::atomic<long> writes_{0}, reads_{0}, starts_{0}, stops_{0}, record_count_{0};
    std::atomic<long> write_failures_{0}, read_failures_{0}, fetch_failures_{0}, tracking_lost_{0};
    std::atomic<bool> agent_done_{false}, agent_may_close_{false};
};

} // namespace

TEST_F(stress, sessions_writers_readers_agent_and_restarts) {
    platform_set_clock_speed(20);
    machine_options mo;
    mo.disks = DISKS;
    mo.partitions = PARTITIONS;
    mo.disk_bytes = 64ULL << 20;
    boot(mo);
    if (HasFatalFailure())
        return;
    for (const machine_partition &p : machine().parts)
        blocks_.push_back(std::make_unique<stamped_blocks>(p, 1, BLOCKS));

    std::atomic<bool> stop_writers{false}, stop_readers{false}, stop_agent{false};
    struct task_struct *agent_task =
        platform_start_process("tkr-agent", nullptr, [this, &stop_agent] { agent(stop_agent); });
    std::vector<struct task_struct *> writers;
    for (int w = 0; w < DISKS * PARTITIONS; w++)
        writers.push_back(platform_start_process(
            "writer", nullptr, [this, w, &stop_writers] { writer(w, stop_writers); }));

    for (int k = 0; k < SESSIONS; k++) {
        slots_.push_back(std::make_unique<slot>());
        slots_[k]->part = k % (DISKS * PARTITIONS);
        start_in(*slots_[k], k);
        if (HasFatalFailure())
            break;
    }
    // Readers are children of this task, which started every session: only
    // the starter and its descendants may open a snapshot device.
    std::vector<struct task_struct *> readers;
    for (int r = 0; r < READERS && !HasFatalFailure(); r++)
        readers.push_back(platform_start_process(
            "reader", current, [this, r, &stop_readers] { reader(r, stop_readers); }));

    // The cycler: this task stops one session and starts it again, in turn.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(stress_seconds());
    std::mt19937_64 rng(7);
    while (!HasFatalFailure() && std::chrono::steady_clock::now() < end) {
        slot &sl = *slots_[rng() % SESSIONS];
        std::unique_lock<std::shared_mutex> g(sl.use);
        ASSERT_EQ(session_stop(sl.s), 0) << printk_dump();
        stops_++;
        start_in(sl, (int)stops_.load());
    }

    stop_readers = true;
    for (struct task_struct *t : readers)
        platform_join_task(t);
    stop_writers = true;
    for (struct task_struct *t : writers)
        platform_join_task(t);
    for (auto &sl : slots_)
        if (sl->s && sl->s->id) {
            EXPECT_EQ(session_stop(sl->s), 0);
        }
    stop_agent = true;
    wait_for([this] { return agent_done_.load(); }, "the agent ended");

    // Every write of a partition that began after its tracking started has a record.
    long missing = 0, checked = 0;
    for (int p = 0; p < DISKS * PARTITIONS; p++) {
        const machine_partition &part = machine().parts[p];
        std::map<u64, long> expected; // sector -> writes
        for (const auto &[block, begun] : logs_[p].begun)
            if (ct_start_[p] && begun > ct_start_[p])
                expected[(blocks_[p]->block(block) * 4096) / 512]++;
        for (const auto &[sector, count] : expected) {
            checked += count;
            long have = records_[{(u64)part.minor, sector}];
            if (have < count)
                missing += count - have;
        }
    }
    agent_may_close_ = true;
    platform_join_task(agent_task);

    EXPECT_EQ(write_failures_.load(), 0);
    EXPECT_EQ(fetch_failures_.load(), 0);
    EXPECT_EQ(tracking_lost_.load(), 0);
    EXPECT_EQ(missing, 0) << "of " << checked << " tracked writes";
    EXPECT_TRUE(bad_reads_.empty()) << bad_reads_.size() << " bad reads, first: " << bad_reads_[0];
    EXPECT_GT(reads_.load(), 0);
    printf("stress: %.1f s, %ld writes, %ld snapshot reads (%ld refused), %ld starts, %ld stops, "
           "%ld change records, %ld tracked writes checked\n",
           stress_seconds(), writes_.load(), reads_.load(), read_failures_.load(), starts_.load(),
           stops_.load(), record_count_.load(), checked);
}
