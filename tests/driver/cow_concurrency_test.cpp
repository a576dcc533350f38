// SPDX-License-Identifier: GPL-2.0
// Eight writers hammer overlapping blocks of a snapshotted partition while
// the copies complete on the disk's completion threads and the IO thread
// stores them: the store ends up with the old contents of every written
// block, each copied once, the disk with the newest data, and the change
// tracking with one record per write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "intercept_fixture.h"

#include "driver/common/commands.h"
#include "driver/intercept/change_records.h"
#include "driver/maps/spbm.h"
#include "driver/session/session.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

namespace {

constexpr u64 SPB = 4096 / SECTOR_SIZE;
constexpr int WRITERS = 8;
constexpr int WRITES_PER_WRITER = 200;
constexpr u64 HOT_BLOCKS = 48; // every writer writes among these

// One write as the writer saw it. Tickets order issue and completion.
struct write_rec {
    u64 first, count; // blocks
    int writer, seq;
    long issued, completed;
};

std::string stamp(int writer, int seq, u64 block) {
    std::string s(4096, (char)('a' + writer));
    std::string t = "w" + std::to_string(writer) + "s" + std::to_string(seq) + "b" +
                    std::to_string(block) + ".";
    s.replace(0, t.size(), t);
    return s;
}

// Joins the writers and waits for the copies they left in flight (the IO
// thread holds one users count); empty when every write succeeded and cs
// is still valid, else what went wrong.
std::string join_and_settle(const std::vector<struct task_struct *> &writers,
                            const std::atomic<int> &failures, struct cow_session *cs) {
    for (struct task_struct *t : writers)
        platform_join_task(t);
    if (failures.load() != 0)
        return std::to_string(failures.load()) + " writes failed";
    while (get_users(cs) > 1)
        schedule();
    return is_valid_session(cs) ? "" : std::string("session failed: ") + cs->error_msg;
}

class cow_concurrency : public InterceptTest {};

} // namespace

TEST_F(cow_concurrency, eight_writers_on_overlapping_blocks) {
    struct memdisk *md = make_disk();
    for (u64 b = 0; b < HOT_BLOCKS + 1; b++) {
        std::string old = block_data('o', b);
        memdisk_write(md, P1_START * SECTOR_SIZE + b * B, old.data(), B);
    }
    int ctl = open_control();
    struct cow_session *cs = session(md, 1, true);
    serve(cs);
    struct block_device *p1 = memdisk_bdev(md, 1);

    std::atomic<long> ticket{0};
    std::vector<std::vector<write_rec>> done(WRITERS);
    std::atomic<int> failures{0};
    std::vector<struct task_struct *> writers;
    for (int w = 0; w < WRITERS; w++)
        writers.push_back(platform_start_process("writer", nullptr, [&, w] {
            std::mt19937 rng(1234 + w);
            for (int seq = 0; seq < WRITES_PER_WRITER; seq++) {
                write_rec r;
                r.writer = w;
                r.seq = seq;
                r.count = 1 + rng() % 2;
                r.first = rng() % (HOT_BLOCKS - r.count + 1);
                std::string data;
                for (u64 b = r.first; b < r.first + r.count; b++)
                    data += stamp(w, seq, b);
                r.issued = ticket.fetch_add(1);
                failures += test_write_sync(p1, r.first * SPB, data) != 0;
                r.completed = ticket.fetch_add(1);
                done[w].push_back(r);
            }
        }));
    ASSERT_EQ(join_and_settle(writers, failures, cs), "");

    std::map<u64, std::vector<const write_rec *>> by_block;
    size_t total = 0;
    for (const auto &list : done)
        for (const write_rec &r : list) {
            total++;
            for (u64 b = r.first; b < r.first + r.count; b++)
                by_block[b].push_back(&r);
        }

    // Each written block was copied once, and the store holds its old contents.
    EXPECT_EQ(memdisk_get_stats(md).reads, by_block.size());
    for (const auto &[b, writes] : by_block)
        EXPECT_EQ(read_store_block(cs, b), block_data('o', b)) << b;
    EXPECT_EQ(spbm_check_bit(cs->cowed, HOT_BLOCKS), 0) << "a block never written is not saved";

    // The disk holds a write that nothing issued after its completion overwrote.
    for (const auto &[b, writes] : by_block) {
        std::string got(B, '\0');
        memdisk_read(md, P1_START * SECTOR_SIZE + b * B, got.data(), B);
        bool newest = false;
        for (const write_rec *w : writes) {
            if (got != stamp(w->writer, w->seq, b))
                continue;
            newest = std::none_of(writes.begin(), writes.end(),
                                  [&](const write_rec *o) { return o->issued > w->completed; });
        }
        EXPECT_TRUE(newest) << "block " << b << " holds " << got.substr(0, 16);
    }

    // One change record per write, for its whole range.
    std::vector<cru_entry_v2> got(total + 8);
    struct crr req = {};
    req.count = (s32)got.size();
    req.entries = (u64)(uintptr_t)got.data();
    handle_ioctlUnblockChangeRecords(0);
    ASSERT_EQ(sys_ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&req), (long)total);
    EXPECT_EQ(req.tracking_ok, 1);
    std::multiset<std::pair<u64, u64>> recorded, written;
    for (size_t i = 0; i < total; i++)
        recorded.insert({got[i].sector, got[i].sectors});
    for (const auto &list : done)
        for (const write_rec &r : list)
            written.insert({r.first * SPB, r.count * SPB});
    EXPECT_EQ(recorded, written);
    sys_close(ctl);
}

