// SPDX-License-Identifier: GPL-2.0
// Change records: what a write records, the two retrieval commands, their
// waiting and its ends, and the copy failures.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "support/wait_for.h"
#include "support/loaded_module.h"
#include "support/user_pages.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/change_records_internal.h"
#include "driver/session/cts.h"
#include "platform/blkdev.h"
#include "platform/model/memory.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

namespace {

// The tests derive their numbers from these: disk 8:16, its first partition 8:17, and a partition
// start of 2048 that is subtracted from the sector of a recorded write.
constexpr u32 DISK_MAJOR = 8;
constexpr u32 DISK_FIRST_MINOR = 16;
constexpr u64 PART_START = 2048;

// Does nothing; it is there so that SIGUSR1 has a handler and interrupts a waiting retrieval
// instead of taking its default action.
void caught(int) {}

// Writes are fed straight to record_change through hand-made bios, while retrievals go through the
// control device's ioctl. A test therefore decides exactly what is queued before it asks for it.
class change_records : public LoadedModuleTest {
  protected:
    void SetUp() override {
        LoadedModuleTest::SetUp();
        // Held open throughout: the last close discards every record.
        ctl_ = open_control();
        ASSERT_GE(ctl_, 0);
        disk_.major = (int)DISK_MAJOR;
        disk_.first_minor = (int)DISK_FIRST_MINOR;
        part_.bd_disk = &disk_;
        part_.bd_start_sect = PART_START;
        // The target of writes made with a nonzero origin. Its start sector stays 0 and its
        // numbers differ from the disk's, so a record shows which device it was taken from.
        snap_disk_.major = 121;
        snap_disk_.first_minor = 3;
        snap_.bd_disk = &snap_disk_;
    }

    void TearDown() override {
        sys_close(ctl_);
        LoadedModuleTest::TearDown();
    }

    // A started CTS on the list (the unload frees it) for partition 1 of the disk.
    struct cts_session *listed_cts(u32 minor = DISK_FIRST_MINOR + 1) {
        auto *cts = alloc_cts_session();
        cts->dev = MKDEV(DISK_MAJOR, minor);
        cts->disk_major = DISK_MAJOR;
        cts->disk_first_minor = DISK_FIRST_MINOR;
        cts->start_sect = PART_START;
        cts->nr_sects = 8192;
        // start_cts is called with the session list lock held. The minor is the only thing that
        // differs between sessions listed by one test.
        down(&session_list_lock);
        start_cts(cts);
        up(&session_list_lock);
        return cts;
    }

    // Records a write of size bytes at the disk sector of the partition (origin 0).
    void record(struct cts_session *cts, u64 sector, u32 size, int origin = 0) {
        struct bio bio = {};
        bio.bi_bdev = origin ? &snap_ : &part_;
        bio.bi_opf = REQ_OP_WRITE;
        bio.bi_iter.bi_sector = sector;
        bio.bi_iter.bi_size = size;
        record_change(cts, &bio, origin);
    }

    long retrieve(unsigned int cmd, struct crr *req) {
        return sys_ioctl(ctl_, cmd, (unsigned long)req);
    }

    // A tkr process whose thread asks for count records into v2 entries.
    struct task_struct *start_waiter(int count, std::vector<cru_entry_v2> *entries, struct crr *req,
                                     std::atomic<long> *result) {
        // The new process writes through these pointers, so entries, req and result must stay
        // alive, and the vector must not be resized, until the caller has joined the task.
        entries->assign((size_t)count, cru_entry_v2{});
        *req = {};
        req->count = count;
        req->entries = (u64)(uintptr_t)entries->data();
        return platform_start_process("tkr-agent", nullptr, [=, this] {
            // Installed by the process itself before the ioctl, so the handler is in place by the
            // time a test can see the retrieval waiting.
            platform_set_signal_handler(current, SIGUSR1, caught);
            int fd = open_control(); // descriptors are the process's own
            // result keeps its old value until the ioctl returns. Tests preset it to -100 and read
            // that as still waiting.
            result->store(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)req));
            sys_close(fd);
        });
    }

    // Until a retrieval sleeps on the queue (looked at under the queue's lock).
    static void wait_until_waiting() {
        // Without this wait a test could send its ending before the retrieval sleeps, and would
        // then not exercise the wakeup at all.
        wait_for(
            [] {
                unsigned long flags;
                spin_lock_irqsave(&record_list_wait_queue.lock, flags);
                bool waiting = !list_empty(&record_list_wait_queue.head);
                spin_unlock_irqrestore(&record_list_wait_queue.lock, flags);
                return waiting;
            },
            "a retrieval waited for records");
    }

    int ctl_ = -1;
    struct gendisk disk_ = {}, snap_disk_ = {};
    struct block_device part_ = {}, snap_ = {};
};

} // namespace

TEST_F(change_records, record_change_numbers_the_write_by_where_it_went) {
    struct cts_session *cts = listed_cts();
    // Origin 0 gives the session's device and a sector relative to the partition: 3000 - 2048 =
    // 952. Sizes round up to 512-byte sectors, so 4097 bytes make 9 and 100 bytes make 1. The
    // fourth case starts right at the partition's end and is empty. Origin 1 keeps the sector as
    // given and takes the numbers of the bio's own disk.
    struct {
        int origin;
        u64 sector;
        u32 size;
        cru_entry_v2 want;
    } cases[] = {
        {0, 4096, 4096, {DISK_MAJOR, DISK_FIRST_MINOR + 1, 2048, 8}},
        {0, 2048, 4097, {DISK_MAJOR, DISK_FIRST_MINOR + 1, 0, 9}},
        {0, 3000, 100, {DISK_MAJOR, DISK_FIRST_MINOR + 1, 952, 1}},
        {0, 2048 + 8192, 0, {DISK_MAJOR, DISK_FIRST_MINOR + 1, 8192, 0}},
        {1, 2048, 4096, {121, 3, 2048, 8}},
    };
    for (const auto &c : cases)
        record(cts, c.sector, c.size, c.origin);
    record(nullptr, 4096, 4096); // no CTS: nothing

    std::vector<cru_entry_v2> got(8);
    struct crr req = {};
    req.count = 8;
    req.entries = (u64)(uintptr_t)got.data();
    handle_ioctlUnblockChangeRecords(0); // fewer than asked for: do not wait
    ASSERT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS_V2, &req), 5);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].major, cases[i].want.major) << i;
        EXPECT_EQ(got[i].minor, cases[i].want.minor) << i;
        EXPECT_EQ(got[i].sector, cases[i].want.sector) << i;
        EXPECT_EQ(got[i].sectors, cases[i].want.sectors) << i;
    }
    EXPECT_EQ(req.tracking_ok, 1);
    EXPECT_EQ(req.remaining, 0);
}

TEST_F(change_records, record_change_of_a_session_in_error_records_nothing) {
    struct cts_session *cts = listed_cts();
    // Set by hand, so the test sees only how record_change treats a session that has already
    // failed: no record, but still one error line.
    cts->error = 1;
    record(cts, 4096, 4096);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(log_count(3, "vsk: ERROR: record_change Error!"), 1);
}

TEST_F(change_records, record_change_without_memory_puts_the_session_in_error) {
    struct cts_session *cts = listed_cts();
    memory_fail_cache(RECORD_CACHE_NAME);
    record(cts, 4096, 4096);
    // Only the one write may fail; the injection is lifted before anything else allocates.
    memory_fail_clear();
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(cts->error, 1);
    EXPECT_EQ(log_count(3, "vsk: ERROR: record_change Error!"), 1);
    // The line names the disk's first minor, 16, not the partition's 17, followed by the start
    // sector and length that listed_cts filled in.
    EXPECT_EQ(log_count(6, "vsk: INFO: CTS has been disabled 8.16[2048+8192]"), 1);
}

TEST_F(change_records, record_change_without_a_cache_uses_the_general_allocator) {
    struct cts_session *cts = listed_cts();
    struct kmem_cache *cache = record_cache;
    record_cache = nullptr;
    long before = memory_live_kind("kmalloc");
    record(cts, 4096, 4096);
    EXPECT_EQ(memory_live_kind("kmalloc"), before + 1);
    EXPECT_EQ(memory_live_cache(RECORD_CACHE_NAME), 0);
    // The flush runs before the cache is put back, so the record is freed in the same state it was
    // allocated in. The count of kmalloc objects must then return to where it began.
    shutdown_flush_changed_recores();
    record_cache = cache;
    EXPECT_EQ(memory_live_kind("kmalloc"), before);
}

