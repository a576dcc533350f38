// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/loaded_module.h"

#include "driver/common/globals.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/model/memory.h"
#include "platform/model/printk.h"
#include "platform/model/tasks.h"
#include "platform/semaphore.h"
#include "platform/slab.h"

namespace {

// Sessions listed by the test itself, each with the device it covers.
class SessionTest : public LoadedModuleTest {
  protected:
    struct listed {
        struct cow_session *cs;
        struct block_device *bdev;
    };

    // Unlinks each session before freeing it, so session_list_head never leads to freed memory,
    // and frees error_msg first because its pointer lives in the session. The base teardown runs
    // last, when the list holds none of these sessions.
    void TearDown() override {
        down(&session_list_lock);
        for (auto &l : listed_) {
            list_del(&l.cs->list);
            kfree(l.cs->error_msg);
            kfree(l.cs);
            delete l.bdev;
        }
        up(&session_list_lock);
        listed_.clear();
        for (struct gendisk *d : disks_)
            delete d;
        LoadedModuleTest::TearDown();
    }

    // The two numbers that identify a disk are set and the rest stays zero. disks_ owns the
    // result, so callers must not delete it.
    struct gendisk *disk(int major, int first_minor) {
        auto *d = new gendisk{};
        d->major = major;
        d->first_minor = first_minor;
        disks_.push_back(d);
        return d;
    }

    // A started session on the given device of `d`, covering nr sectors from start.
    struct cow_session *session(struct gendisk *d, unsigned partno, sector_t start, sector_t nr,
                                s32 id = 1) {
        struct cow_session *cs = alloc_cow_session();
        EXPECT_NE(cs, nullptr);
        auto *b = new block_device{};
        b->bd_start_sect = start;
        b->bd_nr_sectors = nr;
        b->bd_disk = d;
        // The partition number is added to the disk's first minor: partition 2 of disk (8, 0)
        // becomes device (8, 2), while partno 0 stands for the whole disk.
        cs->dev = MKDEV((u32)d->major, (u32)d->first_minor + partno);
        cs->disk_major = d->major;
        cs->disk_first_minor = d->first_minor;
        cs->session_id = id;
        cs->bdev = b;
        cs->error_msg = (char *)kzalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL);
        down(&session_list_lock);
        // Appending keeps the list in creation order, which the expected vectors and the
        // first-match lookup by id rely on.
        list_add_tail_rcu(&cs->list, &session_list_head);
        up(&session_list_lock);
        listed_.push_back({cs, b});
        return cs;
    }

    // The sessions get_cow_sessions picks for a write at `sector` of `d`; the
    // nodes are released again after their users counts were checked.
    std::vector<struct cow_session *> select(struct gendisk *d, sector_t sector) {
        struct block_device target {};
        target.bd_disk = d;
        struct bio bio {};
        bio.bi_bdev = &target;
        bio.bi_iter.bi_sector = sector;
        LIST_HEAD(nodes);
        std::vector<struct cow_session *> picked;

        down(&session_list_lock);
        u64 count = get_cow_sessions(&bio, &nodes);
        struct session_node *node;
        list_for_each_entry(node, &nodes, list) {
            picked.push_back(node->cs);
            // One node holds one count, and these tests have no other holder, so a picked session
            // must stand at exactly 1.
            EXPECT_EQ(get_users(node->cs), 1u);
        }
        EXPECT_EQ(count, picked.size());
        put_cow_sessions(&nodes);
        up(&session_list_lock);
        EXPECT_TRUE(list_empty(&nodes));
        for (auto &l : listed_)
            EXPECT_EQ(get_users(l.cs), 0u);
        return picked;
    }

    std::vector<listed> listed_;
    std::vector<struct gendisk *> disks_;
};

// ---- get_cow_sessions ----

class session_select : public SessionTest {};

