// SPDX-License-Identifier: GPL-2.0
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "support/platform_fixture.h"

#include "platform/blkdev.h"
#include "platform/completion.h"
#include "platform/fs.h"
#include "platform/sched.h"
#include "platform/model/memdisk.h"
#include "platform/model/simfs.h"
#include "platform/model/files.h"
#include "platform/model/hostfile.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"
#include "platform/uio.h"

namespace {

// Tests a small file system that stamps blocks on a memory disk: how cached writes, syncs, freezes
// and mounts work together. The fixture creates the disk, a test mounts it, and reading the disk
// directly tells what has been written back from what is only cached. A stamp carries a block
// number and a generation, so the last write to reach a block can be named. Freeze tests run
// writers as separate tasks and watch the gate's waiting and active counts. A mount has to end
// before its disk is destroyed, which TearDown sees to for the one in sb_.
constexpr uint64_t disk_bytes = 8 << 20;

// Polls cond with a bound on the number of rounds (not a time assertion).
template <typename Cond> bool eventually(Cond cond) {
    for (int i = 0; i < 100000; i++) {
        if (cond())
            return true;
        // With 100000 rounds of at least 100 microseconds, false comes after no less than 10
        // seconds.
        usleep(100);
    }
    return false;
}

bool task_sleeping(struct task_struct *t) {
    // Another task changes the state at any time, hence the atomic load. Any state but running
    // counts, whatever the task waits for.
    return __atomic_load_n(&t->__state, __ATOMIC_SEQ_CST) != TASK_RUNNING;
}

class simfs_fixture : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        memdisk_options opts;
        opts.name = "sdz";
        opts.size_bytes = disk_bytes;
        md_ = memdisk_create(opts);
        ASSERT_NE(md_, nullptr);
        dev_ = memdisk_devt(md_, 0);
    }
    void TearDown() override {
        // mount() stores its result even when it is an error pointer, so both null and errors are
        // skipped. A test that unmounts by itself must set sb_ to null, or it would be unmounted
        // twice.
        if (sb_ && !IS_ERR(sb_)) {
            EXPECT_EQ(simfs_unmount(sb_), 0);
        }
        // The disk goes last, because unmounting may still need it.
        memdisk_destroy(md_);
        PlatformTest::TearDown();
    }
    struct super_block *mount(const simfs_options &opts = simfs_options()) {
        sb_ = simfs_mount(dev_, &opts);
        return sb_;
    }
    // Writes just enough of an ext superblock to be recognised. It starts at byte 1024, with the
    // block size code at offset 24 and the magic 0xEF53 at offset 56, low byte first. The code is
    // a shift of 1024: 0 gives 1024 bytes, 2 gives 4096.
    void write_ext_super(u32 log_block_size) {
        const u8 magic[2] = {0x53, 0xEF};
        memdisk_write(md_, 1024 + 24, &log_block_size, 4);
        memdisk_write(md_, 1024 + 56, magic, 2);
    }
    // Reads the disk directly and so misses data that is still cached. It needs a live mount for
    // the block size, and its offset counts from the start of the whole disk.
    std::vector<u8> device_block(u64 block) {
        std::vector<u8> buf(sb_->s_blocksize);
        memdisk_read(md_, block * buf.size(), buf.data(), buf.size());
        return buf;
    }
    // Reads through the file system and so sees writes that have not reached the device yet.
    std::vector<u8> fs_block(u64 block) {
        std::vector<u8> buf(sb_->s_blocksize);
        EXPECT_EQ(simfs_read_block(sb_, block, buf.data()), 0);
        return buf;
    }
    // The generation of the stamp on the device at block, or -1.
    long device_generation(u64 block) {
        std::vector<u8> buf = device_block(block);
        u64 b;
        u32 g;
        // A stamp can be valid in itself and still sit in the wrong place; comparing the block
        // number catches that.
        if (!simfs_stamp_decode(buf.data(), buf.size(), &b, &g) || b != block)
            return -1;
        return g;
    }

    struct memdisk *md_ = nullptr;
    dev_t dev_ = 0;
    struct super_block *sb_ = nullptr;
};