TEST_F(change_records, retrievals_take_oldest_first_in_either_form) {
    struct cts_session *cts = listed_cts();
    // The old form has 16-bit fields, so 0x54321 arrives there as 0x4321, while the v2 form
    // returns it whole.
    cts->dev = MKDEV(0xABCU, 0x54321U); // a minor wider than 16 bits
    for (u64 i = 0; i < 5; i++)
        record(cts, PART_START + i * 8, 4096);

    std::vector<cru_entry> old_form(3, cru_entry{});
    struct crr req = {};
    req.count = 3;
    req.entries = (u64)(uintptr_t)old_form.data();
    // A pattern in the reserved bytes shows that the request comes back with them unchanged.
    memset(req.reserved, 0x5a, sizeof(req.reserved));
    ASSERT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS, &req), 3);
    EXPECT_EQ(req.remaining, 2);
    EXPECT_EQ(req.tracking_ok, 1);
    EXPECT_EQ(req.count, 3);
    EXPECT_EQ(req.reserved[0], 0x5a);
    for (u64 i = 0; i < 3; i++) {
        EXPECT_EQ(old_form[i].major, (u16)0xABC);
        EXPECT_EQ(old_form[i].minor, (u16)0x4321);
        EXPECT_EQ(old_form[i].sector, i * 8);
        EXPECT_EQ(old_form[i].sectors, 8u);
    }

    // Filled with ones, so zeros in the last two entries prove that the call wrote them.
    std::vector<cru_entry_v2> new_form(4, cru_entry_v2{1, 1, 1, 1});
    req.count = 4;
    req.entries = (u64)(uintptr_t)new_form.data();
    handle_ioctlUnblockChangeRecords(0);
    ASSERT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS_V2, &req), 2);
    EXPECT_EQ(req.remaining, 0);
    EXPECT_EQ(new_form[0].major, 0xABCu);
    EXPECT_EQ(new_form[0].minor, 0x54321u);
    // The second of the two records left over is the fifth write, i = 4, at relative sector 4 * 8
    // = 32. The first retrieval took sectors 0, 8 and 16.
    EXPECT_EQ(new_form[1].sector, 32u);
    // Entries beyond those returned arrive as zeros.
    EXPECT_EQ(new_form[2].major, 0u);
    EXPECT_EQ(new_form[3].sectors, 0u);
}

TEST_F(change_records, count_zero_returns_at_once_with_the_length) {
    struct cts_session *cts = listed_cts();
    record(cts, 4096, 4096);
    record(cts, 4096, 4096);
    struct crr req = {};
    // No entry buffer is given and no record is taken: both writes are still counted in remaining.
    req.count = 0;
    EXPECT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS, &req), 0);
    EXPECT_EQ(req.remaining, 2);
    EXPECT_EQ(req.tracking_ok, 1);
}

TEST_F(change_records, tracking_ok_falls_with_any_session_in_error) {
    struct cts_session *a = listed_cts(), *b = listed_cts(DISK_FIRST_MINOR + 2);
    // A started session in error clears tracking_ok whether or not the returned record is its own.
    // The last row shows that a session which was never started has no say.
    struct {
        bool queued_from_failed; // the returned record's session failed after recording
        bool other_failed;       // another listed session is in error
        bool unstarted_failed;   // a session in error that never started
        int tracking_ok;
    } cases[] = {
        {false, false, false, 1},
        {true, false, false, 0},
        {false, true, false, 0},
        {false, false, true, 1},
    };
    struct cts_session *unstarted = alloc_cts_session();
    for (const auto &c : cases) {
        record(a, 4096, 4096);
        // The error is set after the write, because a session already in error would record
        // nothing and the retrieval would have no record to return.
        a->error = c.queued_from_failed;
        b->error = c.other_failed;
        unstarted->error = c.unstarted_failed;
        cru_entry_v2 e;
        struct crr req = {};
        req.count = 1;
        req.entries = (u64)(uintptr_t)&e;
        ASSERT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS_V2, &req), 1);
        EXPECT_EQ(req.tracking_ok, c.tracking_ok);
        // Cleared for the next round, whose write through a must be recorded again.
        a->error = b->error = 0;
    }
    // This session was never put on the list, so the unload does not free it and the test has to.
    kfree(unstarted);
}

