// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/snapshot_fixture.h"
#include "support/test_bio.h"
#include "support/wait_for.h"

#include "driver/common/globals.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "driver/snapdev/virt_request.h"
#include "driver/store/io_thread.h"
#include "platform/bio.h"
#include "platform/model/blkdev.h"
#include "platform/model/clock.h"
#include "platform/model/memory.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"
#include "platform/slab.h"
#include "platform/syscalls.h"
#include "platform/time.h"

namespace {

std::string error(const std::string &text) {
    return "vsk: ERROR: " + text;
}

// A request still running after this long would later complete into a
// record that is gone: the run ends here instead.
void wait_done(done_rec *rec) {
    if (!wait_for([rec] { return rec->done.load() != 0; }, "the request completed"))
        std::abort();
}

u32 all_gen_1(u64) {
    return 1; // SnapshotTest::GEN_AT_START
}

} // namespace

class virt_request_test : public SnapshotTest {
  protected:
    void SetUp() override {
        SnapshotTest::SetUp();
        ASSERT_TRUE(start_session());
    }

    struct block_device *snap_bdev() {
        return clone()->disk->part0;
    }

    // A request of len bytes at a snapshot sector, one page per 4096 bytes,
    // filled with c.
    struct bio *make_bio(int op, u64 sector, unsigned len, char c, done_rec *rec,
                         struct block_device *bdev = nullptr) {
        unsigned pages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
        struct bio *bio =
            bio_alloc(bdev ? bdev : snap_bdev(), (unsigned short)pages, op, GFP_KERNEL);
        for (unsigned i = 0; i < pages; i++) {
            struct page *page = alloc_page(GFP_KERNEL);
            memset(page_address(page), c, PAGE_SIZE);
            unsigned n = len - i * PAGE_SIZE < PAGE_SIZE ? len - i * PAGE_SIZE : PAGE_SIZE;
            bio_add_page(bio, page, n, 0);
        }
        bio->bi_iter.bi_sector = sector;
        bio->bi_end_io = test_endio;
        bio->bi_private = rec;
        return bio;
    }

    int bit(struct spbm *map, u64 block) { return spbm_check_bit(map, block); }
    std::string stamp(u64 block, u32 gen) {
        std::string s(block_size_, '\0');
        simfs_stamp_fill(s.data(), s.size(), block, gen);
        return s;
    }
    int error_lines_since(uint64_t since) {
        int n = 0;
        for (const auto &l : printk_lines_since(since))
            n += l.text.rfind("vsk: ERROR:", 0) == 0;
        return n;
    }
};

TEST_F(virt_request_test, whole_snapshot_reads_as_the_partition_at_the_start) {
    long result = 0;
    std::string data = child_read(P1_SECTORS * SECTOR_SIZE, 0, &result);
    EXPECT_EQ(result, (long)(P1_SECTORS * SECTOR_SIZE));
    EXPECT_EQ(stamp_mismatches(data, 0, all_gen_1), "");
    EXPECT_EQ(data, live_bytes(0, data.size()));
    for (u64 b : {0ULL, 1ULL, 1000ULL, 2047ULL})
        EXPECT_EQ(bit(cs_->reading, b), 0);
    EXPECT_EQ(get_users(cs_), 1u); // the IO thread's own
}

TEST_F(virt_request_test, whole_block_write_reads_back_without_a_copy_read) {
    const u64 block = 5;
    std::string data(block_size_, 'W');
    long wrote = 0;
    memdisk_stats before = memdisk_get_stats(md_);
    as_child("writer", [&] { wrote = snap_pwrite(data.data(), data.size(), block * block_size_); });
    EXPECT_EQ(wrote, (long)block_size_);
    EXPECT_EQ(memdisk_get_stats(md_).reads, before.reads); // nothing copied
    EXPECT_EQ(bit(cs_->cowed, block), 1);
    EXPECT_EQ(bit(cs_->copying, block), 0);

    EXPECT_EQ(child_read(block_size_, block * block_size_), data);
    EXPECT_EQ(live_bytes(block * block_size_, block_size_), stamp(block, GEN_AT_START));
    // The neighbours still read from the live partition.
    EXPECT_EQ(
        stamp_mismatches(child_read(block_size_, (block + 1) * block_size_), block + 1, all_gen_1),
        "");
}