// The expected picks include both start and start + nr: part1 begins at 2048 with 1000 sectors, so
// it is picked from 2048 up to 2048 + 1000 = 3048 and no longer at 3049. The whole-disk session
// ends the same way, picked at 100000 and not at 100001. Picked sessions come in list order, hence
// part1 before whole before part2.
TEST_F(session_select, get_cow_sessions_partition_range_ends) {
    struct gendisk *sda = disk(8, 0);
    struct cow_session *part1 = session(sda, 1, 2048, 1000);
    struct cow_session *whole = session(sda, 0, 0, 100000);
    struct cow_session *part2 = session(sda, 2, 4096, 1000);

    using V = std::vector<struct cow_session *>;
    EXPECT_EQ(select(sda, 2047), V({whole}));
    EXPECT_EQ(select(sda, 2048), V({part1, whole}));
    EXPECT_EQ(select(sda, 3048), V({part1, whole})); // first sector after part1
    EXPECT_EQ(select(sda, 3049), V({whole}));
    EXPECT_EQ(select(sda, 4097), V({whole, part2})); // inside part2, not part1
    EXPECT_EQ(select(sda, 100000), V({whole}));
    EXPECT_EQ(select(sda, 100001), V());
}

// Sector 2048 lies in the ranges of both sessions, so nothing but the disk's major and first minor
// can keep them from being picked.
TEST_F(session_select, get_cow_sessions_other_disk_selects_nothing) {
    struct gendisk *sda = disk(8, 0);
    session(sda, 1, 2048, 1000);
    session(sda, 0, 0, 100000);
    using V = std::vector<struct cow_session *>;
    EXPECT_EQ(select(disk(9, 0), 2048), V());  // same minors, another major
    EXPECT_EQ(select(disk(8, 16), 2048), V()); // same major, another disk
}

// Three sessions with the same range differ just in their marks, so the result shows that either
// an error or a shutdown mark is enough to be passed over.
TEST_F(session_select, get_cow_sessions_skips_failed_and_stopping) {
    struct gendisk *sda = disk(8, 0);
    struct cow_session *failed = session(sda, 0, 0, 1000);
    struct cow_session *stopping = session(sda, 0, 0, 1000);
    struct cow_session *valid = session(sda, 0, 0, 1000);
    invalidate_session(failed, VSK_REASON_FILE_ERROR);
    atomic_inc(&stopping->shutdown);
    EXPECT_EQ(select(sda, 10), std::vector<struct cow_session *>({valid}));
}

// Without a holder node the write could overwrite an unsaved block of the
// session, so the session must not stay valid.
TEST_F(session_select, get_cow_sessions_node_alloc_failure_invalidates) {
    struct gendisk *sda = disk(8, 0);
    struct cow_session *cs = session(sda, 0, 0, 1000);
    // Fails by kind rather than by number, so the second attempt for a node fails too and can't
    // save the session.
    memory_fail_kind("kmalloc");
    uint64_t seq = printk_seq();
    EXPECT_EQ(select(sda, 10), std::vector<struct cow_session *>());
    memory_fail_clear();
    EXPECT_EQ(lines_since(seq, 3, "vsk: ERROR: Could not allocate session node!"), 1)
        << printk_dump();
    EXPECT_EQ(is_error(cs), 1);
    EXPECT_STREQ(cs->error_msg, VSK_REASON_COW_REQ_SESSION_NODE);
    // Allocation works again here, so the empty result comes from the error mark left on the
    // session.
    EXPECT_EQ(select(sda, 10), std::vector<struct cow_session *>()); // failed for good
}

// One failed allocation is absorbed: the node comes from the second attempt, nothing is logged and
// the session stays valid. The injected failure count of 1 proves that the first attempt really
// failed.
TEST_F(session_select, get_session_node_second_attempt) {
    struct gendisk *sda = disk(8, 0);
    struct cow_session *cs = session(sda, 0, 0, 1000);
    memory_fail_nth(1);
    uint64_t seq = printk_seq();
    EXPECT_EQ(select(sda, 10), std::vector<struct cow_session *>({cs}));
    EXPECT_EQ(memory_injected_failures(), 1);
    EXPECT_TRUE(printk_lines_since(seq).empty());
    EXPECT_EQ(is_valid_session(cs), 1);
}