TEST_F(change_records, unfit_counts_fail_with_the_allocation_line) {
    // Minus one, the smallest and the largest 32-bit value: each must end in the failed
    // allocation, not in a wait or a huge copy. printk_seq marks the log so that only the lines of
    // this round are counted.
    for (s32 count : {-1, (s32)0x80000000, 0x7fffffff}) {
        uint64_t since = printk_seq();
        struct crr req = {};
        req.count = count;
        EXPECT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS_V2, &req), -1) << count;
        EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: Could not allocate cru."), 1) << count;
    }
    user_pages mem;
    EXPECT_EQ(sys_ioctl(ctl_, IOCTL_GET_CHANGED_RECORDS, (unsigned long)mem.none()), -1);
    expect_log(3, "vsk: ERROR: Could not copy request from user space.");
}

// A copy-out that fails loses the records it took: every session must then
// say that its changes are incomplete.
TEST_F(change_records, failed_copy_out_puts_every_session_in_error) {
    user_pages mem;
    // The two rounds fail different copies. With a read-only crr the entries can be written but
    // the request cannot be copied back; otherwise the entries themselves point at an inaccessible
    // page.
    struct {
        bool crr_read_only;
        const char *text;
    } cases[] = {
        {true, "vsk: ERROR: Failed to copy crr to user space, change tracking is now being "
               "disabled."},
        {false, "vsk: ERROR: failed to copy cru to user space, change tracking is now being "
                "disabled."},
    };
    for (const auto &c : cases) {
        struct cts_session *cts = listed_cts();
        record(cts, 4096, 4096);
        struct crr req = {};
        req.count = 1;
        req.entries = (u64)(uintptr_t)mem.none();
        struct crr *arg = &req;
        if (c.crr_read_only) {
            req.entries = (u64)(uintptr_t)mem.rw();
            // The page is writable just long enough to place the request. Afterwards the ioctl can
            // still read it, so the failure comes on the way out, once the record has been taken.
            mprotect(mem.ro(), 4096, PROT_READ | PROT_WRITE);
            memcpy(mem.ro(), &req, sizeof(req));
            mprotect(mem.ro(), 4096, PROT_READ);
            arg = (struct crr *)mem.ro();
        }
        uint64_t since = printk_seq();
        EXPECT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS_V2, arg), -1);
        EXPECT_EQ(lines_since(since, 3, c.text), 1) << printk_dump();
        EXPECT_EQ(cts->error, 1);
        // The record taken is not put back in the queue, which is why the session has to carry the
        // error.
        EXPECT_EQ(atomic_read(&record_list_lenght), 0);
        EXPECT_EQ(any_cts_has_error(), 1);
    }
}

