// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/context.h"
#include "platform/kallsyms.h"
#include "platform/mm.h"
#include "platform/sched.h"
#include "platform/sprintf.h"
#include "platform/uio.h"
#include "platform/model/kallsyms.h"
#include "platform/model/memdisk.h"
#include "platform/model/tasks.h"
#include "blk_test_util.h"

class blk_submit : public PlatformTest {};
class blk_del_gendisk : public PlatformTest {};

namespace {

// Keeps its value from one use to the next, so a test sets it to 0 before the submission it wants
// to count.
std::atomic<int> mq_calls{0};
// Ends the bio at once, so a submitter finds both the count and the completion done when its call
// returns.
void count_mq(struct request_queue *, struct bio *bio) {
    mq_calls++;
    bio_endio(bio);
}

// A 1 MiB disk with the other options given.
struct memdisk *small_memdisk(memdisk_options o) {
    // 1 << 20 bytes are 2048 sectors, which leaves room for the largest transfer made on it, 64
    // sectors from sector 8. The options come by value, so the caller's copy keeps its own size.
    o.size_bytes = 1 << 20;
    return memdisk_create(o);
}

} // namespace

// The partition start is added once, bi_bdev stays the partition, and a
// resubmission of the remapped bio does not add it again.
TEST_F(blk_submit, submit_bio_noacct_partition_remapped_once) {
    // Partition 1 starts at sector 100 and is 1000 long, so sector 5 of the partition is sector
    // 105 of the disk.
    blk_test_disk t(10000, {{100, 1000}});
    ASSERT_EQ(t.add(), 0);
    struct block_device *part = t.part(1);
    int passes = 0;
    t.route = [&](struct bio *bio) {
        // Passes 1 and 2 resubmit and pass 3 completes, so one bio leaves three entries in seen.
        // Adding the start again would show as 205 in the second entry.
        if (++passes < 3)
            submit_bio_noacct(bio);
        else
            bio_endio(bio);
    };
    struct bio *bio = blk_test_bio(part, REQ_OP_WRITE, 5, 8);
    submit_bio_noacct(bio);
    ASSERT_EQ(t.seen.size(), 3u);
    for (auto &v : t.seen) {
        EXPECT_EQ(v.sector, 105u);
        EXPECT_EQ(v.bdev, part);
        EXPECT_TRUE(v.remapped);
    }
    // The bio has no bi_end_io, so completing it does not release it and the test still holds its
    // reference.
    bio_put(bio);

    // The whole disk is not remapped and not marked.
    t.seen.clear();
    // Without a route the disk's submit function completes the bio itself, so a single entry is
    // expected.
    t.route = nullptr;
    bio = blk_test_bio(t.part(0), REQ_OP_READ, 5, 8);
    submit_bio_noacct(bio);
    ASSERT_EQ(t.seen.size(), 1u);
    EXPECT_EQ(t.seen[0].sector, 5u);
    EXPECT_FALSE(t.seen[0].remapped);
    bio_put(bio);
}

// Dispatch follows the bd_has_submit_bio of the request's own device, which a
// partition copies from the disk when it is created and keeps afterwards.
TEST_F(blk_submit, submit_bio_noacct_dispatch_by_device_mark) {
    // With bio_based false the table starts without a submit routine, which is why neither device
    // carries the mark after the add.
    blk_test_disk t(10000, {{100, 1000}}, /*bio_based=*/false);
    blk_mq_model_set_handler(t.disk->queue, count_mq);
    ASSERT_EQ(t.add(), 0);
    struct block_device *part0 = t.part(0), *part1 = t.part(1);
    EXPECT_FALSE(part0->bd_has_submit_bio);
    EXPECT_FALSE(part1->bd_has_submit_bio);

    // Install a submit routine the way the driver does: table and whole-disk mark.
    struct block_device_operations bio_fops = t.fops;
    // The stock submit function logs to seen and, as no route is set, completes the bio. A bio
    // that took this path is thus told from one that reached count_mq.
    bio_fops.submit_bio = blk_test_disk::submit;
    t.disk->fops = &bio_fops;
    part0->bd_has_submit_bio = true;

    // The order matters: the last case sets the partition's mark and nothing clears it again, so
    // the case that needs it unset has to run before.
    struct {
        struct block_device *bdev;
        bool set_part_mark;
        int want_routine, want_mq;
    } cases[] = {
        {part0, false, 1, 0},
        {part1, false, 0, 1}, // the partition's copy was not refreshed
        {part1, true, 1, 0},
    };
    for (auto &c : cases) {
        if (c.set_part_mark)
            part1->bd_has_submit_bio = true;
        t.seen.clear();
        mq_calls = 0;
        struct bio *bio = blk_test_bio(c.bdev, REQ_OP_READ, 0, 8);
        submit_bio_noacct(bio);
        EXPECT_EQ((int)t.seen.size(), c.want_routine);
        EXPECT_EQ(mq_calls.load(), c.want_mq);
        bio_put(bio);
    }
    // bio_fops is declared after t and so is destroyed first. The disk has to point back at its
    // own table before t's destructor deletes it.
    t.disk->fops = &t.fops;
}

