// SPDX-License-Identifier: GPL-2.0
// Saved submit_bio containers, their hash, installing and removing the
// interception, the routine requests are passed to, and the device sync.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "intercept_fixture.h"
#include "support/wait_for.h"

#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "driver/intercept/saved_sb_internal.h"
#include "platform/hash.h"
#include "platform/model/blkdev.h"
#include "platform/model/cpu.h"
#include "platform/model/memory.h"
#include "platform/model/tasks.h"
#include "platform/processor.h"
#include "platform/semaphore.h"

namespace {

class intercept_sb : public InterceptTest {
  protected:
    static bool hashed(struct saved_sb *c) { return !list_empty(&c->hash_node); }
    std::string line(const char *level, const std::string &text) {
        return std::string("vsk: ") + level + ": " + text;
    }
};

void other_submit(struct bio *bio) {
    bio_io_error(bio);
}

void other_submit2(struct bio *bio) {
    bio_io_error(bio);
}

} // namespace

// Before user space hands over the block layer's routine, a bio-based disk
// still maps (its own routine takes the requests) and a multi-queue disk is
// refused with its table and the hash untouched.
TEST_F(intercept_sb, mapping_without_the_block_layer_routine_needs_a_routine_of_the_disk) {
    struct {
        bool bio_based;
        int result;
    } cases[] = {{true, 0}, {false, 1}};
    const std::string refused = "vsk: ERROR: can not start mapping: no block-layer submit routine "
                                "(blk_mq_submit_bio) handed over for multi-queue device";
    default_request_fn = nullptr;
    for (auto &k : cases) {
        SCOPED_TRACE(k.bio_based ? "bio-based" : "multi-queue");
        struct memdisk *md = make_disk(k.bio_based, k.bio_based ? "sdb" : "sda");
        struct gendisk *disk = memdisk_disk(md);
        const struct block_device_operations *own = disk->fops;
        struct saved_sb *c = get_ssb(disk);
        uint64_t since = printk_seq();

        ASSERT_EQ(map(c, memdisk_bdev(md, 1)), k.result);
        EXPECT_EQ(lines_since(since, 3,
                              refused + " (" + std::to_string(disk->major) + "," +
                                  std::to_string(disk->first_minor) + ")"),
                  k.result);
        if (k.result) {
            EXPECT_EQ(disk->fops, own);
            EXPECT_EQ(find_ssb(disk), nullptr);
            EXPECT_FALSE(memdisk_bdev(md, 1)->bd_has_submit_bio);
            put_ssb(c);
            continue;
        }
        ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 8, block_data('b', 1)), 0);
        std::string on_disk(B, '\0');
        memdisk_read(md, (P1_START + 8) * SECTOR_SIZE, on_disk.data(), B);
        EXPECT_EQ(on_disk, block_data('b', 1));
        EXPECT_EQ(unmap(c), 0);
        EXPECT_EQ(disk->fops, own);
        put_ssb(c);
    }
}

TEST_F(intercept_sb, get_ssb_makes_an_unhashed_container_that_a_mapping_shares) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);

    struct saved_sb *c = get_ssb(disk);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(atomic_read(&c->refs), 1);
    EXPECT_EQ(atomic_read(&c->mapped), 0);
    EXPECT_EQ(c->major, (u32)disk->major);
    EXPECT_EQ(c->first_minor, (u32)disk->first_minor);
    EXPECT_FALSE(hashed(c));
    EXPECT_EQ(find_ssb(disk), nullptr);

    ASSERT_EQ(map(c, memdisk_bdev(md, 1)), 0);
    EXPECT_EQ(find_ssb(disk), c);
    EXPECT_EQ(get_ssb(disk), c);
    EXPECT_EQ(atomic_read(&c->refs), 2);

    // The table rests in the multi-queue disk: its container stays hashed.
    EXPECT_EQ(unmap(c), 0);
    EXPECT_EQ(find_ssb(disk), c);
    put_ssb(c);
    put_ssb(c);
    EXPECT_EQ(find_ssb(disk), c);
    EXPECT_EQ(get_ssb(disk), c);
    put_ssb(c);
}