TEST_F(virt_request_test, partial_writes_land_on_the_saved_old_block) {
    struct {
        u64 off; // bytes into the snapshot
        unsigned len;
    } cases[] = {
        {7 * 4096, 512}, {8 * 4096 + 1024, 512}, {9 * 4096 + 3584, 512}, {11 * 4096 + 1024, 6144}};
    for (const auto &c : cases) {
        std::string data(c.len, 'P');
        long wrote = 0;
        as_child("writer", [&] { wrote = snap_pwrite(data.data(), c.len, c.off); });
        EXPECT_EQ(wrote, (long)c.len);

        u64 first = c.off / block_size_, last = (c.off + c.len - 1) / block_size_;
        std::string expect;
        for (u64 b = first; b <= last; b++)
            expect += stamp(b, GEN_AT_START);
        expect.replace(c.off - first * block_size_, c.len, data);
        EXPECT_EQ(child_read(expect.size(), first * block_size_), expect) << c.off;
        EXPECT_EQ(live_bytes(first * block_size_, expect.size()).substr(0, block_size_),
                  stamp(first, GEN_AT_START));
        for (u64 b = first; b <= last; b++) {
            EXPECT_EQ(bit(cs_->cowed, b), 1);
            EXPECT_EQ(bit(cs_->copying, b), 0);
        }
    }
}

TEST_F(virt_request_test, saved_blocks_are_served_by_the_store_not_the_partition) {
    const u64 block = 20;
    std::string data(512, 'S');
    as_child("writer", [&] { EXPECT_EQ(snap_pwrite(data.data(), 512, block * block_size_), 512); });
    // Reads of the partition now fail there; the saved block does not need it.
    memdisk_fail_range(md_, 0, P1_START + block * 8, 8);
    long result = 0;
    std::string got = child_read(block_size_, block * block_size_, &result);
    EXPECT_EQ(result, (long)block_size_);
    EXPECT_EQ(got.substr(0, 512), data);
    EXPECT_EQ(got.substr(512), stamp(block, GEN_AT_START).substr(512));
    // An unsaved block of the failing range reports the partition's error.
    memdisk_fail_range(md_, 0, P1_START + (block + 1) * 8, 8);
    child_read(block_size_, (block + 1) * block_size_, &result);
    EXPECT_EQ(result, -EIO);
    memdisk_fail_clear(md_);
}