class simfs_super : public simfs_fixture {};
class simfs_io : public simfs_fixture {};
class simfs_freeze : public simfs_fixture {};
class simfs_file_writes : public simfs_fixture {};

TEST_F(simfs_super, block_size_from_ext_superblock_or_given) {
    // An ext superblock wins over the given size: code 1 with 512 given yields 1024 << 1 = 2048.
    // Without one the given size is used.
    struct {
        int ext_log; // -1: no ext superblock
        unsigned int given;
        unsigned long expect;
    } cases[] = {
        {0, 4096, 1024}, {1, 512, 2048}, {2, 1024, 4096}, {-1, 512, 512}, {-1, 2048, 2048},
    };
    for (const auto &c : cases) {
        std::vector<u8> zero(4096, 0);
        // Wipes the superblock of the case before, which would otherwise still decide the block
        // size in the two cases that have none.
        memdisk_write(md_, 0, zero.data(), zero.size());
        if (c.ext_log >= 0)
            write_ext_super((u32)c.ext_log);
        simfs_options opts;
        opts.block_size = c.given;
        struct super_block *sb = mount(opts);
        ASSERT_FALSE(IS_ERR(sb)) << c.ext_log << " " << c.given;
        EXPECT_EQ(sb->s_blocksize, c.expect) << c.ext_log << " " << c.given;
        EXPECT_EQ(1UL << sb->s_blocksize_bits, c.expect);
        EXPECT_EQ(simfs_nr_blocks(sb), disk_bytes / c.expect);
        EXPECT_EQ(sb->s_magic, c.ext_log >= 0 ? EXT_SUPER_MAGIC : SIMFS_MAGIC);
        EXPECT_EQ(simfs_unmount(sb), 0);
        sb_ = nullptr;
    }
}

TEST_F(simfs_super, bad_block_sizes_fail) {
    simfs_options opts;
    // Not a power of two, so it cannot be expressed as s_blocksize_bits.
    opts.block_size = 3000;
    EXPECT_EQ(PTR_ERR(mount(opts)), -EINVAL);
    write_ext_super(6); // 64 KiB blocks: more than a page
    EXPECT_EQ(PTR_ERR(mount()), -EINVAL);
    sb_ = nullptr;
    // No disk has this device number, so the mount fails at the lookup. The call bypasses mount()
    // and leaves sb_ alone.
    EXPECT_EQ(PTR_ERR(simfs_mount(MKDEV(250, 0), nullptr)), -ENXIO);
}

TEST_F(simfs_super, super_block_holds_device_and_plain_opens_still_succeed) {
    struct super_block *sb = mount();
    ASSERT_FALSE(IS_ERR(sb));
    struct block_device *bdev = sb->s_bdev;
    EXPECT_EQ(bdev->bd_holder, sb);
    ASSERT_NE(bdev->bd_holder_ops, nullptr);
    EXPECT_NE(bdev->bd_holder_ops->sync, nullptr);
    EXPECT_EQ(bdev->bd_super, sb);

    // An open without a holder claims nothing, so it succeeds beside the mount and yields the same
    // block_device.
    struct block_device *ro = blkdev_get_by_dev(dev_, BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(ro));
    EXPECT_EQ(ro, bdev);
    // Only its address is used, as a holder different from the super block.
    int other;
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(dev_, BLK_OPEN_READ, &other, nullptr)), -EBUSY);
    // A second mount needs the device for itself too and meets the first one's claim.
    EXPECT_EQ(PTR_ERR(simfs_mount(dev_, nullptr)), -EBUSY);

    EXPECT_EQ(simfs_unmount(sb), 0);
    sb_ = nullptr;
    // The plain open still holds a reference, which is why bdev can be read after the unmount; it
    // is put only afterwards.
    EXPECT_EQ(bdev->bd_holder, nullptr);
    EXPECT_EQ(bdev->bd_super, nullptr);
    blkdev_put(ro, nullptr);
}

TEST_F(simfs_io, stamps_decode_and_reject_moved_or_empty_blocks) {
    ASSERT_FALSE(IS_ERR(mount()));
    for (u64 b = 0; b < 8; b++)
        ASSERT_EQ(simfs_write_stamp(sb_, b, (u32)(100 + b)), 0);
    // The stamps are only cached until this sync, and the checks below read the device.
    ASSERT_EQ(simfs_sync(sb_), 0);
    for (u64 b = 0; b < 8; b++)
        EXPECT_EQ(device_generation(b), (long)(100 + b)) << b;
    EXPECT_EQ(device_generation(8), -1); // never written: zeroes

    std::vector<u8> buf = device_block(3), moved(buf.size());
    // Rotates the block by 16 bytes: every record stays intact but none is in its own place, so
    // the decoder has to check position as well as content.
    memcpy(moved.data(), buf.data() + 16, buf.size() - 16); // shifted by one record
    memcpy(moved.data() + buf.size() - 16, buf.data(), 16);
    u64 b;
    u32 g;
    EXPECT_FALSE(simfs_stamp_decode(moved.data(), moved.size(), &b, &g));
    // Byte 700 lies in record 43 (43 * 16 = 688), so a decoder that looked only at the start of
    // the block would miss it.
    buf[700] ^= 1; // one flipped bit
    EXPECT_FALSE(simfs_stamp_decode(buf.data(), buf.size(), &b, &g));
}

TEST_F(simfs_io, writes_stay_dirty_until_a_sync) {
    ASSERT_FALSE(IS_ERR(mount()));
    struct block_device *bdev = sb_->s_bdev;
    // Each way of syncing: the file system's own, the holder's (fsync_bdev's
    // path) and sync_blockdev.
    for (u32 gen = 1; gen <= 3; gen++) {
        for (u64 b = 10; b < 50; b++)
            ASSERT_EQ(simfs_write_stamp(sb_, b, gen), 0);
        EXPECT_EQ(simfs_dirty_blocks(sb_), 40);
        // The device still holds the round before: nothing in round 1, generation 2 in round 3.
        EXPECT_EQ(device_generation(10), gen == 1 ? -1 : (long)gen - 1);
        std::vector<u8> view = fs_block(10);
        u64 b;
        u32 g;
        ASSERT_TRUE(simfs_stamp_decode(view.data(), view.size(), &b, &g));
        // Reading through the file system gives the new generation although the device has the old
        // one.
        EXPECT_EQ(g, gen);
        if (gen == 1) {
            EXPECT_EQ(simfs_sync(sb_), 0);
        } else if (gen == 2) {
            // The callback is entered with the holder lock held and drops it itself, so an unlock
            // here would be one too many.
            mutex_lock(&bdev->bd_holder_lock);
            bdev->bd_holder_ops->sync(bdev); // releases the lock
            EXPECT_FALSE(mutex_is_locked(&bdev->bd_holder_lock));
        } else {
            EXPECT_EQ(sync_blockdev(bdev), 0);
        }
        EXPECT_EQ(simfs_dirty_blocks(sb_), 0);
        for (u64 blk = 10; blk < 50; blk++)
            ASSERT_EQ(device_generation(blk), (long)gen) << blk;
    }
    // Three rounds of 40 blocks make 120, so each dirty block was flushed exactly once per sync.
    EXPECT_EQ(simfs_get_stats(sb_).blocks_flushed, 120);
}

// del_gendisk tells the mounted file system that its device goes while the
// device still takes IO: its dirty data is written back first.
TEST_F(simfs_io, del_gendisk_writes_back_the_mounted_file_system_first) {
    ASSERT_FALSE(IS_ERR(mount()));
    for (u64 b = 10; b < 20; b++)
        ASSERT_EQ(simfs_write_stamp(sb_, b, 7), 0);
    EXPECT_EQ(simfs_dirty_blocks(sb_), 10);
    del_gendisk(memdisk_disk(md_));
    EXPECT_EQ(simfs_dirty_blocks(sb_), 0);
    for (u64 b = 10; b < 20; b++)
        EXPECT_EQ(device_generation(b), 7) << b;
    // After the removal the device can no longer be opened, although the mount still exists and is
    // ended in TearDown.
    EXPECT_TRUE(IS_ERR(blkdev_get_by_dev(dev_, BLK_OPEN_READ, nullptr, nullptr)));
}

TEST_F(simfs_io, failed_writeback_keeps_blocks_dirty) {
    ASSERT_FALSE(IS_ERR(mount()));
    ASSERT_EQ(simfs_write_stamp(sb_, 4, 9), 0);
    memdisk_fail_next(md_, 1, 1);
    EXPECT_EQ(simfs_sync(sb_), -EIO);
    // The error must not lose the data: the block stays dirty, and that is what lets the next sync
    // write generation 9.
    EXPECT_EQ(simfs_dirty_blocks(sb_), 1);
    EXPECT_EQ(simfs_sync(sb_), 0);
    EXPECT_EQ(device_generation(4), 9);
}

TEST_F(simfs_freeze, freeze_flushes_dirty_data_before_it_returns) {
    ASSERT_FALSE(IS_ERR(mount()));
    // Dirties every third block from 0 to 189, so that no two of them are neighbours.
    for (u64 b = 0; b < 64; b++)
        ASSERT_EQ(simfs_write_stamp(sb_, b * 3, 7), 0);
    ASSERT_EQ(freeze_bdev(sb_->s_bdev), 0);
    for (u64 b = 0; b < 64; b++) {
        // Compared while still frozen: whole blocks on the device must equal the file system's
        // view, not just their generations.
        ASSERT_EQ(device_block(b * 3), fs_block(b * 3)) << b;
        ASSERT_EQ(device_generation(b * 3), 7);
    }
    EXPECT_EQ(simfs_dirty_blocks(sb_), 0);
    EXPECT_EQ(thaw_bdev(sb_->s_bdev), 0);
}

TEST_F(simfs_freeze, new_writes_wait_until_thaw) {
    ASSERT_FALSE(IS_ERR(mount()));
    ASSERT_EQ(simfs_write_stamp(sb_, 5, 1), 0);
    ASSERT_EQ(freeze_bdev(sb_->s_bdev), 0);
    std::atomic<bool> done{false};
    struct task_struct *writer = platform_start_process("writer", nullptr, [&] {
        EXPECT_EQ(simfs_write_stamp(sb_, 5, 2), 0);
        done = true;
    });
    // The task may be counted as waiting shortly before it sleeps, so the sleep is awaited
    // separately. Testing done as well ends the polling early when a write slips through, and the
    // check below then reports it.
    ASSERT_TRUE(eventually([&] { return done || simfs_gate_waiting(sb_) == 1; }));
    ASSERT_TRUE(eventually([&] { return done || task_sleeping(writer); }));
    EXPECT_FALSE(done) << "a write went through a frozen file system";
    // The freeze flushed generation 1. The held write may show neither on the device nor as a
    // dirty block.
    EXPECT_EQ(device_generation(5), 1);
    EXPECT_EQ(simfs_dirty_blocks(sb_), 0);
    EXPECT_EQ(thaw_bdev(sb_->s_bdev), 0);
    platform_join_task(writer);
    EXPECT_TRUE(done);
    EXPECT_EQ(simfs_gate_waiting(sb_), 0);
    // Nothing is synced after the thaw, so the new stamp is looked for through the file system.
    std::vector<u8> view = fs_block(5);
    u64 b;
    u32 g;
    ASSERT_TRUE(simfs_stamp_decode(view.data(), view.size(), &b, &g));
    EXPECT_EQ(g, 2u);
}

TEST_F(simfs_freeze, freeze_waits_for_writes_in_flight_and_flushes_them) {
    struct completion entered, release;
    init_completion(&entered);
    init_completion(&release);
    simfs_options opts;
    // The hook runs inside a write that has already passed the gate, and holds the one to block 7
    // there until release is completed.
    opts.write_hook = [&](u64 block) {
        if (block != 7)
            return;
        complete(&entered);
        wait_for_completion(&release);
    };
    ASSERT_FALSE(IS_ERR(mount(opts)));
    struct task_struct *writer = platform_start_process(
        "writer", nullptr, [&] { EXPECT_EQ(simfs_write_stamp(sb_, 7, 3), 0); });
    // Makes sure the write is in flight before the freezer starts; otherwise the freeze could win
    // and the writer would wait at the gate instead.
    wait_for_completion(&entered);
    std::atomic<bool> frozen{false};
    struct task_struct *freezer = platform_start_process("freezer", nullptr, [&] {
        EXPECT_EQ(freeze_bdev(sb_->s_bdev), 0);
        frozen = true;
    });
    // A sleeping freezer is waiting for the write to drain. Should the freeze return early, frozen
    // ends the polling and the next check fails.
    ASSERT_TRUE(eventually([&] { return frozen || task_sleeping(freezer); }));
    EXPECT_FALSE(frozen) << "freeze returned with a write in flight";
    EXPECT_EQ(simfs_gate_active(sb_), 1);
    // Lets the writer finish, which in turn lets the freeze go on to flush and return. Joining the
    // freezer before this would hang.
    complete(&release);
    platform_join_task(writer);
    platform_join_task(freezer);
    EXPECT_TRUE(frozen);
    EXPECT_EQ(device_generation(7), 3); // the drained write was flushed
    EXPECT_EQ(thaw_bdev(sb_->s_bdev), 0);
}

TEST_F(simfs_freeze, nested_freeze_and_thaw_counts) {
    ASSERT_FALSE(IS_ERR(mount()));
    struct block_device *bdev = sb_->s_bdev;
    // A thaw with no freeze to undo is refused, here and again once both freezes have been undone.
    EXPECT_EQ(thaw_bdev(bdev), -EINVAL);
    ASSERT_EQ(freeze_bdev(bdev), 0);
    ASSERT_EQ(freeze_bdev(bdev), 0);
    EXPECT_EQ(bdev->bd_fsfreeze_count, 2);
    EXPECT_EQ(bdev->bd_fsfreeze_sb, sb_);
    // A frozen file system cannot be unmounted; the refusal leaves sb_ usable for the thaws that
    // follow.
    EXPECT_EQ(simfs_unmount(sb_), -EBUSY);
    EXPECT_EQ(thaw_bdev(bdev), 0);
    EXPECT_TRUE(simfs_is_frozen(sb_)); // the outer freeze still holds
    // The count drops from 1 to 0, and only this last thaw reopens the file system and clears
    // bd_fsfreeze_sb.
    EXPECT_EQ(thaw_bdev(bdev), 0);
    EXPECT_FALSE(simfs_is_frozen(sb_));
    EXPECT_EQ(bdev->bd_fsfreeze_sb, nullptr);
    EXPECT_EQ(thaw_bdev(bdev), -EINVAL);
    // Shows that the gate is open again: a write would otherwise wait for a thaw that never comes.
    EXPECT_EQ(simfs_write_stamp(sb_, 1, 1), 0);
}

TEST_F(simfs_freeze, device_without_file_system_only_counts) {
    struct block_device *bdev = blkdev_get_by_dev(dev_, BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(bdev));
    EXPECT_EQ(freeze_bdev(bdev), 0);
    EXPECT_EQ(bdev->bd_fsfreeze_count, 1);
    // With nothing mounted there is no super block to freeze, so the count alone records it.
    EXPECT_EQ(bdev->bd_fsfreeze_sb, nullptr);
    EXPECT_EQ(PTR_ERR(simfs_mount(dev_, nullptr)), -EBUSY); // no mount while frozen
    EXPECT_EQ(thaw_bdev(bdev), 0);
    EXPECT_EQ(thaw_bdev(bdev), -EINVAL);
    EXPECT_EQ(sync_blockdev(bdev), 0);
    blkdev_put(bdev, nullptr);
}

TEST_F(simfs_io, concurrent_writers_with_repeated_freezes_lose_nothing) {
    ASSERT_FALSE(IS_ERR(mount()));
    constexpr int writers = 4, rounds = 200;
    std::vector<struct task_struct *> tasks;
    for (int w = 0; w < writers; w++) {
        tasks.push_back(platform_start_process("stamper", nullptr, [this, w] {
            // Writer w owns blocks w * 16 to w * 16 + 15, so no two writers share a block and the
            // final stamps do not depend on timing. Each one cycles through its 16 blocks with
            // rising generations.
            for (u32 gen = 1; gen <= rounds; gen++)
                ASSERT_EQ(simfs_write_stamp(sb_, (u64)w * 16 + gen % 16, gen), 0);
        }));
    }
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(freeze_bdev(sb_->s_bdev), 0);
        // While frozen, all cached data must be on the device and no write may be inside the gate,
        // although the writers keep trying.
        EXPECT_EQ(simfs_dirty_blocks(sb_), 0);
        EXPECT_EQ(simfs_gate_active(sb_), 0);
        ASSERT_EQ(thaw_bdev(sb_->s_bdev), 0);
    }
    for (auto *t : tasks)
        platform_join_task(t);
    ASSERT_EQ(simfs_sync(sb_), 0);
    for (int w = 0; w < writers; w++) {
        for (u32 slot = 0; slot < 16; slot++) {
            // For slot 0, 200 % 16 = 8 gives 192; for slot 9, 191 % 16 = 15 gives 185, and 185 %
            // 16 is 9. A slot is below 16, so the unsigned subtraction cannot wrap.
            u32 last = rounds - ((rounds - slot) % 16); // last gen with gen % 16 == slot
            EXPECT_EQ(device_generation((u64)w * 16 + slot), (long)last) << w << " " << slot;
        }
    }
}

TEST_F(simfs_io, write_through_reaches_the_device_at_once) {
    simfs_options opts;
    opts.write_through = true;
    ASSERT_FALSE(IS_ERR(mount(opts)));
    ASSERT_EQ(simfs_write_stamp(sb_, 2, 4), 0);
    // No sync comes between the write and these checks, so the write itself must have reached the
    // device.
    EXPECT_EQ(simfs_dirty_blocks(sb_), 0);
    EXPECT_EQ(device_generation(2), 4);
    // Blocks are numbered from 0, so the block count is the first number past the end.
    EXPECT_EQ(simfs_write_stamp(sb_, simfs_nr_blocks(sb_), 1), -EINVAL);
}

// Blocks are numbered from the partition's start, and writeback reaches
// bio-based disks through their own submit_bio.
class simfs_device : public PlatformTest {};

TEST_F(simfs_device, partition_and_bio_based_disks) {
    struct {
        bool bio_based;
        int partno;
    } cases[] = {{false, 1}, {true, 0}, {true, 2}};
    for (const auto &c : cases) {
        memdisk_options opts;
        opts.name = "sdy";
        opts.size_bytes = disk_bytes;
        opts.bio_based = c.bio_based;
        // Start and length are in 512-byte sectors: partition 2 starts at 8192 * 512 = 4 MiB and
        // is 2 MiB long, which makes 512 blocks of 4096 bytes.
        opts.partitions = {{2048, 4096}, {8192, 4096}};
        struct memdisk *md = memdisk_create(opts);
        ASSERT_NE(md, nullptr);
        struct super_block *sb = simfs_mount(memdisk_devt(md, c.partno), nullptr);
        ASSERT_FALSE(IS_ERR(sb));
        // memdisk_read() counts from the start of the disk, so the partition's offset is added by
        // hand. Partition 0 is the whole disk and needs none.
        u64 start = c.partno ? opts.partitions[c.partno - 1].start * SECTOR_SIZE : 0;
        EXPECT_EQ(simfs_nr_blocks(sb), c.partno ? 4096 * SECTOR_SIZE / 4096 : disk_bytes / 4096);
        ASSERT_EQ(simfs_write_stamp(sb, 3, 11), 0);
        ASSERT_EQ(simfs_sync(sb), 0);
        std::vector<u8> buf(4096);
        memdisk_read(md, start + 3 * 4096, buf.data(), buf.size());
        u64 b;
        u32 g;
        EXPECT_TRUE(simfs_stamp_decode(buf.data(), buf.size(), &b, &g)) << c.partno;
        // The stamp holds the number within the file system, not the position on the disk.
        EXPECT_EQ(b, 3u);
        EXPECT_EQ(g, 11u);
        // One dirty block must cost one device write, on the request-based and the bio-based path
        // alike.
        EXPECT_EQ(memdisk_get_stats(md).writes, 1u);
        // These disks are not the fixture's, so each case unmounts and destroys its own, in that
        // order, before the next reuses the name.
        EXPECT_EQ(simfs_unmount(sb), 0);
        memdisk_destroy(md);
    }
}

} // namespace

// A file on the file system: its writes need the freeze protection. write(2)
// takes it (vfs_write); a method called directly relies on its caller
// (kernel_write and the file-system-internal callers take it). Without it a
// write lands in a frozen file system; the model reports the missing
// protection whether or not a freeze is on, as 6.12's lockdep assertion
// file_write_started does, so the fault shows on every run.
TEST_F(simfs_file_writes, methods_without_freeze_protection_reported) {
    ASSERT_FALSE(IS_ERR(mount()));
    std::string path = testing::TempDir() + "simfs_file_writes_" + std::to_string(getpid());
    hostfile_options opts;
    // Ties the file to the mounted super block, whose freeze protection its write methods then
    // expect.
    opts.sb = sb_;
    struct file *file = hostfile_open_file(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &opts);
    ASSERT_FALSE(IS_ERR(file));
    char buf[512] = {'x'};
    loff_t pos = 0;
    int before = platform_bug_count();
    // With no hook set the reports are still counted, as the difference below shows. The previous
    // hook goes back right after the three deliberate calls.
    platform_bug_hook_t saved = platform_set_bug_hook(nullptr);
    // The missing protection is reported, but the write still goes through and returns its full
    // length.
    EXPECT_EQ(file->f_op->write(file, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
    EXPECT_EQ(file->f_op->fallocate(file, 0, 0, 4096), 0);
    struct iovec iov = {buf, sizeof(buf)};
    struct iov_iter iter;
    iov_iter_init(&iter, ITER_SOURCE, &iov, 1, sizeof(buf));
    // write_iter takes its file and position from the kiocb; zeroing it makes the write start at
    // offset 0.
    struct kiocb kiocb = {};
    kiocb.ki_filp = file;
    EXPECT_EQ(file->f_op->write_iter(&kiocb, &iter), (ssize_t)sizeof(buf));
    platform_set_bug_hook(saved);
    EXPECT_EQ(platform_bug_count() - before, 3) << "write, fallocate and write_iter unprotected";
    expect_bugs(3);

    // Repeats two of the calls inside the bracket that a direct caller owes. Start and end must
    // pair up, because a freeze waits for writes that are still under way.
    file_start_write(file);
    EXPECT_TRUE(sb_write_started(sb_));
    EXPECT_EQ(file->f_op->write(file, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
    EXPECT_EQ(file->f_op->fallocate(file, 0, 0, 8192), 0);
    file_end_write(file);
    EXPECT_FALSE(sb_write_started(sb_));

    // write(2) takes the protection itself, and so waits for a thaw.
    int fd = install_file(file);
    ASSERT_GE(fd, 0);
    // Run once before the freeze, to show that the call works when nothing holds it back.
    EXPECT_EQ(sys_pwrite(fd, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
    ASSERT_EQ(freeze_bdev(sb_->s_bdev), 0);
    std::atomic<bool> written{false};
    struct task_struct *writer = platform_start_process("writer", nullptr, [&] {
        // The writer opens its own descriptor by path, without O_CREAT or O_TRUNC, so the data
        // write is what meets the gate.
        int wfd = hostfile_open(path.c_str(), O_WRONLY, 0600, &opts);
        EXPECT_EQ(sys_pwrite(wfd, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
        written = true;
        sys_close(wfd);
    });
    ASSERT_TRUE(eventually([&] { return written || simfs_gate_waiting(sb_) == 1; }))
        << "the writer never reached the frozen file system's gate";
    // The gate shows a waiter, or written is already set; only the first is right while the freeze
    // lasts.
    EXPECT_FALSE(written) << "write(2) went through a frozen file system";
    EXPECT_EQ(thaw_bdev(sb_->s_bdev), 0);
    platform_join_task(writer);
    EXPECT_TRUE(written);
    // Closed before the test ends, since TearDown unmounts the super block this file refers to.
    sys_close(fd);
    unlink(path.c_str());
}
