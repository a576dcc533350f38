// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store_fixture.h"

#include "driver/control/kernel_functions.h"
#include "platform/blkdev.h"
#include "platform/model/clock.h"
#include "platform/model/memory.h"
#include "platform/ratelimit.h"
#include "platform/sched.h"
#include "platform/sprintf.h"
#include "platform/uio.h"

namespace {

// Formats through the platform's scnprintf rather than the host library, so that an address in an
// expected line is spelled the way the module's own log lines spell it.
std::string text_of_ptr(const void *p) {
    char buf[64];
    scnprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// ---- placement ----------------------------------------------------------

class store_placement : public StoreTest {};

// Slots are given out in order of first write, not by chunk number, and a second write to a placed
// chunk must reuse its slot. The steps run on one session, so each expected offset depends on the
// steps before it.
TEST_F(store_placement, processBVEC_first_writes_take_slots_in_order) {
    struct step {
        u64 sector;
        unsigned len;
        char fill;
        off_t file_offset; // where the piece must land
        u64 next_slot;     // after the step
    };
    // A chunk is 32 blocks. Sector 100 * 8 is block 100, which is chunk 3, block 4, and as the
    // second chunk touched it lands in slot 1 at 131072 + 4 * 4096. Sector 40 * 8 + 7 is block 40,
    // which is chunk 1, block 8, sector 7, and lands in slot 2.
    const step steps[] = {
        {5 * 8, B, 'a', 5 * B, 1},                    // chunk 0 gets slot 0
        {100 * 8, B, 'b', VSK_CHUNK_SIZE + 4 * B, 2}, // chunk 3 gets slot 1
        {6 * 8, B, 'c', 6 * B, 2},                    // chunk 0 again: no new slot
        {5 * 8 + 3, 512, 'd', 5 * B + 3 * 512, 2},    // sector path inside block 5
        {40 * 8 + 7, 512, 'e', 2 * VSK_CHUNK_SIZE + 8 * B + 7 * 512, 3}, // chunk 1, slot 2
    };
    open_store();
    for (const step &s : steps) {
        SCOPED_TRACE(s.sector);
        ASSERT_EQ(put(s.sector, bytes(s.fill, s.len)), (int)s.len);
        EXPECT_EQ(next_slot_, s.next_slot);
    }
    // The last piece is still in the window at this point, so the flush must report a positive
    // byte count. Without it the host file would lack the 'e' sector.
    ASSERT_GT(flush_ub(file_, &write_ub_, 1), 0);

    // Built in write order: 'd' goes in after 'a' because it overwrites one sector in the middle
    // of the same block.
    std::string expected_slot0 = bytes('\0', VSK_CHUNK_SIZE);
    expected_slot0.replace(5 * B, B, bytes('a', B));
    expected_slot0.replace(6 * B, B, bytes('c', B));
    expected_slot0.replace(5 * B + 3 * 512, 512, bytes('d', 512));
    EXPECT_EQ(host_bytes(0, VSK_CHUNK_SIZE), expected_slot0);
    EXPECT_EQ(host_bytes(VSK_CHUNK_SIZE + 4 * B, B), bytes('b', B));
    // Nothing was stored in the first four blocks of slot 1. They read as zeros because placing a
    // chunk zeroes its whole slot, not just the blocks being written.
    EXPECT_EQ(host_bytes(VSK_CHUNK_SIZE, 4 * B), bytes('\0', 4 * B));
    EXPECT_EQ(host_bytes(2 * VSK_CHUNK_SIZE + 8 * B + 7 * 512, 512), bytes('e', 512));
    // The file ends on a slot boundary although the last piece stops well before it, again because
    // the whole slot is zeroed.
    EXPECT_EQ(host_size(), 3 * VSK_CHUNK_SIZE);
    EXPECT_EQ(extent_search(map_, 3)->slot, 1u);
    EXPECT_EQ(extent_search(map_, 1)->slot, 2u);
}

// Length alone does not select the whole-block path; the piece must also start on a block. This
// one covers bytes 512 of block 5 up to 512 of block 6, and treating it as a block would store it
// 512 bytes too early.
TEST_F(store_placement, processBVEC_block_sized_piece_off_block_start_takes_sector_path) {
    open_store();
    std::string data;
    // Every sector gets its own letter, so data shifted by a sector cannot compare equal.
    for (int i = 0; i < 8; i++)
        data += bytes((char)('A' + i), 512);

    ASSERT_EQ(put(5 * 8 + 1, data), (int)B);
    ASSERT_GT(flush_ub(file_, &write_ub_, 1), 0);

    EXPECT_EQ(host_bytes(5 * B + 512, B), data);
    EXPECT_EQ(host_bytes(5 * B, 512), bytes('\0', 512));
}

// Reading a chunk that has no slot is an error, and it must leave no trace: no file read, no
// zeroing, no map entry and no slot used up. Otherwise a stray read would consume space in the
// store.
TEST_F(store_placement, processBVEC_read_before_write_fails_without_io) {
    struct path_case {
        unsigned len;
        int result; // the whole-block path reports 0, the sector path -1
    };
    // The two paths log the same line but return different values, so a caller has to treat both 0
    // and -1 as failure.
    const path_case cases[] = {{B, 0}, {512, -1}};
    open_store();
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.len);
        uint64_t since = printk_seq();
        std::string out;
        EXPECT_EQ(get(5 * 8, c.len, &out), c.result);
        EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: READ BEFORE WRITE: blk: 5, RW: 0, POS: 0"), 1)
            << printk_dump();
    }
    EXPECT_EQ(counters_.reads.load(), 0);
    EXPECT_EQ(counters_.fallocates.load(), 0);
    EXPECT_EQ(extent_search(map_, 0), nullptr);
    EXPECT_EQ(next_slot_, 0u);
}