TEST_F(intercept_sb, get_ssb_allocation_failures_free_what_they_took) {
    struct memdisk *md = make_disk();
    struct {
        long nth;
        std::string text;
    } cases[] = {
        {1, "failed to allocate saved_sb, size: " + std::to_string(sizeof(struct saved_sb)) + "."},
        {2, "failed to allocate fops for saved_sb, size: 144."},
    };
    for (const auto &c : cases) {
        memory_state before = memory_snapshot();
        uint64_t since = printk_seq();
        memory_fail_nth(c.nth);
        EXPECT_EQ(get_ssb(memdisk_disk(md)), nullptr);
        memory_fail_clear();
        EXPECT_EQ(lines_since(since, 3, line("ERROR", c.text)), 1) << printk_dump();
        EXPECT_EQ(memory_leaks_since(before), "");
    }
}

TEST_F(intercept_sb, put_ssb_of_a_mapped_container_keeps_it) {
    struct memdisk *md = make_disk();
    struct saved_sb *c = get_ssb(memdisk_disk(md));
    inc_mapped(c);
    inc_mapped(nullptr);

    put_ssb(c);
    expect_log(3, "vsk: ERROR: Freeing of saved submit_bio while mapped present is not allowed!");
    EXPECT_EQ(atomic_read(&c->mapped), 1); // still readable: not freed

    atomic_set(&c->mapped, 0);
    atomic_set(&c->refs, 1);
    put_ssb(c);
}

TEST_F(intercept_sb, set_sb_refuses_missing_arguments) {
    struct memdisk *md = make_disk();
    struct saved_sb *c = get_ssb(memdisk_disk(md));
    const struct block_device_operations *table = memdisk_disk(md)->fops;
    struct {
        struct saved_sb *c;
        struct block_device *bdev;
        void (*routine)(struct bio *);
        const char *text;
    } cases[] = {
        {nullptr, memdisk_bdev(md, 1), cow_request,
         "can not start mapping: no container allocated for saving submit_bio!"},
        {c, memdisk_bdev(md, 1), nullptr,
         "can not start mapping: no submit_bio provided for handling cow data"},
        {c, nullptr, cow_request, "can not start mapping: no block device"},
    };
    for (const auto &k : cases) {
        uint64_t since = printk_seq();
        down(&workLock);
        EXPECT_EQ(set_sb(k.c, k.bdev, k.routine), 1);
        up(&workLock);
        EXPECT_EQ(lines_since(since, 3, line("ERROR", k.text)), 1) << k.text;
    }
    EXPECT_EQ(memdisk_disk(md)->fops, table);
    EXPECT_EQ(atomic_read(&c->mapped), 0);
    EXPECT_FALSE(hashed(c));
    put_ssb(c);
}