// The partition is added to a disk that is already live and must still take the whole disk's mark.
// Its device number is the major, 240, with first_minor 0 plus partition number 2.
TEST_F(blk_submit, submit_bio_noacct_partition_created_after_add_copies_mark) {
    blk_test_disk t(10000);
    ASSERT_EQ(t.add(), 0);
    struct block_device *part = blk_model_add_partition(t.disk, 2, 10, 20);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(part->bd_has_submit_bio);
    EXPECT_EQ(part->bd_dev, MKDEV(240u, 2u));
}

// Bios submitted by a running routine wait on current->bio_list[0] and are
// dispatched after it returns, depth first: a routine's own submissions come
// before the ones that were already pending (bio_list[1]).
TEST_F(blk_submit, submit_bio_noacct_nested_dispatched_after_return_in_order) {
    blk_test_disk t(10000);
    ASSERT_EQ(t.add(), 0);
    std::vector<std::string> order;
    std::vector<std::string> problems;
    int depth = 0;
    // The bio carries its name in bi_private as a bare pointer, so the text must outlive the bio;
    // the callers pass string literals.
    auto make = [&](const char *name) {
        struct bio *bio = blk_test_bio(t.part(0), REQ_OP_WRITE, 0, 1);
        bio->bi_private = (void *)name;
        return bio;
    };
    t.route = [&](struct bio *bio) {
        std::string name = (const char *)bio->bi_private;
        // depth goes back to 0 just before a routine ends its bio. A nonzero value on entry means
        // that another routine is still on the stack.
        if (depth++)
            problems.push_back("routine entered recursively for " + name);
        order.push_back(name);
        if (!current->bio_list)
            problems.push_back("no bio_list in the routine");
        if (name == "X") {
            // These three calls only queue their bios, as a submit loop is already running on this
            // task. None of A, B and C may enter the routine before X returns.
            for (const char *child : {"A", "B", "C"})
                submit_bio_noacct(make(child));
            if (bio_list_size(&current->bio_list[0]) != 3)
                problems.push_back("bio_list[0] does not hold A, B, C");
            if (!bio_list_empty(&current->bio_list[1]))
                problems.push_back("nothing was pending before X");
        }
        // By now B and C have moved to bio_list[1] and bio_list[0] is empty again for A's own
        // submissions. A1 goes there and so runs before B, which gives X, A, A1, B, C.
        if (name == "A") {
            submit_bio_noacct(make("A1"));
            if (bio_list_size(&current->bio_list[1]) != 2)
                problems.push_back("B and C are not pending in bio_list[1] under A");
        }
        depth--;
        // The name is not a completion argument, so it is cleared before the bio ends. The routine
        // then drops the last use of the bio, since make's caller kept no pointer to it.
        bio->bi_private = nullptr;
        bio_endio(bio);
        bio_put(bio);
    };
    // A null bio_list means that no submit loop runs on this task. It must be null again
    // afterwards, or the next outer submission would be queued with nobody left to dispatch it.
    EXPECT_EQ(current->bio_list, nullptr);
    submit_bio_noacct(make("X"));
    EXPECT_EQ(current->bio_list, nullptr);
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(order, (std::vector<std::string>{"X", "A", "A1", "B", "C"}));
}