TEST_F(virt_request_test, a_read_is_resubmitted_while_the_block_is_being_read_or_copied) {
    const u64 block = 30;
    for (bool copying : {false, true}) {
        struct spbm *held = copying ? cs_->copying : cs_->reading;
        ASSERT_EQ(spbm_set_bit(held, block), 1);
        done_rec rec;
        std::thread reader(
            [&] { submit_bio_noacct(make_bio(REQ_OP_READ, block * 8, block_size_, '?', &rec)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(rec.done.load(), 0);

        std::string want = stamp(block, GEN_AT_START);
        if (copying) {
            // What a copy's completion does: queue the saved block, then mark
            // it cowed, then clear copying. The read then comes from the store.
            want = std::string(block_size_, 'C');
            done_rec w;
            io_thread_queue_bio(cs_->io_threads,
                                make_bio(REQ_OP_WRITE, block * 8, block_size_, 'C', &w));
            ASSERT_EQ(spbm_set_bit(cs_->cowed, block), 1);
            wait_done(&w);
        }
        ASSERT_EQ(spbm_unset_bit(held, block), 1);
        reader.join();
        wait_done(&rec);
        EXPECT_EQ(rec.status, BLK_STS_OK);
        EXPECT_EQ(rec.data, want);
        EXPECT_EQ(bit(cs_->reading, block), 0);
    }
}

TEST_F(virt_request_test, a_failed_session_fails_every_request_without_a_line) {
    invalidate_session(cs_, "FILE ERROR");
    uint64_t since = printk_seq();
    long r = 0, w = 0;
    std::string data(block_size_, 'x');
    as_child("user", [&] {
        char buf[4096];
        r = snap_pread(buf, sizeof(buf), 0);
        w = snap_pwrite(data.data(), data.size(), 0);
    });
    EXPECT_EQ(r, -EIO);
    EXPECT_EQ(w, -EIO);
    EXPECT_EQ(error_lines_since(since), 0) << printk_dump();
    EXPECT_EQ(bit(cs_->cowed, 0), 0);
}

TEST_F(virt_request_test, requests_without_a_clone_or_its_device_fail_with_their_line) {
    done_rec a, b;
    // A disk whose first minor names an empty slot.
    virt_request(make_bio(REQ_OP_READ, 0, 4096, '?', &a, part(0)));
    wait_done(&a);
    EXPECT_EQ(a.status, BLK_STS_IOERR);
    expect_log(3, error("IO on virtual device without clone!"));

    struct block_device *saved = clone()->bdev;
    clone()->bdev = nullptr;
    virt_request(make_bio(REQ_OP_READ, 0, 4096, '?', &b));
    clone()->bdev = saved;
    wait_done(&b);
    EXPECT_EQ(b.status, BLK_STS_IOERR);
    expect_log(3, error("clone with no bdev!"));
}

// Stricter than the kernel: there bio_split with GFP_NOIO waits for the
// set's pool instead of failing; the injected failure stands for a pool that
// never refills, where the request must still end.
TEST_F(virt_request_test, a_failed_split_fails_the_request_and_the_session) {
    // A read is cut only where its run of untouched blocks ends: block 1 is
    // saved, and the reading bits' page is there already, so that the split
    // is the allocation that fails.
    ASSERT_EQ(spbm_set_bit(cs_->cowed, 1), 1);
    ASSERT_EQ(spbm_set_bit(cs_->reading, 0), 1);
    ASSERT_EQ(spbm_unset_bit(cs_->reading, 0), 1);
    struct {
        int op;
        u64 sector;
        unsigned len;
    } cases[] = {{REQ_OP_WRITE, 16, 8192}, // larger than a block
                 {REQ_OP_WRITE, 20, 4096}, // across a boundary
                 {REQ_OP_READ, 0, 8192}};  // a run shorter than the read
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sector);
        done_rec rec;
        struct bio *bio = make_bio(c.op, c.sector, c.len, '?', &rec);
        uint64_t since = printk_seq();
        memory_fail_kind("kmalloc");
        virt_request(bio);
        memory_fail_clear();
        wait_done(&rec);
        EXPECT_EQ(rec.status, BLK_STS_IOERR);
        EXPECT_STREQ(cs_->error_msg, "VIRT FILE SPLIT");
        EXPECT_EQ(lines_since(since, 3, error("VIRT_REQUEST: Failed to split bio.")), 1)
            << printk_dump();
        EXPECT_EQ(bit(cs_->reading, 0), 0);
        atomic_set(&cs_->error, 0);
        memset(cs_->error_msg, 0, SESSION_ERROR_MSG_LEN);
    }
}

// The snapshot device has no write cache and no discard: the block layer
// ends an empty flush at once and fails a discard or write-zeroes as not
// supported, so none reaches virt_request, and no block is touched.
TEST_F(virt_request_test, flush_and_discard_end_in_the_block_layer) {
    struct {
        const char *name;
        blk_opf_t opf;
        unsigned int len;
        blk_status_t status;
    } cases[] = {
        {"empty flush", REQ_OP_WRITE | REQ_PREFLUSH, 0, BLK_STS_OK},
        {"discard", REQ_OP_DISCARD, 8 * 4096, BLK_STS_NOTSUPP},
        {"write zeroes", REQ_OP_WRITE_ZEROES, 4096, BLK_STS_NOTSUPP},
    };
    for (const auto &c : cases) {
        memdisk_stats before = memdisk_get_stats(md_);
        done_rec rec;
        struct bio *bio = make_bio(REQ_OP_READ, 0, 0, '?', &rec);
        bio->bi_opf = c.opf;
        bio->bi_iter.bi_size = c.len; // a range without data
        submit_bio(bio);
        wait_done(&rec);
        EXPECT_EQ(rec.status, c.status) << c.name;
        EXPECT_EQ(memdisk_get_stats(md_).reads, before.reads) << c.name;
        for (u64 b = 0; b < 8; b++) {
            EXPECT_EQ(bit(cs_->copying, b), 0) << c.name << b;
            EXPECT_EQ(bit(cs_->cowed, b), 0) << c.name << b;
        }
        EXPECT_FALSE(is_error(cs_)) << c.name;
    }
}

TEST_F(virt_request_test, a_forward_without_memory_clears_its_reading_bit) {
    const u64 block = 40;
    done_rec rec;
    struct bio *bio = make_bio(REQ_OP_READ, block * 8, block_size_, '?', &rec);
    ASSERT_EQ(spbm_set_bit(cs_->reading, block), 1);
    memory_fail_kind("kmalloc");
    _virt_request_forward(cs_, cs_->bdev, block, bio);
    memory_fail_clear();
    wait_done(&rec);
    EXPECT_EQ(rec.status, BLK_STS_IOERR);
    EXPECT_EQ(bit(cs_->reading, block), 0);
    expect_log(3, error("VIRT_REQUEST_READ: Failed to allocate fi."));
    EXPECT_EQ(get_users(cs_), 1u);
}

// A finished read's record serves the next read: no allocation, so none can fail.
TEST_F(virt_request_test, a_forward_reuses_a_finished_reads_record) {
    done_rec first, second;
    virt_request(make_bio(REQ_OP_READ, 60 * 8, block_size_, '?', &first));
    wait_done(&first);
    ASSERT_EQ(first.status, BLK_STS_OK);
    struct bio *bio = make_bio(REQ_OP_READ, 61 * 8, block_size_, '?', &second);
    memory_fail_kind("kmalloc");
    virt_request(bio);
    wait_done(&second);
    memory_fail_clear();
    EXPECT_EQ(second.status, BLK_STS_OK);
    EXPECT_EQ(bit(cs_->reading, 61), 0);
}

// A bit that cannot be set (no page for its region) fails the request and the
// session with the reason of the step that needed it.
struct bit_failure {
    const char *name;
    int op;
    unsigned len; // at the start of block 50
    const char *line;
    const char *reason;
};

class virt_request_bit_failure : public virt_request_test,
                                 public ::testing::WithParamInterface<bit_failure> {};

TEST_P(virt_request_bit_failure, fails_request_and_session) {
    const bit_failure &f = GetParam();
    const u64 block = 50;
    done_rec rec;
    struct bio *bio = make_bio(f.op, block * 8, f.len, 'z', &rec);
    memory_fail_kind("kmalloc"); // the bitmaps' lists
    if (f.op == REQ_OP_READ)
        _virt_request_read(cs_, cs_->bdev, bio);
    else
        _virt_request_write(cs_, cs_->bdev, bio);
    memory_fail_clear();
    wait_done(&rec);
    EXPECT_EQ(rec.status, BLK_STS_IOERR);
    expect_log(3, error(f.line));
    EXPECT_STREQ(cs_->error_msg, f.reason);
    EXPECT_EQ(bit(cs_->copying, block), 0);
    EXPECT_EQ(bit(cs_->reading, block), 0);
}

INSTANTIATE_TEST_SUITE_P(
    bits, virt_request_bit_failure,
    ::testing::Values(bit_failure{"read", REQ_OP_READ, 4096, "Read failed to set reading bit 50",
                                  "VIRT READ BIT"},
                      bit_failure{"partial_write", REQ_OP_WRITE, 512,
                                  "Write failed to set copying bit 50", "VIRT COPYING BIT"},
                      bit_failure{"whole_block_write", REQ_OP_WRITE, 4096,
                                  "Write failed to set copying bit 50", "VIRT FWC COPY BIT"}),
    [](const auto &info) { return std::string(info.param.name); });

// The write is queued before the cowed bit is set, so the IO thread may have
// stored it before the session failed; either way the session is failed.
TEST_F(virt_request_test, a_queued_write_whose_cowed_bit_fails_fails_the_session) {
    const u64 block = 60;
    // The copying bitmap keeps a spare list from this set and clear, so only
    // the cowed bitmap needs a fresh list.
    ASSERT_EQ(spbm_set_bit(cs_->copying, block), 1);
    ASSERT_EQ(spbm_unset_bit(cs_->copying, block), 1);
    done_rec rec;
    struct bio *bio = make_bio(REQ_OP_WRITE, block * 8, block_size_, 'z', &rec);
    memory_fail_kind("kmalloc");
    _virt_request_write(cs_, cs_->bdev, bio);
    memory_fail_clear();
    wait_done(&rec);
    expect_log(3, error("Failed to set cowed bit on endIO!"));
    EXPECT_STREQ(cs_->error_msg, "VIRT SUBMIT COPY BIT");
    EXPECT_EQ(bit(cs_->copying, block), 0);
}

TEST_F(virt_request_test, a_partial_write_whose_copy_cannot_be_issued_fails) {
    const u64 block = 70;
    done_rec rec;
    struct bio *bio = make_bio(REQ_OP_WRITE, block * 8, 512, 'z', &rec);
    // The copying bit can be set (pages still come, and its table is made
    // beforehand); the copy's own allocations fail. The bit stays set: the
    // session is failed anyway. Stricter than the kernel for the copy's bio,
    // whose set's pool the kernel waits for (a pool that never refills); the
    // record's allocation fails there under failslab.
    ASSERT_EQ(spbm_set_bit(cs_->copying, block), 1);
    ASSERT_EQ(spbm_unset_bit(cs_->copying, block), 1);
    memory_fail_kind("kmalloc");
    _virt_request_write(cs_, cs_->bdev, bio);
    memory_fail_clear();
    wait_done(&rec);
    EXPECT_EQ(rec.status, BLK_STS_IOERR);
    expect_log(3, error("Write failed to copy block 70"));
    EXPECT_STREQ(cs_->error_msg, "VIRT WRITE COW");
    EXPECT_EQ(bit(cs_->copying, block), 1);
}

class virt_request_small_blocks : public virt_request_test {
  protected:
    void SetUp() override {
        block_size_ = 1024;
        virt_request_test::SetUp();
    }
};

TEST_F(virt_request_small_blocks, requests_are_cut_at_block_boundaries) {
    // Saved blocks and untouched ones side by side: blocks 3 and 6 live in
    // the store, the others on the partition.
    std::string saved(block_size_, 'K');
    as_child("writer", [&] {
        EXPECT_EQ(snap_pwrite(saved.data(), block_size_, 3 * block_size_), (long)block_size_);
        EXPECT_EQ(snap_pwrite(saved.data(), 512, 6 * block_size_ + 512), 512);
    });
    std::string image;
    for (u64 b = 0; b < 16; b++)
        image += stamp(b, GEN_AT_START);
    image.replace(3 * block_size_, block_size_, saved);
    image.replace(6 * block_size_ + 512, 512, std::string(512, 'K'));

    struct {
        u64 off;
        unsigned len;
    } cases[] = {{0, 3 * 1024},  {512, 1024},           {1536, 2048},          {2560, 4096},
                 {0, 16 * 1024}, {6 * 1024 + 512, 512}, {5 * 1024 + 512, 2048}};
    for (const auto &c : cases) {
        long result = 0;
        EXPECT_EQ(child_read(c.len, c.off, &result), image.substr(c.off, c.len)) << c.off;
        EXPECT_EQ(result, (long)c.len);
    }
}

// Reads that reach the live partition, and the reading bits that the blocks
// of each held as it arrived there (4 KiB blocks).
static std::atomic<int> live_reads{0};
static std::atomic<int> run_bits_held{0};
static struct cow_session *run_session = nullptr;
static sector_t run_offset = 0; // of the partition on its disk
static void count_live_read(struct bio *bio) {
    if (!bio || op_is_write(bio->bi_opf) || !run_session || bio->bi_bdev != run_session->bdev)
        return;
    live_reads++;
    // Remapped already: in the whole disk's sectors.
    sector_t start = bio->bi_iter.bi_sector - run_offset;
    for (u64 b = start / 8; b <= (start + bio_sectors(bio) - 1) / 8; b++)
        run_bits_held += spbm_check_bit(run_session->reading, b);
}

// A read over untouched blocks goes to the live partition as one request for
// each run between saved blocks, every block of a run holding its reading bit
// while it is there (a live write to any of them waits), and none after.
TEST_F(virt_request_test, untouched_runs_are_read_from_the_partition_in_one_request) {
    struct {
        const char *name;
        std::vector<u64> saved; // among blocks 100-115
        u64 sector;             // of the read, 16 blocks long, within one block of 100
        int live_reads;         // requests that reach the partition
        int bits_held;          // of the blocks each request spans, summed
    } cases[] = {
        {"no block saved", {}, 100 * 8, 1, 16},
        {"one saved in the middle", {107}, 100 * 8, 2, 7 + 8},
        {"first and last saved", {100, 115}, 100 * 8, 1, 14},
        {"unaligned start, a partial last block", {}, 100 * 8 + 3, 1, 17},
    };
    run_session = cs_;
    run_offset = P1_START;
    blk_model_set_submit_hook(count_live_read);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string image;
        for (u64 b = 100; b < 117; b++)
            image += stamp(b, GEN_AT_START);
        for (u64 b : c.saved) {
            std::string data(block_size_, (char)('a' + b % 26));
            as_child("writer", [&] {
                EXPECT_EQ(snap_pwrite(data.data(), data.size(), b * block_size_),
                          (long)block_size_);
            });
            image.replace((b - 100) * block_size_, block_size_, data);
        }
        live_reads = 0;
        run_bits_held = 0;
        done_rec rec;
        submit_bio_noacct(make_bio(REQ_OP_READ, c.sector, 16 * block_size_, '?', &rec));
        wait_done(&rec);
        EXPECT_EQ(rec.status, BLK_STS_OK);
        u64 off = (c.sector - 100 * 8) * SECTOR_SIZE;
        EXPECT_TRUE(rec.data == image.substr(off, 16 * block_size_));
        EXPECT_EQ(live_reads.load(), c.live_reads);
        EXPECT_EQ(run_bits_held.load(), c.bits_held);
        for (u64 b = 100; b < 117; b++)
            EXPECT_EQ(bit(cs_->reading, b), 0) << b;
        EXPECT_EQ(get_users(cs_), 1u);
        for (u64 b : c.saved) // the next case starts from untouched blocks again
            ASSERT_EQ(spbm_unset_bit(cs_->cowed, b), 1);
    }
    blk_model_set_submit_hook(nullptr);
    run_session = nullptr;
}