// Stands in for a file whose fallocate exists but breaks. EIO is 5, which gives the -5 in the
// expected log line.
long fallocate_eio(struct file *, int, loff_t, loff_t) {
    return -EIO;
}

// Whatever the reason fallocate cannot zero the range, the zeros must still arrive as ordinary
// writes and the call must succeed. Only an unexpected error is worth a log line; a file that
// lacks the feature is handled silently.
TEST_F(store_placement, zeroBlocks_falls_back_to_zero_writes) {
    struct zero_case {
        const char *name;
        bool fallocate;
        bool unsupported; // answers -EOPNOTSUPP: no log line
        bool fails;       // answers -EIO: logged
    };
    const zero_case cases[] = {
        {"no fallocate", false, false, false},
        {"EOPNOTSUPP", true, true, false},
        {"EIO", true, false, true},
    };
    // Static because the file opened in the last round is closed in TearDown, after this function
    // has returned, and its f_op still points at this table then.
    static struct file_operations eio_fops;
    for (const zero_case &c : cases) {
        SCOPED_TRACE(c.name);
        hostfile_options opts;
        opts.fallocate = c.fallocate;
        opts.fallocate_unsupported = c.unsupported ? FALLOC_FL_ZERO_RANGE : 0;
        if (file_)
            fput(file_);
        open_store(opts);
        if (c.fails) {
            // Starts from a copy of the real table so that writing, reading and releasing keep
            // working; only fallocate is replaced.
            eio_fops = *file_->f_op;
            eio_fops.fallocate = fallocate_eio;
            file_->f_op = &eio_fops;
        }
        // A slot full of stale bytes shows whether the zeros really arrived.
        ASSERT_EQ(pwrite(host_fd_, bytes('s', VSK_CHUNK_SIZE).data(), VSK_CHUNK_SIZE, 0),
                  (ssize_t)VSK_CHUNK_SIZE);
        uint64_t since = printk_seq();

        // Zeroing 32 blocks is 131072 bytes through a window of 61440. Two full windows go out by
        // themselves and the remaining 8192 bytes wait for the flush below, three writes in all,
        // which is exactly the limit checked at the end of the round.
        EXPECT_EQ(zeroBlocks(file_, &write_ub_, 0, B, N), 1);
        ASSERT_GE(flush_ub(file_, &write_ub_, 1), 0);

        EXPECT_EQ(host_bytes(0, VSK_CHUNK_SIZE), bytes('\0', VSK_CHUNK_SIZE));
        EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: zeroBlock: fallocate failed: -5"),
                  c.fails ? 1 : 0);
        // Counts all lines, not just the expected one, so an extra message in the silent cases
        // fails too.
        EXPECT_EQ(printk_lines_since(since).size(), c.fails ? 1u : 0u) << printk_dump();
        // The zeros stream through the window: a few large writes, not one per block.
        EXPECT_LE(counters_.writes.load(), (long)(VSK_CHUNK_SIZE / WRITE_UB_SIZE + 1));
        // The counters belong to the fixture and carry over when the file is reopened, so each
        // round has to start from zero.
        counters_.writes = 0;
    }
}

// A store whose fallocate fails does so for every chunk: the line is logged
// a burst per interval, not once per chunk, and the zeros still arrive.
TEST_F(store_placement, zeroBlocks_fallocate_failures_are_rate_limited) {
    static struct file_operations eio_fops;
    open_store(hostfile_options{});
    eio_fops = *file_->f_op;
    eio_fops.fallocate = fallocate_eio;
    file_->f_op = &eio_fops;
    double speed = platform_clock_speed();
    platform_set_clock_speed(1000);
    usleep(20000); // any window an earlier test opened is over
    platform_set_clock_speed(0.001);
    uint64_t since = printk_seq();
    for (int chunk = 0; chunk < 90; chunk++)
        ASSERT_EQ(zeroBlocks(file_, &write_ub_, 0, B, N), 1);
    ASSERT_GE(flush_ub(file_, &write_ub_, 1), 0);
    platform_set_clock_speed(speed);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: zeroBlock: fallocate failed: -5"),
              DEFAULT_RATELIMIT_BURST);
    EXPECT_EQ(host_bytes(0, VSK_CHUNK_SIZE), bytes('\0', VSK_CHUNK_SIZE));
}

// Without fallocate, zeroing needs a page of its own. If that allocation fails, the write that
// caused the placement fails as well, and the error is logged at each level on the way out.
TEST_F(store_placement, zeroBlocks_without_page_fails_the_placing_write) {
    hostfile_options opts;
    opts.fallocate = false;
    open_store(opts);
    struct page *page = alloc_page(GFP_KERNEL);
    struct bio_vec bv = {page, B, 0};
    uint64_t since = printk_seq();

    // The piece's own page is allocated before failures are switched on, so the allocation that
    // fails is the one inside zeroing. That is why this test calls processBVEC itself instead of
    // put(), which allocates first.
    memory_fail_kind("page");
    int ret = processBVEC(cs_, &next_slot_, &read_ub_, &write_ub_, map_, file_, 1, 0, &bv);
    memory_fail_clear();
    __free_page(page);

    EXPECT_EQ(ret, 0);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: zeroBlock: Failed to allocate page!"), 1);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: processBlocks: Failed to zero out extent 0 -> 0"),
              1);
    EXPECT_EQ(lines_since(since, 3,
                          "vsk: ERROR: Failed to do IO on block, return value -1 expected 4096"),
              1);
    // The chunk keeps its slot and the counter stays advanced.
    EXPECT_EQ(next_slot_, 1u);
    // The map entry is made before zeroing and is not undone, so a later access finds chunk 0
    // already placed in slot 0.
    ASSERT_NE(extent_search(map_, 0), nullptr);
}

// The size limit leaves room for slot 0 only. Writing block 32 places chunk 1 in slot 1 at offset
// 131072, and the zeros fail when the first full window of 61440 bytes is written there.
TEST_F(store_placement, processBVEC_out_of_space_while_zeroing_a_new_slot) {
    hostfile_options opts;
    opts.fallocate = false;
    opts.size_limit = VSK_CHUNK_SIZE;
    open_store(opts);
    ASSERT_EQ(put(0, bytes('a', B)), (int)B);
    uint64_t since = printk_seq();

    EXPECT_EQ(put(N * 8, bytes('b', B)), 0);

    // The lines run from the innermost failure to the outermost, and their order is part of the
    // check.
    const char *expected[] = {
        "vsk: ERROR: Out of space on file: offset 131072, length 61440",
        "vsk: ERROR: An error occurred while writing to backing buffer!",
        "vsk: ERROR: processBlocks: Failed to zero out extent 1 -> 1",
        "vsk: ERROR: Failed to do IO on block, return value -1 expected 4096",
    };
    auto lines = printk_lines_since(since);
    ASSERT_EQ(lines.size(), 4u) << printk_dump();
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(lines[i].text, expected[i]);
    // The failed flush dropped the window.
    EXPECT_EQ(write_ub_.fill, 0);
    // Block 0 was still waiting in the window when the second write began. Zeroing at 131072
    // restarts the window, which first writes block 0 out, so the later failure does not lose it.
    EXPECT_EQ(host_bytes(0, B), bytes('a', B));
}

// ---- windows ------------------------------------------------------------

class store_windows : public StoreTest {
  protected:
    // Buffers one page filled with c at a file position, bypassing placement. The page can be
    // freed at once because the write copies its bytes into the window. len may be at most one
    // page.
    int stage(loff_t pos, char c, unsigned len = B) {
        struct page *page = alloc_page(GFP_KERNEL);
        memset(page_address(page), c, len);
        struct bio_vec bv = {page, len, 0};
        int ret = bvec_buffered_write(file_, &write_ub_, &bv, pos);
        __free_page(page);
        return ret;
    }
};