// Rewrites of blocks one session saved already go on without the session
// list's lock. Eight writers rewrite such blocks while a second session of
// the same partition starts and the first one stops: the second session's
// snapshot shows, for every block, what a write issued before its start left
// there, and the stop frees nothing a writer still uses.
TEST_F(cow_concurrency, rewrites_of_saved_blocks_across_a_start_and_a_stop) {
    struct memdisk *md = make_disk();
    struct block_device *p1 = memdisk_bdev(md, 1);
    struct cow_session *first = session(md, 1, true, 1);
    serve(first);
    std::atomic<long> ticket{0};
    std::vector<std::vector<write_rec>> done(WRITERS + 1);
    for (u64 b = 0; b < HOT_BLOCKS; b++) {
        write_rec r{b, 1, WRITERS, 0, ticket.fetch_add(1), 0};
        ASSERT_EQ(test_write_sync(p1, b * SPB, stamp(WRITERS, 0, b)), 0);
        r.completed = ticket.fetch_add(1);
        done[WRITERS].push_back(r);
    }

    std::atomic<bool> halt{false};
    std::atomic<int> failures{0};
    std::vector<struct task_struct *> writers;
    for (int w = 0; w < WRITERS; w++)
        writers.push_back(platform_start_process("writer", nullptr, [&, w] {
            std::mt19937 rng(99 + w);
            for (int seq = 1; !halt.load(); seq++) {
                write_rec r{rng() % HOT_BLOCKS, 1, w, seq, ticket.fetch_add(1), 0};
                failures += test_write_sync(p1, r.first * SPB, stamp(w, seq, r.first)) != 0;
                r.completed = ticket.fetch_add(1);
                done[w].push_back(r);
            }
        }));
    auto let_writes_pass = [&](long writes) {
        long until = ticket.load() + 2 * writes;
        while (ticket.load() < until)
            schedule();
    };
    let_writes_pass(200);
    long start_begin = ticket.fetch_add(1);
    struct cow_session *second = session(md, 1, false, 2);
    serve(second);
    long start_done = ticket.fetch_add(1);
    let_writes_pass(400);
    EXPECT_EQ(stop(first), 0);
    let_writes_pass(200);
    halt = true;
    ASSERT_EQ(join_and_settle(writers, failures, second), "");

    for (u64 b = 0; b < HOT_BLOCKS; b++) {
        std::string seen(B, '\0');
        if (spbm_check_bit(second->cowed, b) == 1)
            seen = read_store_block(second, b);
        else
            memdisk_read(md, P1_START * SECTOR_SIZE + b * B, seen.data(), B);
        // The write it came from was issued before the start ended, and no
        // write issued after it completed had completed before the start began.
        const write_rec *from = nullptr;
        for (const auto &list : done)
            for (const write_rec &r : list)
                if (r.first == b && seen == stamp(r.writer, r.seq, b))
                    from = &r;
        ASSERT_NE(from, nullptr) << "block " << b << " holds " << seen.substr(0, 16);
        EXPECT_LT(from->issued, start_done) << "block " << b;
        for (const auto &list : done)
            for (const write_rec &r : list)
                EXPECT_FALSE(r.first == b && r.issued > from->completed &&
                             r.completed < start_begin)
                    << "block " << b << " shows a write overwritten before the start";
    }
}