// A retrieval for 10 records with 3 queued sleeps until one of these ends it,
// then returns what is there.
TEST_F(change_records, a_waiting_retrieval_ends_by_records_unblock_flush_or_signal) {
    enum ending { RECORDS, UNBLOCK, FLUSH, SIGNAL };
    // Seven more records complete the ten. An unblock or a signal returns the three that are
    // queued, and a flush discards them first, so nothing is left to return.
    struct {
        ending how;
        long returned;
        s32 remaining;
    } cases[] = {
        {RECORDS, 10, 0},
        {UNBLOCK, 3, 0},
        {FLUSH, 0, 0},
        {SIGNAL, 3, 0},
    };
    for (const auto &c : cases) {
        struct cts_session *cts = listed_cts();
        for (int i = 0; i < 3; i++)
            record(cts, PART_START + (u64)i * 8, 4096);
        std::vector<cru_entry_v2> entries;
        struct crr req;
        std::atomic<long> result{-100};
        struct task_struct *t = start_waiter(10, &entries, &req, &result);
        wait_until_waiting();
        EXPECT_EQ(result.load(), -100);

        switch (c.how) {
        case RECORDS:
            for (int i = 3; i < 10; i++)
                record(cts, PART_START + (u64)i * 8, 4096);
            break;
        case UNBLOCK:
            EXPECT_EQ(sys_ioctl(ctl_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
            break;
        case FLUSH:
            safe_flush_changed_records();
            break;
        case SIGNAL:
            send_sig(SIGUSR1, t, 0);
            break;
        }
        platform_join_task(t);
        EXPECT_EQ(result.load(), c.returned) << c.how;
        EXPECT_EQ(req.remaining, c.remaining) << c.how;
        if (c.returned > 0) {
            // Sectors step by 8 from 0, so the last entry is 72 for ten records and 16 for three.
            // This also shows that the order was kept.
            EXPECT_EQ(entries[(size_t)c.returned - 1].sector, (u64)(c.returned - 1) * 8);
        }
        // A retrieval that was released by the unblock must also have used up the flag, or the
        // next one would not wait.
        EXPECT_EQ(atomic_read(&record_list_unblock), 0) << c.how;
        shutdown_flush_changed_recores();
        atomic_set(&record_list_unblock, 0);
    }
}

TEST_F(change_records, an_unblock_without_waiters_releases_only_the_next_retrieval) {
    struct cts_session *cts = listed_cts();
    record(cts, 4096, 4096);
    EXPECT_EQ(sys_ioctl(ctl_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
    // With nobody waiting the unblock stays set, so the next retrieval returns the one record
    // there is although it asks for five.
    EXPECT_EQ(atomic_read(&record_list_unblock), 1);

    std::vector<cru_entry_v2> entries;
    struct crr req;
    std::atomic<long> result{-100};
    platform_join_task(start_waiter(5, &entries, &req, &result));
    EXPECT_EQ(result.load(), 1);

    // The flag has been used up and the queue is empty, so this second retrieval has to sleep
    // until the next unblock.
    struct task_struct *t = start_waiter(5, &entries, &req, &result);
    wait_until_waiting();
    EXPECT_EQ(result.load(), 1); // still the first one's
    result = -100;
    handle_ioctlUnblockChangeRecords(0);
    platform_join_task(t);
    EXPECT_EQ(result.load(), 0);
}

// The queue's bound: the module parameter, or sized to the memory when it
// is 0 (the model's machine has 1 GiB: a 64th of it in 64-byte records).
TEST_F(change_records, the_bound_is_the_parameter_or_sized_to_memory) {
    unsigned int saved = max_change_records;
    // For parameter 0, 1 GiB / 64 is 16 MiB, and 16 MiB / 64 bytes is 262144 records. A parameter
    // beyond the signed range is cut to 0x7fffffff.
    for (auto [param, bound] : {std::pair{0u, 262144}, {10u, 10}, {0xffffffffu, 0x7fffffff}}) {
        max_change_records = param;
        EXPECT_EQ(change_record_bound(), bound) << param;
    }
    // The parameter is a global that later tests read too, so it is put back.
    max_change_records = saved;
}

// A write that finds the queue at its bound discards every queued record,
// fails the sessions whose records were discarded (and its own), with one
// line; memory stays at the bound however long nobody fetches.
TEST_F(change_records, at_the_bound_the_queue_is_emptied_and_its_sessions_fail) {
    unsigned int saved = max_change_records;
    max_change_records = 3;
    struct cts_session *a = listed_cts(), *b = listed_cts(DISK_FIRST_MINOR + 2),
                       *idle = listed_cts(DISK_FIRST_MINOR + 3),
                       *late = listed_cts(DISK_FIRST_MINOR + 4);
    record(a, 4096, 4096);
    record(b, 4096, 4096);
    record(a, 8192, 4096);
    EXPECT_EQ(atomic_read(&record_list_lenght), 3);
    EXPECT_EQ(a->error + b->error, 0);
    // late has nothing in the queue, yet it fails because this write is lost. The log line counts
    // it as well: three queued plus this one make 4 discarded.
    record(late, 4096, 4096); // the fourth: over the bound
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(memory_live_cache(RECORD_CACHE_NAME), 0);
    EXPECT_EQ(a->error, 1);
    EXPECT_EQ(b->error, 1);
    EXPECT_EQ(late->error, 1);
    EXPECT_EQ(idle->error, 0); // none of its writes were lost
    EXPECT_EQ(log_count(3, "vsk: ERROR: change record queue reached its bound of 3 records: "
                           "change tracking failed, 4 records discarded"),
              1);

    // The next retrieval says the tracking missed changes.
    cru_entry_v2 e;
    struct crr req = {};
    req.count = 1;
    req.entries = (u64)(uintptr_t)&e;
    // The queue is empty and one record is asked for, so without the unblock the retrieval would
    // sleep.
    handle_ioctlUnblockChangeRecords(0);
    EXPECT_EQ(retrieve(IOCTL_GET_CHANGED_RECORDS_V2, &req), 0);
    EXPECT_EQ(req.tracking_ok, 0);

    // Writes of the sessions still tracked fill the queue to the bound again, no further.
    for (int i = 0; i < 1000; i++)
        record(idle, 4096, 4096);
    EXPECT_LE(memory_live_cache(RECORD_CACHE_NAME), 3);
    EXPECT_EQ(idle->error, 1);
    max_change_records = saved;
}

namespace {

std::atomic<int> queue_wakeups{0};

// Counts the wakeups of the queue it is added to. It wakes no task and does not unlink its entry,
// so one entry counts them all.
int count_wakeup(struct wait_queue_entry *, unsigned, int, void *) {
    queue_wakeups++;
    return 0;
}

} // namespace

// Records that cannot meet the batch a retrieval waits for leave its queue
// alone; the record that meets it, and an unblock, wake it. Two retrievals
// waiting for different batches are each woken for their own.
TEST_F(change_records, records_wake_a_waiting_retrieval_only_when_its_batch_is_there) {
    struct cts_session *cts = listed_cts();
    struct wait_queue_entry counter = {};
    counter.func = count_wakeup;
    INIT_LIST_HEAD(&counter.entry);
    queue_wakeups = 0;

    std::vector<cru_entry_v2> big_entries, small_entries;
    struct crr big_req, small_req;
    std::atomic<long> big{-100}, small{-100};
    struct task_struct *big_waiter = start_waiter(10, &big_entries, &big_req, &big);
    // Polls the wished batch size rather than the queue: it shows that the retrieval has announced
    // its 10 before the first record arrives. Later the counter's own entry would also make the
    // queue look occupied.
    wait_for([&] { return atomic_read(&record_wait_want) == 10; }, "the batch was wished");
    add_wait_queue(&record_list_wait_queue, &counter);
    for (int i = 0; i < 9; i++)
        record(cts, PART_START + (u64)i * 8, 4096);
    EXPECT_EQ(queue_wakeups.load(), 0);
    EXPECT_EQ(big.load(), -100);
    // The tenth record completes the batch and is the only one to wake the queue.
    record(cts, PART_START + 9 * 8, 4096);
    platform_join_task(big_waiter);
    EXPECT_EQ(big.load(), 10);
    EXPECT_EQ(queue_wakeups.load(), 1);

    // The smaller batch is met first; the bigger one waits on.
    queue_wakeups = 0;
    big_waiter = start_waiter(6, &big_entries, &big_req, &big);
    wait_for([&] { return atomic_read(&record_wait_want) == 6; }, "the bigger batch was wished");
    struct task_struct *small_waiter = start_waiter(2, &small_entries, &small_req, &small);
    // With two retrievals waiting, the wish is the smaller batch, 2 instead of 6, so records are
    // measured against whichever can be met first.
    wait_for([&] { return atomic_read(&record_wait_want) == 2; }, "the smaller batch was wished");
    record(cts, PART_START, 4096);
    EXPECT_EQ(queue_wakeups.load(), 0);
    record(cts, PART_START, 4096);
    platform_join_task(small_waiter);
    EXPECT_EQ(small.load(), 2);
    // The bigger retrieval was woken too, found too little and has to announce its 6 again.
    // Records written before that could still be measured against the old wish of 2.
    wait_for([&] { return atomic_read(&record_wait_want) == 6; }, "the bigger batch wished again");
    // Taken as a baseline, since the checks below only ask whether the count moves from here.
    int woken = queue_wakeups.load();
    // The small retrieval took its two records, so these five are all there is, one short of the
    // batch. The unblock then returns exactly five.
    for (int i = 0; i < 5; i++)
        record(cts, PART_START, 4096);
    EXPECT_EQ(queue_wakeups.load(), woken);
    handle_ioctlUnblockChangeRecords(0);
    platform_join_task(big_waiter);
    EXPECT_EQ(big.load(), 5);
    EXPECT_GT(queue_wakeups.load(), woken);

    // The entry lives on this stack frame and must leave the global queue before the test returns.
    remove_wait_queue(&record_list_wait_queue, &counter);
    shutdown_flush_changed_recores();
    atomic_set(&record_list_unblock, 0);
}