// The interception's form: nodes from slots on its stack, further ones
// allocated. No allocation while the slots last, so none can fail; every
// node holds its users count until the release, which frees the slots too.
TEST_F(session_select, get_cow_sessions_in_slots_then_allocated) {
    struct gendisk *sda = disk(8, 0);
    struct block_device target {};
    target.bd_disk = sda;
    struct bio bio {};
    bio.bi_bdev = &target;
    bio.bi_iter.bi_sector = 10;
    std::vector<struct cow_session *> made;
    for (int i = 0; i < SESSION_NODE_SLOTS + 2; i++)
        made.push_back(session(sda, 0, 0, 1000));

    struct case_t {
        int sessions;
        bool fail_kmalloc;
        int selected;
    } cases[] = {
        {SESSION_NODE_SLOTS, true, SESSION_NODE_SLOTS}, // slots only: no allocation
        {SESSION_NODE_SLOTS + 2, false, SESSION_NODE_SLOTS + 2},
    };
    for (const case_t &c : cases) {
        // Marks the surplus sessions as stopping so the first case selects exactly as many as
        // there are slots. One more would need kmalloc, which fails there and would invalidate the
        // session.
        for (int i = c.sessions; i < (int)made.size(); i++)
            atomic_set(&made[i]->shutdown, 1); // not selected
        struct session_node_slots slots;
        // The slots sit uninitialised on the stack, and a fresh set must start with none in use.
        slots.used = 0;
        LIST_HEAD(nodes);
        if (c.fail_kmalloc)
            memory_fail_kind("kmalloc");
        down(&session_list_lock);
        EXPECT_EQ(get_cow_sessions_in(&bio, &nodes, &slots), (u64)c.selected);
        up(&session_list_lock);
        memory_fail_clear();
        // Checked after the lock was dropped: the nodes, not the lock, keep the sessions counted
        // as in use. A failed allocation would show up as an invalid session.
        for (int i = 0; i < c.sessions; i++) {
            EXPECT_EQ(get_users(made[i]), 1u) << c.sessions;
            EXPECT_EQ(is_valid_session(made[i]), 1);
        }
        put_cow_sessions_in(&nodes, &slots);
        EXPECT_TRUE(list_empty(&nodes));
        EXPECT_EQ(slots.used, 0u);
        for (struct cow_session *cs : made) {
            EXPECT_EQ(get_users(cs), 0u);
            atomic_set(&cs->shutdown, 0);
        }
    }
}

// Two sessions share id 5, and the one listed earlier is returned. Ids without a session, here 0
// and 4, give nullptr. The lookup runs under workLock instead of session_list_lock.
TEST_F(session_select, get_cow_session_by_id_first_match) {
    struct gendisk *sda = disk(8, 0);
    struct cow_session *three = session(sda, 1, 0, 10, 3);
    struct cow_session *five = session(sda, 2, 0, 10, 5);
    struct cow_session *five_again = session(sda, 3, 0, 10, 5);
    (void)five_again;
    down(&workLock);
    EXPECT_EQ(get_cow_session_by_id(3), three);
    EXPECT_EQ(get_cow_session_by_id(5), five);
    EXPECT_EQ(get_cow_session_by_id(0), nullptr);
    EXPECT_EQ(get_cow_session_by_id(4), nullptr);
    up(&workLock);
}

// ---- users, marks, invalidation ----

class session_users : public SessionTest {};