// The blocks of the longest read that reaches the live partition.
static std::atomic<u64> longest_live_read{0};
static std::atomic<u64> live_blocks{0}; // spanned by those reads, summed
static void note_live_read(struct bio *bio) {
    count_live_read(bio);
    if (!bio || op_is_write(bio->bi_opf) || !run_session || bio->bi_bdev != run_session->bdev)
        return;
    u64 blocks = bio_sectors(bio) / 8;
    live_blocks += blocks;
    if (blocks > longest_live_read)
        longest_live_read = blocks;
}

// A run of untouched blocks longer than one forwarded read may span goes to
// the partition in pieces of at most that many blocks, each holding only its
// own blocks' reading bits; the read as a whole is still the partition's data.
TEST_F(virt_request_test, a_long_untouched_run_is_read_in_pieces_of_the_run_cap) {
    const u64 first = 1000;
    const u64 cap = 256; // blocks one forwarded read may span, 1 MiB
    const u64 blocks = cap + 44;
    std::string image;
    for (u64 b = first; b < first + blocks; b++)
        image += stamp(b, GEN_AT_START);
    run_session = cs_;
    run_offset = P1_START;
    live_reads = 0;
    run_bits_held = 0;
    longest_live_read = 0;
    live_blocks = 0;
    blk_model_set_submit_hook(note_live_read);
    done_rec rec;
    submit_bio_noacct(
        make_bio(REQ_OP_READ, first * 8, (unsigned)(blocks * block_size_), '?', &rec));
    wait_done(&rec);
    blk_model_set_submit_hook(nullptr);
    run_session = nullptr;
    EXPECT_EQ(rec.status, BLK_STS_OK);
    EXPECT_TRUE(rec.data == image);
    // The partition's own limits may cut a piece further; none is longer.
    EXPECT_EQ(longest_live_read.load(), cap);
    EXPECT_EQ(run_bits_held.load(), (int)live_blocks.load());
    for (u64 b = first; b < first + blocks; b++)
        EXPECT_EQ(bit(cs_->reading, b), 0) << b;
    EXPECT_EQ(get_users(cs_), 1u);
}

