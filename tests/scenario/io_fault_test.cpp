// SPDX-License-Identifier: GPL-2.0
// IO faults under a live session: the disk failing the copy reads, the
// backing file running out of space or failing writes, the backing file
// failing the reads of a snapshot. Each ends with the session invalidated and
// its reason kept, its snapshot device failing requests, its IO thread back
// in the tool, every write of the live disk on the disk, and nothing leaked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scenario/scenario_fixture.h"

#include "driver/common/commands.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/model/clock.h"

namespace {

constexpr u64 FIRST_BLOCK = 1;
constexpr u64 BLOCKS = 64; // two chunks of the backing store

enum class fault { none, store_full, store_write_error, store_read_error, disk_copy_read_error };

struct io_fault_case {
    const char *name;
    fault kind;
    const char *reason; // the session's error text; nullptr: any non-empty text
};

const io_fault_case cases[] = {
    {"healthy", fault::none, ""},
    {"backing_file_full", fault::store_full, "FILE IO ERROR"},
    {"backing_file_write_error", fault::store_write_error, "FILE IO ERROR"},
    {"backing_file_read_error", fault::store_read_error, "FILE IO ERROR"},
    {"disk_read_error_during_copy", fault::disk_copy_read_error, "COPY BLOCK ENDIO READ ERROR"},
};

class io_faults : public ScenarioTest, public ::testing::WithParamInterface<io_fault_case> {
  protected:
    static int session_error_count(int id) {
        session_info infos[SESSION_LIST_ENTRIES] = {};
        if (control_ioctl(IOCTL_GET_VK_LIST, infos) != 0)
            return -1;
        for (const session_info &info : infos)
            if (info.session_id == id)
                return info.error;
        return -1;
    }
};

std::string case_name(const ::testing::TestParamInfo<io_fault_case> &info) {
    return info.param.name;
}

} // namespace

TEST_P(io_faults, ends_in_the_documented_state) {
    const io_fault_case &c = GetParam();
    platform_set_clock_speed(50);
    boot();
    const machine_partition &part = machine().parts[0];
    stamped_blocks blocks(part, FIRST_BLOCK, BLOCKS);
    for (u64 i = 0; i < BLOCKS; i++)
        ASSERT_EQ(blocks.write(i), 0);

    session_options opts;
    opts.buffer_size = 64 << 10; // the write window flushes every 15 blocks
    if (c.kind == fault::store_full)
        opts.store.size_limit = 131072; // one slot: the second chunk finds no room
    if (c.kind == fault::store_write_error)
        opts.store.fail_write_nth = 1;
    if (c.kind == fault::store_read_error)
        opts.store.fail_read_nth = 1;
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();

    if (c.kind == fault::disk_copy_read_error) {
        sector_t start = memdisk_bdev(part.md, part.partno)->bd_start_sect;
        memdisk_fail_range(part.md, 0, start + (FIRST_BLOCK + 8) * 8, 8 * 8);
    }
    for (u64 i = 0; i < BLOCKS; i++)
        EXPECT_EQ(blocks.write(i), 0) << "a write of the snapshotted disk failed";
    memdisk_fail_clear(part.md);

    std::vector<char> buf(4096);
    if (c.kind == fault::store_read_error || c.kind == fault::none) {
        // Block 0 was saved first and has left the write window by now.
        int r = snapshot_read(s.id, FIRST_BLOCK * 4096, buf.data(), buf.size());
        if (c.kind == fault::none) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(blocks.decode(buf.data(), 0), 1);
        } else {
            EXPECT_EQ(r, -EIO);
        }
    }

    for (u64 i = 0; i < BLOCKS; i++)
        EXPECT_EQ(blocks.on_disk(i), 2) << "live disk lost the write of block " << blocks.block(i);

    if (c.kind == fault::none) {
        for (u64 i = 0; i < BLOCKS; i++) {
            ASSERT_EQ(snapshot_read(s.id, blocks.block(i) * 4096, buf.data(), buf.size()), 0);
            EXPECT_EQ(blocks.decode(buf.data(), i), 1) << "snapshot block " << blocks.block(i);
        }
        EXPECT_EQ(session_error(s.id), "");
        EXPECT_EQ(session_error_count(s.id), 0);
    } else {
        ASSERT_TRUE(eventually([&] { return session_error(s.id) != ""; })) << printk_dump();
        if (c.reason) {
            EXPECT_EQ(session_error(s.id), c.reason);
        }
        EXPECT_NE(session_error_count(s.id), 0);
        // The tool learns it: its IO thread comes back once the queue is drained.
        EXPECT_TRUE(eventually([&] { return s.io_result.load() == 0; }));
        for (u64 i : {0UL, 20UL, BLOCKS - 1})
            EXPECT_EQ(snapshot_read(s.id, blocks.block(i) * 4096, buf.data(), buf.size()), -EIO)
                << "an invalidated snapshot served block " << blocks.block(i);
        // Writes after the failure go straight to the disk.
        ASSERT_EQ(blocks.write(3), 0);
        EXPECT_EQ(blocks.on_disk(3), 3);
    }
    EXPECT_EQ(session_stop(&s), 0);
}

INSTANTIATE_TEST_SUITE_P(scenario, io_faults, ::testing::ValuesIn(cases), case_name);