// Adjacent pieces gather without file IO until the window is full, then go out in one write. The
// window holds 15 blocks, so 14 are staged silently and the fifteenth triggers the write.
TEST_F(store_windows, bvec_buffered_write_joins_until_full_then_writes_once) {
    const loff_t P = 10 * B;
    const u32 blocks = WRITE_UB_SIZE / B;
    open_store();
    for (u32 i = 0; i + 1 < blocks; i++)
        ASSERT_EQ(stage(P + i * B, (char)('a' + i)), (int)B);
    EXPECT_EQ(counters_.writes.load(), 0);
    EXPECT_EQ(write_ub_.fill, (s32)((blocks - 1) * B));

    ASSERT_EQ(stage(P + (blocks - 1) * B, 'z'), (int)B);

    EXPECT_EQ(counters_.writes.load(), 1);
    EXPECT_EQ(counters_.bytes_written.load(), (long)WRITE_UB_SIZE);
    // Writing out clears dirty but keeps fill and end, so the window still describes the bytes it
    // holds.
    EXPECT_EQ(write_ub_.dirty, 0u);
    EXPECT_EQ(write_ub_.fill, (s32)WRITE_UB_SIZE);
    EXPECT_EQ(write_ub_.end, P + WRITE_UB_SIZE);
    EXPECT_EQ(host_bytes(P + B, B), bytes('b', B));
    EXPECT_EQ(host_bytes(P + (blocks - 1) * B, B), bytes('z', B));
}

TEST_F(store_windows, bvec_buffered_write_outside_the_window_restarts_it) {
    struct restart_case {
        const char *name;
        loff_t pos;  // after a window holding [10B, 12B)
        bool clean;  // the window was flushed before
        long writes; // file writes the piece causes
    };
    // The window grows only at its end. A block at 9B touches the window's start at 10B and still
    // restarts it, just as a block at 13B does by leaving a hole at 12B. Dirty bytes are written
    // before the restart; clean ones are simply dropped.
    const restart_case cases[] = {
        {"gap after end", 13 * B, false, 1},
        {"before start", 9 * B, false, 1},
        {"clean window dropped", 13 * B, true, 0},
    };
    open_store();
    for (const restart_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Discards the 'n' block left by the previous round, so it cannot add a write to this one.
        reset_ub(&write_ub_);
        ASSERT_EQ(stage(10 * B, 'a'), (int)B);
        ASSERT_EQ(stage(11 * B, 'b'), (int)B);
        if (c.clean) {
            ASSERT_EQ(flush_ub(file_, &write_ub_, 0), (int)(2 * B));
        }
        counters_.writes = 0;

        ASSERT_EQ(stage(c.pos, 'n'), (int)B);

        EXPECT_EQ(counters_.writes.load(), c.writes);
        EXPECT_EQ(write_ub_.fill, (s32)B);
        EXPECT_EQ(write_ub_.end, c.pos + B);
        EXPECT_EQ(host_bytes(10 * B, 2 * B), bytes('a', B) + bytes('b', B));
    }
}

// A piece wholly inside the window overwrites bytes in place and must not move fill or end. The
// window starts at 10B and its memory at buffer_ + B, so file position 10B + 512 is buffer_ + B +
// 512.
TEST_F(store_windows, bvec_buffered_write_rewrite_inside_changes_bytes_in_place) {
    open_store();
    ASSERT_EQ(stage(10 * B, 'a'), (int)B);
    ASSERT_EQ(stage(11 * B, 'b'), (int)B);

    ASSERT_EQ(stage(10 * B + 512, 'r', 1024), 1024);

    EXPECT_EQ(write_ub_.fill, (s32)(2 * B));
    EXPECT_EQ(write_ub_.end, 12 * B);
    EXPECT_EQ(counters_.writes.load(), 0);
    EXPECT_EQ(std::string(buffer_ + B + 512, 1024), bytes('r', 1024));
}

// Blocks 3 and 4 exist only in the write window at this point, so a read that went to the file
// would miss them. Both the block path and the sector path must look there first, and a hit must
// leave the window dirty.
TEST_F(store_windows, processBVEC_read_inside_write_ub_needs_no_file_io) {
    open_store();
    ASSERT_EQ(put(3 * 8, bytes('a', B)), (int)B);
    ASSERT_EQ(put(4 * 8, bytes('b', B)), (int)B);
    counters_.reads = 0;
    std::string out;

    ASSERT_EQ(get(4 * 8, B, &out), (int)B);
    EXPECT_EQ(out, bytes('b', B));
    ASSERT_EQ(get(3 * 8 + 7, 512, &out), 512);
    EXPECT_EQ(out, bytes('a', 512));

    EXPECT_EQ(counters_.reads.load(), 0);
    EXPECT_NE(write_ub_.dirty, 0u);
}

// Filling the read window asks for 4096 bytes but may get fewer near the end of the file. What
// decides is whether enough arrived for the piece, not whether the window was filled.
TEST_F(store_windows, bvec_buffered_read_near_end_of_file) {
    open_store();
    ASSERT_EQ(pwrite(host_fd_, bytes('e', B + 1024).data(), B + 1024, 0), (ssize_t)(B + 1024));
    struct page *page = alloc_page(GFP_KERNEL);
    struct bio_vec bv = {page, 512, 0};

    // The file gives 1024 bytes, less than the window but more than the piece.
    EXPECT_EQ(bvec_buffered_read(file_, &read_ub_, &bv, B), 512);
    EXPECT_EQ(read_ub_.fill, 1024);
    uint64_t since = printk_seq();
    // Empties the window so that the second read has to go to the file. It starts at 4864 and the
    // file ends at 5120, which leaves 256 bytes; the logged offset is 4864 + 256, the position
    // after the short read.
    reset_ub(&read_ub_);
    // Only 256 bytes are left after this position: too few for the piece.
    EXPECT_EQ(bvec_buffered_read(file_, &read_ub_, &bv, B + 768), -1);
    __free_page(page);

    EXPECT_EQ(lines_since(since, 3,
                          "vsk: ERROR: An error occurred while reading from file: offset 5120, "
                          "length 4096, got 256, needed 512"),
              1)
        << printk_dump();
}

// A page without access rights makes both copies fail, into the window on a write and out of it on
// a read. Each failure returns 0 and logs two lines, the copy's own and the caller's.
TEST_F(store_windows, bvec_to_file_f_op_copy_failures_are_logged) {
    open_store();
    void *none = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct user_buffer bad = {none, B, 0, 0, 0};
    struct page *page = alloc_page(GFP_KERNEL);
    struct bio_vec bv = {page, B, 0};
    uint64_t since = printk_seq();

    EXPECT_EQ(bvec_to_file_f_op(1, file_, &bad, &bv, 0), 0);
    // With fill and end both B the window covers the piece, so the read goes straight to the copy
    // instead of refilling from the file.
    bad = {none, B, (s32)B, 0, (s64)B}; // claims to hold [0, B): the copy out fails
    EXPECT_EQ(bvec_to_file_f_op(0, file_, &bad, &bv, 0), 0);
    // A direction that is neither 0 nor 1 is logged but still returns the piece's full length,
    // unlike the two failures above.
    EXPECT_EQ(bvec_to_file_f_op(2, file_, &bad, &bv, 0), (int)B);
    __free_page(page);
    munmap(none, PAGE_SIZE);

    std::vector<std::string> expected = {
        "vsk: ERROR: Error copying 4096 bytes to user space at address " + text_of_ptr(none) +
            "! PAGE_SIZE(4096)",
        "vsk: ERROR: An error occurred while writing to backing buffer!",
        "vsk: ERROR: Error copying 4096 bytes from user space at address " + text_of_ptr(none) +
            "!",
        "vsk: ERROR: An error occurred while reading from backing buffer!",
        "vsk: ERROR: I/O on file was not a READ or a WRITE!",
    };
    auto lines = printk_lines_since(since);
    ASSERT_EQ(lines.size(), expected.size()) << printk_dump();
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(lines[i].text, expected[i]);
}

// ---- coherence of the two windows ---------------------------------------

class store_coherence : public StoreTest {
  protected:
    // The newest bytes stored per sector; a sector of a placed chunk that was
    // never written reads as zeros.
    std::map<u64, std::string> model_;

    // Neighbouring sectors get different letters, so a misplaced sector shows up. The model
    // changes only after the write succeeded. A failed assertion leaves just this helper, which is
    // why callers check HasFatalFailure().
    void write_op(u64 sector, unsigned len, char tag) {
        std::string data;
        for (unsigned i = 0; i < len / 512; i++)
            data += bytes((char)(tag + i % 7), 512);
        ASSERT_EQ(put(sector, data), (int)len);
        for (unsigned i = 0; i < len / 512; i++)
            model_[sector + i] = data.substr(i * 512, 512);
    }

    // The chunks read must already be placed, since an unplaced one fails instead of giving zeros.
    // get() fills its page with '?' first, so bytes that were never copied cannot pass for zeros
    // or data.
    void read_op(u64 sector, unsigned len) {
        std::string out;
        ASSERT_EQ(get(sector, len, &out), (int)len);
        for (unsigned i = 0; i < len / 512; i++) {
            auto it = model_.find(sector + i);
            std::string want = it == model_.end() ? bytes('\0', 512) : it->second;
            ASSERT_EQ(out.substr(i * 512, 512), want) << "sector " << sector + i;
        }
    }

    // After a flush the file must hold every stored sector where placement puts it.
    void check_file() {
        // Zero is accepted here because the window may already be clean.
        ASSERT_GE(flush_ub(file_, &write_ub_, 0), 0);
        for (const auto &[sector, data] : model_) {
            u64 block = sector / 8;
            struct extent_node *node = extent_search(map_, block / N);
            ASSERT_NE(node, nullptr);
            // The same arithmetic placement uses, redone independently. Sector 43 in slot 0 is
            // block 5, sector 3, so its offset is 5 * 4096 + 3 * 512 = 22016.
            off_t off = node->slot * VSK_CHUNK_SIZE + (block % N) * B + (sector % 8) * 512;
            ASSERT_EQ(host_bytes(off, 512), data) << "sector " << sector;
        }
    }
};

struct coherence_op {
    char kind; // 'W' or 'R'
    u64 sector;
    unsigned len;
};

struct coherence_case {
    const char *name;
    std::vector<coherence_op> ops;
};

TEST_F(store_coherence, reads_see_the_newest_bytes_in_every_order) {
    const coherence_case cases[] = {
        {"write then read", {{'W', 5 * 8, B}, {'R', 5 * 8, B}, {'R', 5 * 8 + 2, 512}}},
        // The sector read fills read_ub up into block 6; block 6 is then rewritten.
        {"read then neighbouring write",
         {{'W', 5 * 8, B},
          {'W', 6 * 8, B},
          {'W', 20 * 8, B},
          {'R', 5 * 8 + 3, 512},
          {'W', 6 * 8, B},
          {'W', 21 * 8, B},
          {'R', 6 * 8, 512},
          {'R', 6 * 8, B}}},
        // Block 6 sits dirty in write_ub while a read reaching into it fills read_ub.
        {"dirty write_ub partly overlapping a read",
         {{'W', 5 * 8, B},
          {'W', 6 * 8, B},
          {'W', 20 * 8, B},
          {'W', 6 * 8, B},
          {'R', 5 * 8 + 4, 512},
          {'W', 21 * 8, B},
          {'R', 6 * 8, 512},
          {'R', 6 * 8 + 1, B}}},
        {"sector write inside read_ub",
         {{'W', 5 * 8, B},
          {'W', 6 * 8, B},
          {'W', 20 * 8, B},
          {'R', 5 * 8 + 3, 512},
          {'W', 6 * 8 + 1, 512},
          {'W', 21 * 8, B},
          {'R', 6 * 8 + 1, 512},
          {'R', 5 * 8 + 3, B}}},
    };
    for (const coherence_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (file_)
            fput(file_);
        open_store();
        free_extent_map(map_);
        ASSERT_TRUE(init_extent_map(&map_));
        next_slot_ = 0;
        cs_->store_size_seen = 0; // a new store, as a new thread would open it
        reset_ub(&read_ub_);
        reset_ub(&write_ub_);
        model_.clear();
        char tag = 'A';
        for (const coherence_op &op : c.ops) {
            if (op.kind == 'W')
                write_op(op.sector, op.len, tag++);
            else
                read_op(op.sector, op.len);
            if (HasFatalFailure())
                return;
        }
        check_file();
    }
}

// The seed is fixed, so a failure repeats with the same sequence of pieces.
TEST_F(store_coherence, random_mix_of_block_and_sector_pieces) {
    std::mt19937 rng(20240606);
    const u64 blocks = 3 * N; // three chunks
    open_store();
    for (int i = 0; i < 600; i++) {
        u64 block = rng() % blocks;
        u64 sector = block * 8;
        unsigned len = B;
        switch (rng() % 3) {
        case 0:
            break; // one aligned block
        case 1:
            sector += rng() % 8;
            len = 512;
            break; // one sector
        default:
            sector += 1 + rng() % 7;
            break; // a block-sized piece off the block start
        }
        // An unaligned piece from the last block can run past the third chunk: block 95 with
        // offset 1 covers sectors 761 to 768, and 768 is the first sector outside.
        if (sector + len / 512 > blocks * 8)
            continue;
        // Both ends are checked because an unaligned piece may cross into the next chunk. From
        // block 31 with offset 1 it covers sectors 249 to 256, and sector 256 belongs to chunk 1.
        bool placed =
            extent_search(map_, block / N) && extent_search(map_, (sector + len / 512 - 1) / 8 / N);
        // Reading an unplaced chunk is an error, so such a piece becomes a write. The tags stay
        // between 'A' and 'x', never the zero byte expected of unwritten sectors.
        if (rng() % 2 || !placed)
            write_op(sector, len, (char)('A' + i % 50));
        else
            read_op(sector, len);
        if (HasFatalFailure())
            return;
    }
    check_file();
}

// ---- single transfers ---------------------------------------------------

class store_file_io : public StoreTest {};