// A read cut into block pieces fails as a whole when any piece fails, the
// first piece, one in the middle or the rest that was cut from; the pieces
// that succeeded leave no reading bit behind and no users count.
TEST_F(virt_request_test, a_cut_read_carries_the_status_of_a_failing_piece) {
    const u64 first = 80;
    for (u64 failing : {first, first + 1, first + 2}) {
        memdisk_fail_range(md_, 0, P1_START + failing * 8, 8);
        done_rec rec;
        struct bio *bio = make_bio(REQ_OP_READ, first * 8, 3 * block_size_, '?', &rec);
        submit_bio_noacct(bio);
        wait_done(&rec);
        memdisk_fail_clear(md_);
        EXPECT_EQ(rec.status, BLK_STS_IOERR) << failing;
        for (u64 b = first; b < first + 3; b++)
            EXPECT_EQ(bit(cs_->reading, b), 0) << b;
        EXPECT_EQ(get_users(cs_), 1u);
        EXPECT_TRUE(is_valid_session(cs_));
    }
    // And without a failure the same read brings the three blocks.
    done_rec rec;
    submit_bio_noacct(make_bio(REQ_OP_READ, first * 8, 3 * block_size_, '?', &rec));
    wait_done(&rec);
    EXPECT_EQ(rec.status, BLK_STS_OK);
    EXPECT_TRUE(rec.data == stamp(first, 1) + stamp(first + 1, 1) + stamp(first + 2, 1));
}

