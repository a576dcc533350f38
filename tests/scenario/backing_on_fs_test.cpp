// SPDX-License-Identifier: GPL-2.0
// The backing file on the snapshotted file system itself, as a user may put
// it. Written through that file system, the store would grow into blocks
// that held other files at the freeze, and each of its writes would need the
// file system (its freeze protection, its journal) while the file system's
// writers wait for the copies: such a store is refused. The store the tool
// makes there instead, allocated in full before the start and handed over by
// its extents, is written on the device itself, never through the file
// system (the model reports every unprotected write of a file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/scenario_fixture.h"

#include "driver/session/session.h"
#include "platform/model/clock.h"

namespace {

struct placement_case {
    const char *name;
    bool mapped;       // allocated before the start and handed over by its extents
    bool host_file;    // a host file whose inode names the file system
    const char *error; // the session's reason, "" when it serves
};

class backing_on_fs : public ScenarioTest, public ::testing::WithParamInterface<placement_case> {};

} // namespace

TEST_P(backing_on_fs, a_store_on_the_snapshotted_file_system_is_mapped_or_refused) {
    const placement_case &c = GetParam();
    platform_set_clock_speed(50);
    boot();
    const machine_partition &part = machine().parts[0];
    stamped_blocks blocks(part, 1, 64);
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    session_options opts;
    if (c.host_file)
        opts.store.sb = part.sb;
    else
        opts.store_fs = part.sb;
    opts.store_on_device_bytes = c.mapped ? 4 << 20 : 0;
    opts.buffer_size = 64 << 10; // the write window flushes every 15 blocks
    tool_session &s = new_session();
    bool started = session_start(machine(), part, opts, &s);
    if (*c.error) {
        // The thread is set up and serves nothing: the session is failed.
        EXPECT_EQ(session_error(s.id), c.error);
        expect_log(3, "vsk: ERROR: session vsk" + std::to_string(s.id) +
                          ": the backing file is on the snapshotted device and came without its "
                          "extents; the store must be allocated before the start and handed "
                          "over (command 46)");
        EXPECT_EQ(session_stop(&s), 0);
        return;
    }
    ASSERT_TRUE(started) << s.last_error << printk_dump();
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    ASSERT_EQ(simfs_sync(part.sb), 0); // the new generations reach the disk through the copies
    std::vector<char> buf(4096);
    for (u64 i = 0; i < blocks.count(); i++) {
        ASSERT_EQ(snapshot_read(s.id, blocks.block(i) * 4096, buf.data(), buf.size()), 0);
        EXPECT_EQ(blocks.decode(buf.data(), i), 1) << "snapshot block " << blocks.block(i);
    }
    EXPECT_EQ(session_error(s.id), "");
    EXPECT_EQ(session_stop(&s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    as, backing_on_fs,
    ::testing::Values(placement_case{"host_file", false, true, VSK_REASON_STORE_ON_DEVICE},
                      placement_case{"simfs_file", false, false, VSK_REASON_STORE_ON_DEVICE},
                      placement_case{"mapped", true, false, ""}),
    [](const auto &info) { return std::string(info.param.name); });