// A routine that resubmits its own bio runs again from the submit loop, not
// from inside itself: the stack does not grow.
TEST_F(blk_submit, submit_bio_noacct_resubmitting_10000_times_keeps_stack_flat) {
    blk_test_disk t(10000);
    ASSERT_EQ(t.add(), 0);
    constexpr int passes = 10000;
    int count = 0;
    // The address of a local in the routine stands for the stack depth. The starting values are
    // the opposite extremes, so the first pass sets both bounds.
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
    t.route = [&](struct bio *bio) {
        char marker;
        uintptr_t here = (uintptr_t)&marker;
        lowest = here < lowest ? here : lowest;
        highest = here > highest ? here : highest;
        if (++count < passes)
            submit_bio_noacct(bio);
        else
            bio_endio(bio);
    };
    // Makes room for all the log entries up front, so that the vector does not reallocate between
    // passes.
    t.seen.reserve(passes);
    struct bio *bio = blk_test_bio(t.part(0), REQ_OP_WRITE, 0, 8);
    submit_bio_noacct(bio);
    EXPECT_EQ(count, passes);
    // A pass nested in the one before would have its marker at another address, so even a single
    // nested call would make the difference nonzero.
    EXPECT_EQ(highest - lowest, 0u) << "every pass runs at the same stack depth";
    bio_put(bio);
}

TEST_F(blk_submit, submit_bio_wait_out_of_range_returns_eio) {
    memdisk_options o;
    o.size_bytes = 1 << 20; // 2048 sectors
    // Partition 1 covers disk sectors 1024 to 1535, leaving 512 sectors of the disk behind it.
    o.partitions = {{1024, 512}};
    struct memdisk *md = memdisk_create(o);
    ASSERT_NE(md, nullptr);
    char buf[4096] = {};
    // A 4096-byte write is 8 sectors: 2040 + 8 = 2048 ends exactly at the disk's end, and starting
    // at 2041 runs one sector over. On the partition 504 + 8 = 512 just fits. 505 + 8 = 513 does
    // not, though disk sector 1537 would exist, so the check has to use the partition's size
    // before the remap.
    struct {
        int partno;
        sector_t sector;
        size_t len;
        int want;
    } cases[] = {
        {0, 2040, 4096, 0},         {0, 2041, 4096, -EIO}, {0, 4096, 512, -EIO},
        {1, 504, 4096, 0},          {1, 505, 4096, -EIO}, // inside the disk, past the partition
        {1, 1ULL << 40, 512, -EIO},
    };
    for (auto &c : cases)
        EXPECT_EQ(blk_test_rw(memdisk_bdev(md, c.partno), REQ_OP_WRITE, c.sector, buf, c.len),
                  c.want)
            << "part " << c.partno << " sector " << c.sector;
    memdisk_destroy(md);
}

TEST_F(blk_submit, submit_bio_sets_task_ioprio) {
    blk_test_disk t(100);
    ASSERT_EQ(t.add(), 0);
    unsigned short seen = 0;
    // Runs before submit_bio returns, so a plain variable is enough to carry the priority out.
    t.route = [&](struct bio *bio) {
        seen = bio->bi_ioprio;
        bio_endio(bio);
    };
    // The task outlives this test, so its priority is put back at the end for the tests that
    // follow.
    int saved = current->ioprio;
    current->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
    EXPECT_EQ(__get_task_ioprio(current), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
    struct bio *bio = blk_test_bio(t.part(0), REQ_OP_READ, 0, 1);
    submit_bio(bio);
    EXPECT_EQ(seen, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
    bio_put(bio);
    // A task with no priority of its own set must report the default value rather than the raw 0.
    current->ioprio = 0;
    EXPECT_EQ(__get_task_ioprio(current), IOPRIO_DEFAULT);
    current->ioprio = saved;
}

TEST_F(blk_submit, blk_mq_submit_bio_named_in_symbol_table) {
    struct {
        const char *name;
        unsigned long addr;
    } cases[] = {{"blk_mq_submit_bio", (unsigned long)(void *)&blk_mq_submit_bio},
                 {"__get_task_ioprio", (unsigned long)(void *)&__get_task_ioprio}};
    // Checks both directions: name to address, then address to name through %ps. The text must
    // match exactly, so the address has to resolve to the start of the symbol's own entry.
    for (auto &c : cases) {
        EXPECT_EQ(kallsyms_lookup_name(c.name), c.addr);
        char buf[128];
        kernel_snprintf(buf, sizeof(buf), "%ps", (void *)c.addr);
        EXPECT_STREQ(buf, c.name);
    }
}

// Completion runs bi_end_io where the device completes: memdisk ends bios in
// interrupt context on its own threads.
TEST_F(blk_submit, bio_endio_memdisk_runs_end_io_in_interrupt) {
    for (bool bio_based : {false, true}) {
        memdisk_options o;
        o.size_bytes = 1 << 20;
        o.bio_based = bio_based;
        struct memdisk *md = memdisk_create(o);
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(memdisk_bdev(md, 0)->bd_has_submit_bio, bio_based);
        // The completion fills this in from another thread. done is stored last, so a reader that
        // sees it true also sees the two plain fields written before it.
        struct result {
            std::atomic<bool> done{false};
            bool in_irq = false;
            std::thread::id thread;
        } r;
        struct bio *bio = blk_test_bio(memdisk_bdev(md, 0), REQ_OP_WRITE, 0, 0);
        // With no sectors and no pages the bio only asks for a cache flush, yet its completion
        // must run like that of a data write.
        bio->bi_opf |= REQ_PREFLUSH; // an empty flush
        bio->bi_private = &r;
        bio->bi_end_io = [](struct bio *b) {
            auto *res = (result *)b->bi_private;
            res->in_irq = in_interrupt();
            res->thread = std::this_thread::get_id();
            res->done.store(true);
        };
        submit_bio(bio);
        // r is on this stack frame and the completion writes to it, so the test waits for the disk
        // to finish before reading r and leaving the scope.
        memdisk_drain(md);
        ASSERT_TRUE(r.done.load());
        EXPECT_TRUE(r.in_irq);
        EXPECT_NE(r.thread, std::this_thread::get_id());
        bio_put(bio);
        memdisk_destroy(md);
    }
}

// del_gendisk waits for a submit call in progress, then new ones fail.
TEST_F(blk_del_gendisk, del_gendisk_waits_for_running_submit_and_refuses_new) {
    auto *t = new blk_test_disk(100);
    ASSERT_EQ(t->add(), 0);
    // Taken while the disk is live, so that the lookups after the deletion can use the same
    // number.
    dev_t dev = disk_devt(t->disk);
    std::atomic<bool> inside{false}, release{false}, deleted{false};
    t->route = [&](struct bio *bio) {
        inside = true;
        // Holds the submit call open until release is set, so the deletion surely starts while a
        // submission is under way.
        while (!release)
            yield();
        bio_endio(bio);
    };
    struct bio *first = blk_test_bio(t->part(0), REQ_OP_WRITE, 0, 1);
    std::thread submitter([&] { submit_bio_noacct(first); });
    // The deleter may start only once the routine has been entered; otherwise the deletion could
    // win and the first bio would never reach the routine.
    while (!inside)
        yield();
    std::thread deleter([&] {
        del_gendisk(t->disk);
        deleted = true;
    });
    // Gives the deleter time to return too early. A correct del_gendisk cannot fail this check
    // however the threads are scheduled, because release is still false.
    for (int i = 0; i < 1000; i++)
        yield();
    EXPECT_FALSE(deleted.load()) << "del_gendisk returned while a submit call ran";
    release = true;
    submitter.join();
    deleter.join();
    EXPECT_TRUE(deleted.load());

    // The log is compared before and after the late write, since -EIO alone would not show that
    // the routine was left uncalled.
    size_t calls = t->seen.size();
    struct bio *late = blk_test_bio(t->part(0), REQ_OP_WRITE, 0, 1);
    EXPECT_EQ(submit_bio_wait(late), -EIO);
    EXPECT_EQ(t->seen.size(), calls) << "the routine of a deleted disk was called";
    // The number no longer leads to a device: the open returns an error pointer, whose code is
    // -ENXIO rather than the -EIO a submission gets.
    EXPECT_TRUE(IS_ERR(blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr)));
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
    bio_put(first);
    bio_put(late);
    delete t;
}

// Submitters race with the deletion: every bio completes, OK before and EIO
// after, and nothing runs on a deleted disk.
TEST_F(blk_del_gendisk, del_gendisk_racing_with_submitters) {
    memdisk_options o;
    // 8 MiB are 16384 sectors, while the highest write ends at 999 * 8 + 8 = 8000. No write is out
    // of range, so -EIO can only come from the deletion.
    o.size_bytes = 8 << 20;
    struct memdisk *md = memdisk_create(o);
    ASSERT_NE(md, nullptr);
    constexpr int tasks = 4;
    std::atomic<int> started{0}, failures{0}, bad{0};
    std::vector<struct task_struct *> ts;
    for (int i = 0; i < tasks; i++) {
        // i is captured by value because the loop changes it while the tasks run; the other
        // variables are shared by reference and outlive the joins.
        ts.push_back(platform_start_process("submitter", nullptr, [&, i] {
            struct block_device *bdev =
                blkdev_get_by_dev(memdisk_devt(md, 0), BLK_OPEN_WRITE, nullptr, nullptr);
            if (IS_ERR(bdev)) {
                bad++;
                return;
            }
            char buf[4096];
            memset(buf, i, sizeof(buf));
            // Counted after the open has succeeded, so the deletion below cannot make an open
            // fail.
            started++;
            // A task leaves at its first -EIO, so it adds at most one to failures. The bound ends
            // the loop even if no write fails, and failures then stays below tasks.
            for (int n = 0; n < 100000; n++) {
                int ret = blk_test_rw(bdev, REQ_OP_WRITE, (sector_t)(n % 1000) * 8, buf, 4096);
                if (ret == -EIO) {
                    failures++;
                    break;
                }
                if (ret)
                    bad++;
            }
            blkdev_put(bdev, nullptr);
        }));
    }
    while (started < tasks)
        yield();
    del_gendisk(memdisk_disk(md));
    // The tasks use the counters and the disk, so they are joined before either is read or
    // destroyed.
    for (auto *t : ts)
        platform_join_task(t);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(failures.load(), tasks);
    // Each submission that entered the queue must also have left it, including those refused
    // during the deletion.
    EXPECT_EQ(blk_model_queue_usage(memdisk_disk(md)->queue), 0);
    memdisk_destroy(md);
}

// A routine's own submissions go next, those for another (lower) queue
// before those for its own, each group in submission order.
TEST_F(blk_submit, submit_bio_noacct_nested_lower_queue_first) {
    // The upper disk takes minors 0 to 15 of the shared major, so the lower one starts at 16 to
    // keep their device numbers apart.
    blk_test_disk upper(10000), lower(10000, {}, true, 16);
    ASSERT_EQ(upper.add(), 0);
    ASSERT_EQ(lower.add(), 0);
    std::vector<std::string> order;
    auto make = [](struct block_device *bdev, const char *name) {
        struct bio *bio = blk_test_bio(bdev, REQ_OP_WRITE, 0, 1);
        bio->bi_private = (void *)name;
        return bio;
    };
    // Both disks get the same routine, so one list records the order across the two queues.
    auto route = [&](struct bio *bio) {
        std::string name = (const char *)bio->bi_private;
        order.push_back(name);
        // The two queues alternate here on purpose: plain submission order would give same1,
        // lower1, same2, lower2, while the sorted order puts both lower bios first.
        if (name == "X") {
            submit_bio_noacct(make(upper.part(0), "same1"));
            submit_bio_noacct(make(lower.part(0), "lower1"));
            submit_bio_noacct(make(upper.part(0), "same2"));
            submit_bio_noacct(make(lower.part(0), "lower2"));
        }
        bio->bi_private = nullptr;
        bio_endio(bio);
        bio_put(bio);
    };
    upper.route = route;
    lower.route = route;
    submit_bio_noacct(make(upper.part(0), "X"));
    EXPECT_EQ(order, (std::vector<std::string>{"X", "lower1", "lower2", "same1", "same2"}));
}

// The multi-queue path cuts a bio to the queue's limits and sends the rest
// back through submit_bio_noacct; the disk gets each piece, the data all.
TEST_F(blk_submit, blk_mq_submit_bio_cuts_to_queue_limits) {
    // The write is 64 sectors in 8 one-page segments. A limit of 16 sectors gives 64 / 16 = 4
    // writes; a limit of 3 segments gives pieces of 3, 3 and 2 pages, so 3 writes.
    struct limits_case {
        const char *name;
        unsigned int max_hw_sectors;
        unsigned short max_segments;
        uint64_t writes; // of a 32 KiB write, 8 pages
    } cases[] = {
        {"fits", 2048, 128, 1},
        {"max_sectors", 16, 128, 4},
        {"max_segments", 2048, 3, 3},
    };
    for (const limits_case &c : cases) {
        memdisk_options o;
        o.max_hw_sectors = c.max_hw_sectors;
        o.max_segments = c.max_segments;
        struct memdisk *md = small_memdisk(o);
        ASSERT_NE(md, nullptr);
        std::string data(32768, '\0'), back(32768, '\0');
        // The value depends on both the page and the position within it, so a piece that is
        // swapped, shifted or missing shows up in the comparison.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)('a' + i / 4096 + i % 7);
        EXPECT_EQ(blk_test_rw(memdisk_bdev(md, 0), REQ_OP_WRITE, 8, data.data(), data.size()), 0)
            << c.name;
        EXPECT_EQ(memdisk_get_stats(md).writes, c.writes) << c.name;
        // Reads from byte 8 * 512 = 4096, where the write began, so each piece must have landed at
        // its own advanced sector.
        EXPECT_EQ(memdisk_read(md, 8 * SECTOR_SIZE, back.data(), back.size()), back.size());
        EXPECT_EQ(back, data) << c.name;
        memdisk_destroy(md);
    }
}

// What reaches a disk of a flush, FUA, discard and write-zeroes, by whether
// its queue has a write cache and discard: without one, submit_bio_noacct
// clears the flush bits, ends an empty flush at once and fails what is not
// supported; a REQ_OP_FLUSH bio is never supported (only requests carry it).
TEST_F(blk_submit, submit_bio_noacct_flush_and_discard_by_queue_features) {
    struct op_case {
        const char *name;
        blk_opf_t opf;
        unsigned int sectors;
        bool cache_and_discard;
        int ret;
        uint64_t reach; // requests the disk got
    } cases[] = {
        {"empty flush, cache", REQ_OP_WRITE | REQ_PREFLUSH, 0, true, 0, 1},
        {"empty flush, no cache", REQ_OP_WRITE | REQ_PREFLUSH, 0, false, 0, 0},
        {"fua write, no cache", REQ_OP_WRITE | REQ_FUA, 8, false, 0, 1},
        {"discard", REQ_OP_DISCARD, 8, true, 0, 1},
        {"discard, unsupported", REQ_OP_DISCARD, 8, false, -EOPNOTSUPP, 0},
        {"write zeroes, unsupported", REQ_OP_WRITE_ZEROES, 8, false, -EOPNOTSUPP, 0},
        {"REQ_OP_FLUSH bio", REQ_OP_FLUSH, 0, true, -EOPNOTSUPP, 0},
    };
    for (const op_case &c : cases) {
        memdisk_options o;
        // Both features are switched together, so one flag per case describes the queue.
        o.write_cache = o.discard = c.cache_and_discard;
        struct memdisk *md = small_memdisk(o);
        ASSERT_NE(md, nullptr);
        struct bio *bio = bio_alloc(memdisk_bdev(md, 0), 1, c.opf, GFP_NOIO);
        struct page *page = alloc_page(GFP_NOIO);
        bio->bi_iter.bi_sector = 8;
        // A write with sectors gets a real page, and bio_add_page sets its size. A discard or
        // write-zeroes names only a range, so its size is set by hand, and the empty flushes keep
        // size 0.
        if (bio_op(bio) == REQ_OP_WRITE && c.sectors)
            bio_add_page(bio, page, c.sectors * SECTOR_SIZE, 0);
        else
            bio->bi_iter.bi_size = c.sectors * SECTOR_SIZE; // a range without data
        EXPECT_EQ(submit_bio_wait(bio), c.ret) << c.name;
        // submit_bio_wait has returned, so the bio no longer needs the page; it is freed here in
        // the cases that never attached it too.
        __free_page(page);
        struct memdisk_stats st = memdisk_get_stats(md);
        // The three counters are summed so that a request counts whatever its kind; 0 shows that
        // the bio was ended before it reached the disk.
        EXPECT_EQ(st.reads + st.writes + st.others, c.reach) << c.name;
        if (!c.cache_and_discard) {
            // The bits are cleared in the submitted bio itself, so they can be checked there after
            // completion. This must be done before the reference is dropped.
            EXPECT_EQ(bio->bi_opf & (REQ_PREFLUSH | REQ_FUA), 0u) << c.name;
        }
        bio_put(bio);
        memdisk_destroy(md);
    }
}