// The table goes to the whole disk; each partition learns of it when it is
// mapped, and all of them when the last mapping goes.
TEST_F(intercept_sb, two_partitions_share_the_table_until_the_last_unmapping) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);
    const struct block_device_operations *own = disk->fops;
    struct block_device *whole = memdisk_bdev(md, 0), *p1 = memdisk_bdev(md, 1),
                        *p2 = memdisk_bdev(md, 2);
    struct saved_sb *c = get_ssb(disk);
    cpu_cr0_reset();

    uint64_t since = printk_seq();
    ASSERT_EQ(map(c, p1), 0);
    EXPECT_EQ(lines_since(since, 6, line("INFO", "using parent block device for mapping")), 1);
    EXPECT_EQ(lines_since(since, 6, line("INFO", "no earlier mapping found. starting mapping")), 1);
    EXPECT_EQ(disk->fops, c->fops);
    EXPECT_EQ(c->orig_fops, own);
    EXPECT_EQ(c->fops->submit_bio, cow_request);
    EXPECT_EQ(c->fops->open, own->open);
    // Every device of the disk takes the table, as one created now would.
    EXPECT_TRUE(whole->bd_has_submit_bio);
    EXPECT_TRUE(p1->bd_has_submit_bio);
    EXPECT_TRUE(p2->bd_has_submit_bio);
    EXPECT_EQ(cpu_cr0_wp_clear_count(), 1);
    EXPECT_FALSE(cpu_cr0_wp_clear());

    since = printk_seq();
    ASSERT_EQ(map(c, p2), 0);
    EXPECT_EQ(lines_since(since, 6, line("INFO", "mapping unchanged")), 1);
    EXPECT_TRUE(p2->bd_has_submit_bio);
    EXPECT_EQ(atomic_read(&c->mapped), 2);

    since = printk_seq();
    EXPECT_EQ(unmap(c), 0);
    EXPECT_EQ(disk->fops, c->fops);
    EXPECT_EQ(printk_lines_since(since).size(), 0u);

    std::string flush = "Flushing devices (" + std::to_string(disk->major) + "," +
                        std::to_string(disk->first_minor) + ")->(" +
                        std::to_string(disk->first_minor + disk->minors - 1) + ")";
    since = printk_seq();
    EXPECT_EQ(unmap(c), 0);
    EXPECT_EQ(lines_since(since, 6, line("INFO", flush)), 1) << printk_dump();
    EXPECT_EQ(lines_since(since, 6, line("INFO", "Done flushing devices.")), 1);
    // The old routine is back: the table rests, its marks cleared.
    EXPECT_EQ(disk->fops, c->fops);
    EXPECT_EQ(c->fops->submit_bio, &pass_request);
    EXPECT_FALSE(whole->bd_has_submit_bio);
    EXPECT_FALSE(p1->bd_has_submit_bio);
    EXPECT_FALSE(p2->bd_has_submit_bio);
    EXPECT_TRUE(hashed(c));
    EXPECT_FALSE(cpu_cr0_wp_clear());
    put_ssb(c);

    // A new mapping takes the resting table up again.
    c = get_ssb(disk);
    since = printk_seq();
    ASSERT_EQ(map(c, p2), 0);
    EXPECT_EQ(lines_since(since, 6, line("INFO", "restarting mapping")), 0);
    EXPECT_EQ(c->fops->submit_bio, cow_request);
    EXPECT_EQ(c->orig_fops, own);
    EXPECT_TRUE(p2->bd_has_submit_bio);
    EXPECT_TRUE(p1->bd_has_submit_bio);
    EXPECT_EQ(unmap(c), 0);
    EXPECT_FALSE(p1->bd_has_submit_bio);
    EXPECT_FALSE(p2->bd_has_submit_bio);
    put_ssb(c);
    release_resting_tables();
    EXPECT_EQ(disk->fops, own);
}

TEST_F(intercept_sb, set_sb_privileged_leaves_cr0_alone_without_write_protection) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);
    const struct block_device_operations *own = disk->fops;
    struct block_device_operations table = *own;
    table.submit_bio = other_submit;
    cpu_cr0_reset();
    write_cr0(read_cr0() & ~X86_CR0_WP);
    long writes = cpu_cr0_write_count();

    set_sb_privileged(disk->part0, &table);
    EXPECT_EQ(disk->fops, &table);
    EXPECT_TRUE(disk->part0->bd_has_submit_bio);
    set_sb_privileged(disk->part0, own);
    EXPECT_FALSE(disk->part0->bd_has_submit_bio);
    EXPECT_EQ(cpu_cr0_write_count(), writes);
    cpu_cr0_reset();
}

TEST_F(intercept_sb, containers_of_one_bucket_are_told_apart) {
    // Two disk keys of one bucket, and a third of the same bucket without a container.
    std::vector<u32> keys;
    u32 want = hash_64((u64)((8U << 20) | 0U), SB_HASH_BITS);
    for (u32 minor = 0; keys.size() < 3 && minor < (1U << 20); minor++) {
        if (hash_64((u64)((8U << 20) | minor), SB_HASH_BITS) == want)
            keys.push_back(minor);
    }
    ASSERT_EQ(keys.size(), 3u);
    struct gendisk disks[3] = {};
    struct saved_sb *c[2];
    for (int i = 0; i < 3; i++) {
        disks[i].major = 8;
        disks[i].first_minor = (int)keys[i];
    }
    for (int i = 0; i < 2; i++) {
        c[i] = get_ssb(&disks[i]);
        hash_ssb(c[i]);
    }
    EXPECT_EQ(sb_bucket(8, keys[0]), sb_bucket(8, keys[1]));
    EXPECT_EQ(find_ssb(&disks[0]), c[0]);
    EXPECT_EQ(find_ssb(&disks[1]), c[1]);
    EXPECT_EQ(find_ssb(&disks[2]), nullptr);
    EXPECT_EQ(sb_bucket(8, 0), &sb_hash[want]);
    for (int i = 0; i < 2; i++) {
        unhash_ssb(c[i]);
        put_ssb(c[i]);
    }
}

// Taking a container out of the hash waits for the requests inside it, and
// waits asleep: a request may stay inside for long (a write waiting for its
// copies), and a waiter that kept running would hold its processor all that
// time. The last request to leave wakes it.
TEST_F(intercept_sb, unhashing_sleeps_until_the_last_request_leaves) {
    struct memdisk *md = make_disk();
    struct saved_sb *c = get_ssb(memdisk_disk(md));
    hash_ssb(c);
    ASSERT_EQ(enter_ssb(memdisk_disk(md)), c);
    ASSERT_EQ(enter_ssb(memdisk_disk(md)), c);
    std::atomic<bool> unhashed{false};
    struct task_struct *waiter = platform_start_kthread("unhash", [&] {
        unhash_ssb(c);
        unhashed = true;
    });
    auto asleep = [waiter] {
        return (__atomic_load_n(&waiter->__state, __ATOMIC_SEQ_CST) & TASK_UNINTERRUPTIBLE) != 0;
    };
    EXPECT_TRUE(wait_for(asleep, "the unhashing slept while requests were inside"));
    exit_ssb(c);
    EXPECT_TRUE(wait_for(asleep, "the unhashing slept on while one request was inside"));
    EXPECT_FALSE(unhashed.load());
    exit_ssb(c);
    platform_join_task(waiter);
    EXPECT_TRUE(unhashed.load());
    EXPECT_FALSE(hashed(c));
    put_ssb(c);
}

TEST_F(intercept_sb, get_orig_sb_finds_the_routine_to_pass_requests_to) {
    struct memdisk *mq = make_disk(false, "sda");
    struct memdisk *bio_based = make_disk(true, "sdb");
    struct saved_sb *cm = get_ssb(memdisk_disk(mq)), *cb = get_ssb(memdisk_disk(bio_based));
    void (*bio_routine)(struct bio *) = memdisk_disk(bio_based)->fops->submit_bio;
    ASSERT_EQ(map(cm, memdisk_bdev(mq, 0)), 0);
    ASSERT_EQ(map(cb, memdisk_bdev(bio_based, 1)), 0);

    EXPECT_EQ(get_orig_sb(memdisk_disk(bio_based)), bio_routine);
    EXPECT_EQ(get_orig_sb(memdisk_disk(mq)), blk_mq_submit_bio);
    default_request_fn = nullptr;
    EXPECT_EQ(get_orig_sb(memdisk_disk(mq)), nullptr);
    default_request_fn = blk_mq_submit_bio;

    uint64_t since = printk_seq();
    EXPECT_EQ(get_orig_sb(nullptr), nullptr);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: submit_bio undefined for null disk!"), 1);
    EXPECT_EQ(find_ssb(nullptr), nullptr);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: no disk found!"), 1);

    // A resting table's container is still found; a disk without one is not.
    EXPECT_EQ(unmap(cm), 0);
    EXPECT_EQ(get_orig_sb(memdisk_disk(mq)), blk_mq_submit_bio);
    put_ssb(cm);
    release_resting_tables();
    struct gendisk *disk = memdisk_disk(mq);
    EXPECT_EQ(get_orig_sb(disk), nullptr);
    EXPECT_EQ(lines_since(since, 3,
                          "vsk: ERROR: Could not find saved submit_bio for device (" +
                              std::to_string(disk->major) + "," +
                              std::to_string(disk->first_minor) + ")"),
              1);
    EXPECT_EQ(unmap(cb), 0);
    put_ssb(cb);
}

TEST_F(intercept_sb, unset_sb_leaves_a_table_someone_else_installed) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);
    struct saved_sb *c = get_ssb(disk);
    ASSERT_EQ(map(c, memdisk_bdev(md, 1)), 0);
    struct block_device_operations foreign = *disk->fops;
    foreign.submit_bio = other_submit;
    disk->fops = &foreign;

    uint64_t since = printk_seq();
    EXPECT_EQ(unmap(c), 0);
    std::string text = "not resetting mapping because mapping has changed on device (" +
                       std::to_string(disk->major) + "," + std::to_string(disk->first_minor) + ")!";
    EXPECT_EQ(lines_since(since, 6, line("INFO", text)), 1);
    EXPECT_EQ(lines_since(since, 6, line("INFO", "Done flushing devices.")), 1);
    EXPECT_EQ(disk->fops, &foreign);
    EXPECT_TRUE(memdisk_bdev(md, 2)->bd_has_submit_bio); // refreshed from the foreign table
    // The foreign table may pass requests on to ours, which rests.
    EXPECT_TRUE(hashed(c));
    EXPECT_EQ(c->fops->submit_bio, &pass_request);
    disk->fops = c->orig_fops;
    refresh_submit_marks(disk);
    put_ssb(c);
}

// The last unmapping of a bio-based disk gives the disk its own table back and
// lets the container go: it waits for a request still inside the
// interception (in the queue freeze, which that request's entry holds, and
// before the container leaves the hash). A multi-queue disk's table and
// container stay (the table rests), so nothing is let go there.
TEST_F(intercept_sb, the_last_unmapping_waits_for_a_request_inside_the_interception) {
    struct memdisk *md = make_disk(true, "sdb");
    struct gendisk *disk = memdisk_disk(md);
    const struct block_device_operations *own = disk->fops;
    struct saved_sb *c = get_ssb(disk);
    ASSERT_EQ(map(c, memdisk_bdev(md, 1)), 0);

    // The write waits inside for the session list lock.
    down(&session_list_lock);
    std::atomic<int> written{1};
    struct task_struct *writer = platform_start_process("writer", nullptr, [&] {
        written = test_write_sync(memdisk_bdev(md, 1), 8, block_data('n', 1));
    });
    ASSERT_TRUE(wait_for([c] { return atomic_read(&c->active) == 1; },
                         "the write entered the interception"));

    std::atomic<bool> unmapped{false};
    struct task_struct *unmapper = platform_start_process("stopper", nullptr, [&] {
        EXPECT_EQ(unmap(c), 0);
        unmapped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unmapped.load()) << "the unmapping did not wait for the write inside";
    EXPECT_TRUE(hashed(c));

    up(&session_list_lock);
    EXPECT_TRUE(wait_for([&] { return unmapped.load(); }, "the unmapping ended"));
    platform_join_task(unmapper);
    platform_join_task(writer);
    EXPECT_EQ(written.load(), 0);
    EXPECT_TRUE(hashed(c)) << "kept for a late load of its table's address";
    EXPECT_EQ(atomic_read(&c->active), 0);
    EXPECT_EQ(disk->fops, own);
    put_ssb(c);
}

TEST_F(intercept_sb, set_sb_restarts_over_a_table_replaced_after_mapping) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);
    const struct block_device_operations *own = disk->fops;
    struct saved_sb *c = get_ssb(disk);
    ASSERT_EQ(map(c, memdisk_bdev(md, 1)), 0);
    struct block_device_operations foreign = *own;
    foreign.submit_bio = other_submit;
    disk->fops = &foreign;

    uint64_t since = printk_seq();
    down(&workLock);
    EXPECT_EQ(set_sb(c, memdisk_bdev(md, 1), cow_request), 0);
    up(&workLock);
    EXPECT_EQ(lines_since(since, 6, line("INFO", "restarting mapping")), 1);
    EXPECT_EQ(lines_since(since, 4, line("INFO", "new mapping differs from old")), 0);
    EXPECT_EQ(c->orig_fops, &foreign);
    EXPECT_EQ(disk->fops, c->fops);
    EXPECT_EQ(get_orig_sb(disk), other_submit);
    EXPECT_EQ(atomic_read(&c->mapped), 2);

    // A mapping with a routine other than the container's own.
    disk->fops = &foreign;
    since = printk_seq();
    down(&workLock);
    EXPECT_EQ(set_sb(c, memdisk_bdev(md, 1), other_submit2), 0);
    up(&workLock);
    EXPECT_EQ(lines_since(since, 4, line("INFO", "new mapping differs from old")), 1);

    disk->fops = own;
    c->orig_fops = own;
    atomic_set(&c->mapped, 1);
    EXPECT_EQ(unmap(c), 0);
    put_ssb(c);
}

TEST_F(intercept_sb, set_sb_warns_of_mismatched_numbers_and_maps_anyway) {
    struct memdisk *a = make_disk(false, "sda"), *b = make_disk(false, "sdb");
    struct gendisk *da = memdisk_disk(a), *db = memdisk_disk(b);
    struct saved_sb *c = get_ssb(da);

    uint64_t since = printk_seq();
    ASSERT_EQ(map(c, memdisk_bdev(b, 0)), 0);
    char text[160];
    snprintf(text, sizeof(text),
             "starting mapping submit_bio with mismatched device numbers (%d,%d) -> (%d,%d).",
             db->major, db->first_minor, da->major, da->first_minor);
    EXPECT_EQ(lines_since(since, 4, line("INFO", text)), 1) << printk_dump();
    EXPECT_EQ(db->fops, c->fops);

    // The unmapping opens the container's own disk, which still has its table.
    EXPECT_EQ(unmap(c), 0);
    EXPECT_EQ(db->fops, c->fops);
    db->fops = c->orig_fops;
    refresh_submit_marks(db);
    put_ssb(c);
}

// The last unmapping cannot open the disk, whose table is still the
// container's: the container stays hashed and allocated after its last
// reference goes, the table passes writes on, and the next mapping takes it
// up (the mapping is compared by table, not by routine alone).
TEST_F(intercept_sb, unset_sb_of_a_disk_that_cannot_be_opened_keeps_its_table_serving) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);
    struct saved_sb *c = get_ssb(disk);
    ASSERT_EQ(map(c, memdisk_bdev(md, 1)), 0);

    memdisk_fail_open(md, -ENXIO);
    uint64_t since = printk_seq();
    EXPECT_EQ(unmap(c), -ENXIO);
    memdisk_fail_open(md, 0);
    std::string text = "failed to get (" + std::to_string(disk->major) + ", " +
                       std::to_string(disk->first_minor) + ") block device";
    EXPECT_EQ(lines_since(since, 6, line("INFO", text)), 1) << printk_dump();
    EXPECT_EQ(disk->fops, c->fops); // not given back
    put_ssb(c);
    EXPECT_TRUE(hashed(c));
    EXPECT_EQ(c->fops->submit_bio, &pass_request);
    EXPECT_EQ(test_write_sync(memdisk_bdev(md, 1), 8, block_data('k', 1)), 0);
    std::string on_disk(B, '\0');
    memdisk_read(md, (P1_START + 8) * SECTOR_SIZE, on_disk.data(), B);
    EXPECT_EQ(on_disk, block_data('k', 1));

    c = get_ssb(disk);
    since = printk_seq();
    ASSERT_EQ(map(c, memdisk_bdev(md, 1)), 0);
    EXPECT_EQ(lines_since(since, 6, line("INFO", "mapping unchanged")), 0);
    EXPECT_EQ(c->fops->submit_bio, cow_request);
    EXPECT_EQ(unmap(c), 0);
    put_ssb(c);
}

namespace {
std::atomic<int> holder_syncs{0};
// A holder's sync releases bd_holder_lock, as the kernel's file systems do.
void counting_sync(struct block_device *bdev) {
    holder_syncs++;
    mutex_unlock(&bdev->bd_holder_lock);
}
const struct blk_holder_ops counting_holder = {nullptr, counting_sync};
} // namespace

TEST_F(intercept_sb, fsync_bdev_syncs_through_the_holder_when_it_can) {
    struct memdisk *md = make_disk();
    struct block_device *bdev = memdisk_bdev(md, 1);
    holder_syncs = 0;

    fsync_bdev(bdev); // no holder: the device's own buffers
    EXPECT_EQ(holder_syncs.load(), 0);

    bdev->bd_holder_ops = &counting_holder;
    fsync_bdev(bdev); // the holder released the lock; the caller must not again
    bdev->bd_holder_ops = nullptr;
    EXPECT_EQ(holder_syncs.load(), 1);
    EXPECT_FALSE(mutex_is_locked(&bdev->bd_holder_lock));
}

// Writers keep writing while the interception comes and goes, round after
// round. A bio-based disk's container is freed as soon as its last mapping
// went; a multi-queue disk's table rests in the disk, its container hashed,
// and the next mapping takes it up again. Each write ends well, whether it
// went through the interception, the resting table or already past it, and
// nothing still dispatching holds a freed container or table; in both ways
// the block layer chooses the path.
TEST_F(intercept_sb, last_unmapping_with_writers_running) {
    uint64_t since = printk_seq();
    for (int mode = 0; mode < 4; mode++) {
        bool bio_based = mode & 1;
        blk_model_set_dispatch((mode & 2) ? BLK_DISPATCH_BY_TABLE : BLK_DISPATCH_BY_MARK);
        struct saved_sb *resting = nullptr;
        struct memdisk *md = make_disk(bio_based, bio_based ? "sdb" : "sda");
        struct block_device *p1 = memdisk_bdev(md, 1);
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0}, writes{0};
        std::vector<struct task_struct *> writers;
        for (int w = 0; w < 4; w++)
            writers.push_back(platform_start_process("writer", nullptr, [&, w] {
                std::string data = block_data('w', (u64)w);
                for (u64 i = 0; !stop.load(); i++) {
                    failures += test_write_sync(p1, ((u64)w * 64 + i % 64) * 8, data) != 0;
                    writes++;
                }
            }));
        for (int round = 0; round < 20; round++) {
            struct saved_sb *c = get_ssb(memdisk_disk(md));
            ASSERT_EQ(map(c, p1), 0);
            int before = writes.load();
            ASSERT_TRUE(wait_for([&] { return writes.load() >= before + 32; },
                                 "32 more writes through the interception"));
            EXPECT_EQ(unmap(c), 0);
            if (bio_based) {
                // Its own table back, but a submitter that loaded the table's
                // address may still read it: kept for the next mapping.
                EXPECT_TRUE(hashed(c));
                EXPECT_EQ(memdisk_disk(md)->fops, c->orig_fops);
                EXPECT_EQ(atomic_read(&c->active), 0);
            } else {
                EXPECT_TRUE(hashed(c));
                EXPECT_EQ(memdisk_disk(md)->fops, c->fops);
                EXPECT_EQ(c->fops->submit_bio, &pass_request);
                EXPECT_FALSE(p1->bd_has_submit_bio);
                if (resting) {
                    EXPECT_EQ(c, resting) << "a second container for one disk";
                }
                resting = c;
            }
            put_ssb(c); // stays allocated, the writers still at it
        }
        stop = true;
        for (struct task_struct *t : writers)
            platform_join_task(t);
        EXPECT_EQ(failures.load(), 0);
        const struct block_device_operations *rest_table = resting ? resting->fops : nullptr;
        release_interception();
        if (rest_table) {
            EXPECT_NE(memdisk_disk(md)->fops, rest_table) << "the resting table was not taken back";
        }
    }
    blk_model_set_dispatch(BLK_DISPATCH_BY_MARK);
    EXPECT_EQ(log_count(3, "vsk: ERROR: failed to get default request fn for device, "
                           "incrementals would fail"),
              0);
    for (const auto &l : printk_lines_since(since))
        EXPECT_EQ(l.text.find("Could not find saved submit_bio"), std::string::npos);
}