// What the fake file answers and what it was called with.
long fake_result;
int fake_calls;
const char *fake_method;
u16 seen_ioprio;
int seen_flags;
loff_t seen_pos;
// The record functions forward through this table, so it must be set before a recording table is
// installed.
const struct file_operations *real_fops;

// Returns the prepared result without moving the position, so log lines show the offset the caller
// passed in.
ssize_t fake_write(struct file *, const char __user *, size_t, loff_t *) {
    fake_calls++;
    return fake_result;
}
ssize_t fake_read(struct file *, char __user *, size_t, loff_t *) {
    fake_calls++;
    return fake_result;
}

ssize_t record_write(struct file *f, const char __user *b, size_t n, loff_t *pos) {
    fake_method = "write";
    return real_fops->write(f, b, n, pos);
}
// Copies the fields before forwarding, because the real method may advance ki_pos.
ssize_t record_write_iter(struct kiocb *k, struct iov_iter *i) {
    fake_method = "write_iter";
    seen_ioprio = k->ki_ioprio;
    seen_flags = k->ki_flags;
    seen_pos = k->ki_pos;
    return real_fops->write_iter(k, i);
}

TEST_F(store_file_io, buf_to_file_f_op_prefers_plain_methods) {
    struct method_case {
        hostfile_methods methods;
        const char *used;
    };
    const method_case cases[] = {
        {HOSTFILE_BOTH, "write"}, {HOSTFILE_PLAIN, "write"}, {HOSTFILE_ITER, "write_iter"}};
    static struct file_operations recording;
    for (const method_case &c : cases) {
        SCOPED_TRACE(c.used);
        hostfile_options opts;
        opts.methods = c.methods;
        if (file_)
            fput(file_);
        open_store(opts);
        real_fops = file_->f_op;
        recording = *real_fops;
        // Wraps only the methods the file really has. Filling an empty entry would make the file
        // look as if it offered that method and change which one is chosen.
        if (recording.write)
            recording.write = record_write;
        if (recording.write_iter)
            recording.write_iter = record_write_iter;
        file_->f_op = &recording;
        memset(buffer_, 'w', 1024);
        fake_method = "none";

        EXPECT_EQ(buf_to_file_f_op(1, file_, buffer_, 4096, 1024, 1024), 1024);

        EXPECT_STREQ(fake_method, c.used);
        EXPECT_EQ(host_bytes(4096, 1024), bytes('w', 1024));
        file_->f_op = real_fops; // the last fput releases through the real methods
    }
}

namespace {
// Ignores the task and answers with a priority different from the test task's, so the last case
// shows that the function's answer won.
int idle_ioprio(struct task_struct *) {
    return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
}
} // namespace

// The priority is command 45's function's when one is set, else the task's
// own (get_current_ioprio: a kernel without a __get_task_ioprio symbol
// never accepts a function), never just the default.
TEST_F(store_file_io, write_iter_kiocb_carries_ioprio_flags_and_position) {
    struct prio_case {
        vsk_get_task_ioprio_fn fn;
        u16 expected;
    };
    const u16 task_prio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2);
    const prio_case cases[] = {{nullptr, task_prio},
                               {__get_task_ioprio, task_prio},
                               {idle_ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)}};
    static struct file_operations recording;
    hostfile_options opts;
    opts.methods = HOSTFILE_ITER;
    open_store(opts);
    real_fops = file_->f_op;
    recording = *real_fops;
    recording.write_iter = record_write_iter;
    file_->f_op = &recording;
    file_->f_iocb_flags = 0x8;
    // The current task and the function pointer outlive this test, so both are put back at the
    // end.
    int saved_prio = current->ioprio;
    current->ioprio = task_prio;
    for (const prio_case &c : cases) {
        SCOPED_TRACE(c.expected);
        get_task_ioprio_ptr = c.fn;
        loff_t pos = 3 * B;
        memset(buffer_, 'k', B);

        EXPECT_EQ(write_iter(file_, buffer_, B, &pos), (long)B);

        EXPECT_EQ(seen_ioprio, c.expected);
        EXPECT_EQ(seen_flags, 0x8);
        // The recorded position is the one at the start of the write, 3B. The caller's own pos
        // must come back advanced to 4B, because the write goes through a separate kiocb.
        EXPECT_EQ(seen_pos, 3 * B);
        EXPECT_EQ(pos, 4 * B);
        EXPECT_EQ(host_bytes(3 * B, B), bytes('k', B));
    }
    current->ioprio = saved_prio;
    get_task_ioprio_ptr = nullptr;
    file_->f_op = real_fops;
}

// A result counts as success when it is at least needed and at most the length asked for, here
// 512, and is then returned as it is. Anything else returns 0, and the line logged depends on the
// direction and on whether the result was too large, too small or an error code.
TEST_F(store_file_io, buf_to_file_f_op_results_and_lines) {
    struct result_case {
        int write;
        bool has_method;
        long result; // what the file's method answers
        long needed;
        long expected;
        std::string line; // "" for none; "@" is replaced by the buffer's address
    };
    const result_case cases[] = {
        {1, true, 512, 512, 512, ""},
        {1, true, 100, 64, 100, ""},
        {1, true, 600, 1024, 0,
         "vsk: ERROR: An IO error occurred while writing to file: offset 100, length 512"},
        // More than was asked for fails even when it reaches `needed`.
        {1, true, 600, 512, 0,
         "vsk: ERROR: An IO error occurred while writing to file: offset 100, length 512"},
        {1, true, 513, 64, 0,
         "vsk: ERROR: An IO error occurred while writing to file: offset 100, length 512"},
        {0, true, 600, 100, 0,
         "vsk: ERROR: An IO error occurred while reading from file: offset 100, length 512\n, "
         "needed 100, got 600"},
        {1, true, -ENOSPC, 512, 0, "vsk: ERROR: Out of space on file: offset 100, length 512"},
        {1, true, 100, 512, 0,
         "vsk: ERROR: An error occurred while writing to file: offset 100, length 512, got 100 @ "
         "@"},
        {1, false, 0, 512, 0,
         "vsk: ERROR: An error occurred while writing to file: offset 100, length 512, got -5 @ @"},
        {0, true, 600, 1024, 0,
         "vsk: ERROR: An IO error occurred while reading from file: offset 100, length 512\n, "
         "needed 1024, got 600"},
        {0, true, -EIO, 512, 0,
         "vsk: ERROR: An error occurred while reading from file: offset 100, length 512, got -5, "
         "needed 512"},
        {0, false, 0, 512, 0,
         "vsk: ERROR: An error occurred while reading from file: offset 100, length 512, got -5, "
         "needed 512"},
    };
    for (const result_case &c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh table for each case; with no methods set, the call must log that first and then
        // treat the transfer as failed with -5.
        struct file_operations fops = {};
        if (c.has_method) {
            fops.write = fake_write;
            fops.read = fake_read;
        }
        struct inode inode = {};
        inode.i_mode = S_IFREG | 0600;
        struct file f = {};
        f.f_op = &fops;
        f.f_inode = &inode; // every file has one: the write's freeze protection reads it
        fake_result = c.result;
        uint64_t since = printk_seq();

        EXPECT_EQ(buf_to_file_f_op(c.write, &f, buffer_, 100, 512, c.needed), c.expected);

        std::vector<std::string> want;
        if (!c.has_method)
            want.push_back(c.write ? "vsk: ERROR: I don't know how to write with this file!"
                                   : "vsk: ERROR: I don't know how to read with this file!");
        if (!c.line.empty()) {
            std::string line = c.line;
            // Only the second "@" is the placeholder. The first is part of the message, hence the
            // search for the pair and the replacement two characters on.
            size_t at = line.rfind("@ @");
            if (at != std::string::npos)
                line.replace(at + 2, 1, text_of_ptr(buffer_));
            want.push_back(line);
        }
        std::vector<std::string> got;
        for (const auto &l : printk_lines_since(since)) {
            EXPECT_EQ(l.level, 3);
            got.push_back(l.text);
        }
        EXPECT_EQ(got, want);
    }
}

// A file read that claims more than the window holds leaves the window
// empty: a later hit would otherwise copy from beyond read_ub.
TEST_F(store_file_io, populate_ub_refuses_a_read_above_the_window) {
    struct file_operations fops = {};
    fops.read = fake_read;
    struct inode inode = {};
    inode.i_mode = S_IFREG | 0600;
    struct file f = {};
    f.f_op = &fops;
    f.f_inode = &inode;
    // 4608 bytes claimed for a window of 4096. The claim exceeds the 512 needed, so a check
    // against needed alone would accept it.
    fake_result = B + 512;

    EXPECT_EQ(populate_ub(&f, &read_ub_, 0, 512), -1);

    EXPECT_EQ(read_ub_.fill, 0);
    EXPECT_EQ(read_ub_.end, 0);
}

// A missing file is caught before any of its fields are used, and both directions log the same
// line and return 0.
TEST_F(store_file_io, buf_to_file_f_op_without_file_logs_unterminated_line) {
    uint64_t since = printk_seq();

    EXPECT_EQ(buf_to_file_f_op(1, nullptr, buffer_, 0, 512, 512), 0);
    EXPECT_EQ(buf_to_file_f_op(0, nullptr, buffer_, 0, 512, 512), 0);

    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: An IO error occurred: file no longer exists."), 2);
}

} // namespace
