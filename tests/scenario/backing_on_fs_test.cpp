// The backing file on the snapshotted file system itself, as a user may put
// it: the IO thread's writes to it are writes of that file system, so they
// need its freeze protection as kernel_write takes it, or a freeze would not
// hold them off. The model reports every unprotected write of the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/scenario_fixture.h"

#include "platform/model/clock.h"

namespace {

class backing_on_fs : public ScenarioTest {};

} // namespace

// Without file_start_write around the IO thread's writes and fallocate calls
// the model reports each of them here.
TEST_F(backing_on_fs, io_thread_writes_under_the_freeze_protection) {
    platform_set_clock_speed(50);
    boot();
    const machine_partition &part = machine().parts[0];
    stamped_blocks blocks(part, 1, 64);
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    session_options opts;
    opts.store.sb = part.sb;
    opts.buffer_size = 64 << 10; // the write window flushes every 15 blocks
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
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