// The IO thread ends once its session failed and its queue is empty. A
// request that passed the session check just before the failure reaches the
// queue after that: it must fail at once, not wait for a stop that its open
// snapshot device then refuses. Both producers are covered: a snapshot read
// of a saved block and the copy of a live write.
TEST_F(virt_request_test, a_request_queued_after_the_io_thread_ended_fails_at_once) {
    const u64 saved = 80, live = 81;
    platform_set_clock_speed(50.0); // the thread sees the failure at its next time-out
    ASSERT_EQ(spbm_set_bit(cs_->cowed, saved), 1);
    invalidate_session(cs_, "FILE IO ERROR");
    unsigned long deadline = jiffies + 4 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
    while (iot_.result.load() == -100 && time_before(jiffies, deadline))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(iot_.result.load(), 0) << "the IO thread did not end";
    // The window between the session check and the queuing, held open: the
    // session looks valid to the request, its thread is gone.
    atomic_set(&cs_->error, 0);
    memset(cs_->error_msg, 0, SESSION_ERROR_MSG_LEN);

    std::atomic<bool> read_done{false};
    long r = 0;
    std::thread reader([&] {
        as_child("user", [&] {
            char buf[4096];
            r = snap_pread(buf, sizeof(buf), saved * block_size_);
        });
        read_done.store(true);
    });
    deadline = jiffies + 4 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
    while (!read_done.load() && time_before(jiffies, deadline))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    bool hung = !read_done.load();
    if (hung)
        io_thread_fail_queued(cs_->io_threads); // lets the reader go
    reader.join();
    EXPECT_FALSE(hung) << "the read was queued to the ended thread";
    EXPECT_EQ(r, -EIO);

    // The copy is handed over in its own completion and freed with its
    // page there (the leak check at the end sees a page kept).
    EXPECT_EQ(test_write_sync(part(1), live * (block_size_ / 512), std::string(block_size_, 'L')),
              0);
    deadline = jiffies + 4 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
    while ((!bit(cs_->cowed, live) || bit(cs_->copying, live)) && time_before(jiffies, deadline))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(bit(cs_->cowed, live), 1); // the copy was made and handed over
    EXPECT_EQ(bit(cs_->copying, live), 0);
    EXPECT_EQ(atomic_read(&cs_->io_threads->threads[0]->bio_list_count), 0);

    uint64_t since = printk_seq();
    stop_session(); // expects the snapshot device's shutdown to succeed
    EXPECT_EQ(error_lines_since(since), 0) << printk_dump();
}

class virt_request_tracked : public virt_request_test {
  protected:
    void SetUp() override {
        change_tracking_ = true;
        virt_request_test::SetUp();
    }
    long write_block(u64 block) {
        std::string data(block_size_, 'W');
        long wrote = 0;
        as_child("writer",
                 [&] { wrote = snap_pwrite(data.data(), data.size(), block * block_size_); });
        return wrote;
    }
};

// A write of the snapshot device is recorded for the session's change
// tracking; once that is in error it records nothing, and says nothing write
// after write (the agent learns of the error from its next retrieval).
TEST_F(virt_request_tracked, a_tracking_in_error_takes_snapshot_writes_without_a_line) {
    int before = atomic_read(&record_list_lenght);
    EXPECT_EQ(write_block(5), (long)block_size_);
    EXPECT_EQ(atomic_read(&record_list_lenght), before + 1);

    cts_set_error(cs_->cts);
    uint64_t since = printk_seq();
    for (u64 block = 6; block < 9; block++)
        EXPECT_EQ(write_block(block), (long)block_size_);
    EXPECT_EQ(atomic_read(&record_list_lenght), before + 1);
    EXPECT_EQ(lines_since(since, 3, error("record_change Error!")), 0) << printk_dump();
}