// The count must not go below zero, where an unsigned value would wrap to a huge one. Traced: 0, a
// decrement leaves 0, two increments and a decrement give 1, a node makes it 2, its release 1, and
// two more decrements end at 0.
TEST_F(session_users, dec_users_stays_at_zero) {
    struct cow_session *cs = session(disk(8, 0), 0, 0, 10);
    EXPECT_EQ(get_users(cs), 0u);
    dec_users(cs);
    EXPECT_EQ(get_users(cs), 0u);
    inc_users(cs);
    inc_users(cs);
    dec_users(cs);
    EXPECT_EQ(get_users(cs), 1u);
    struct session_node *node = get_session_node(cs);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->cs, cs);
    EXPECT_EQ(get_users(cs), 2u);
    put_session_node(node);
    dec_users(cs);
    dec_users(cs);
    EXPECT_EQ(get_users(cs), 0u);
}

struct ValidCase {
    int shutdown, error, valid;
};

class session_marks : public SessionTest, public ::testing::WithParamInterface<ValidCase> {};

TEST_P(session_marks, is_valid_session_marks) {
    struct cow_session *cs = session(disk(8, 0), 0, 0, 10);
    atomic_set(&cs->shutdown, GetParam().shutdown);
    atomic_set(&cs->error, GetParam().error);
    // The comparison yields 0 or 1, so a mark of 2 or 3 must be reported as 1.
    EXPECT_EQ(is_shutdown(cs), GetParam().shutdown != 0);
    EXPECT_EQ(is_error(cs), GetParam().error != 0);
    EXPECT_EQ(is_valid_session(cs), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(marks, session_marks,
                         ::testing::Values(ValidCase{0, 0, 1}, ValidCase{1, 0, 0},
                                           ValidCase{0, 1, 0}, ValidCase{2, 3, 0}),
                         [](const auto &info) {
                             return "shutdown" + std::to_string(info.param.shutdown) + "_error" +
                                    std::to_string(info.param.error);
                         });

class session_invalidate : public SessionTest {};

TEST_F(session_invalidate, invalidate_session_first_reason_kept) {
    struct cow_session *cs = session(disk(8, 0), 0, 0, 10);
    memset(cs->error_msg, 0x7f, SESSION_ERROR_MSG_LEN); // the rest must be zeroed
    invalidate_session(cs, VSK_REASON_VIRT_READ_BIT);
    invalidate_session(cs, VSK_REASON_FILE_IO_ERROR);
    // Stays 1 after two invalidations, as the second finds the session already marked and leaves
    // mark and text alone.
    EXPECT_EQ(atomic_read(&cs->error), 1);
    EXPECT_STREQ(cs->error_msg, "VIRT READ BIT");
    // Starts at index 13, right behind the text, and runs to the end of the buffer, so no byte of
    // the fill may survive.
    for (size_t i = strlen("VIRT READ BIT"); i < SESSION_ERROR_MSG_LEN; i++)
        ASSERT_EQ(cs->error_msg[i], 0) << i;
    invalidate_session(nullptr, VSK_REASON_NO_THREADS); // nothing to do
}

// A reason of 300 characters is cut to the 256 of the buffer with no terminating zero, so readers
// must pass the buffer length, as this comparison does, and not treat the text as a C string.
TEST_F(session_invalidate, invalidate_session_long_reason_not_terminated) {
    struct cow_session *cs = session(disk(8, 0), 0, 0, 10);
    std::string reason(300, 'r');
    invalidate_session(cs, reason.c_str());
    EXPECT_EQ(std::string(cs->error_msg, SESSION_ERROR_MSG_LEN), std::string(256, 'r'));
}

// Invalidations race each other and a reader of the error: the reader sees
// either no error or one whole reason, never a text half written, both
// through get_session_error and by reading the text once error is seen.
TEST_F(session_invalidate, invalidate_session_reason_complete_before_the_error_shows) {
    struct cow_session *cs = session(disk(8, 0), 0, 0, 10);
    // Different letters and lengths make a mix of two reasons, or a part of one, unequal to all
    // three.
    const std::string reasons[] = {std::string(200, 'a'), std::string(255, 'b'),
                                   std::string(100, 'c')};
    auto whole = [&](const char *text) {
        std::string t(text, strnlen(text, SESSION_ERROR_MSG_LEN));
        for (const std::string &r : reasons)
            if (t == r)
                return true;
        return false;
    };
    for (int round = 0; round < 100; round++) {
        // Holds the writers back until the three exist, so their invalidations overlap with each
        // other and with the reader.
        std::atomic<int> go{0};
        std::atomic<bool> torn{false};
        std::vector<struct task_struct *> writers;
        for (const std::string &r : reasons)
            writers.push_back(platform_start_process("writer", nullptr, [&, r] {
                while (!go.load())
                    yield();
                invalidate_session(cs, r.c_str());
            }));
        char seen[SESSION_ERROR_MSG_LEN];
        go.store(1);
        do {
            get_session_error(cs, seen);
            if (seen[0] != 0 && !whole(seen))
                torn.store(true);
            if (is_error(cs) && !whole(cs->error_msg))
                torn.store(true);
        } while (seen[0] == 0);
        for (struct task_struct *w : writers)
            platform_join_task(w);

        EXPECT_FALSE(torn.load()) << "round " << round;
        get_session_error(cs, seen);
        EXPECT_EQ(std::string(seen, SESSION_ERROR_MSG_LEN),
                  std::string(cs->error_msg, SESSION_ERROR_MSG_LEN));
        EXPECT_TRUE(whole(seen));
        // Without this reset the next round's invalidations would find the session already failed
        // and be ignored.
        atomic_set(&cs->error, 0);
        memset(cs->error_msg, 0, SESSION_ERROR_MSG_LEN);
    }
    char none[SESSION_ERROR_MSG_LEN];
    // Filled with a non-zero byte so the zeros expected below must have been written by
    // get_session_error.
    memset(none, 0x7f, sizeof(none));
    get_session_error(cs, none);
    EXPECT_EQ(std::string(none, SESSION_ERROR_MSG_LEN), std::string(SESSION_ERROR_MSG_LEN, '\0'));
}

TEST_F(session_invalidate, clear_all_cts_marks_attached_cts) {
    struct gendisk *sda = disk(8, 0);
    struct cow_session *with = session(sda, 0, 0, 10);
    session(sda, 1, 0, 10); // no change tracking
    struct cts_session cts {};
    with->cts = &cts;
    clear_all_cts();
    EXPECT_EQ(cts.error, 1);
    // cts lives in this stack frame, so the session must let go of it before TearDown.
    with->cts = nullptr;
}

// ---- calcTimeDiff ----

struct DiffCase {
    s64 start_sec;
    long start_nsec;
    s64 end_sec;
    long end_nsec;
    s64 sec;
    long nsec;
};

class session_time : public ::testing::TestWithParam<DiffCase> {};

// When the end has fewer nanoseconds than the start, one second is turned into 1000000000 of them:
// from 3 s 900 ns to 5 s 100 ns, 100 - 900 is -800, which becomes 999999200, and the 2 seconds
// drop to 1.
TEST_P(session_time, calcTimeDiff_borrows_a_second) {
    const DiffCase &c = GetParam();
    struct timespec64 start = {c.start_sec, c.start_nsec}, end = {c.end_sec, c.end_nsec};
    // Values no case expects, so a field left unwritten is noticed.
    struct timespec64 out = {-7, -7};
    EXPECT_EQ(calcTimeDiff(&start, &end, &out), c.nsec);
    EXPECT_EQ(out.tv_sec, c.sec);
    EXPECT_EQ(out.tv_nsec, c.nsec);
}

INSTANTIATE_TEST_SUITE_P(diffs, session_time,
                         ::testing::Values(DiffCase{3, 900, 5, 100, 1, 999999200},
                                           DiffCase{5, 100, 5, 100, 0, 0},
                                           DiffCase{5, 100, 5, 900, 0, 800},
                                           DiffCase{0, 999999999, 1, 0, 0, 1},
                                           DiffCase{10, 0, 12, 999999999, 2, 999999999}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace
