// SPDX-License-Identifier: GPL-2.0
// The tool's process ending under a live session (exit_group from another
// thread, a fatal signal): the kernel puts SIGKILL on the IO thread whatever
// the handlers the driver set, so its interruptible waits return at once from
// then on. The thread must leave the command (its process cannot end before
// it does) and the session, left without its store, must fail rather than
// let writes go on unsaved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/scenario_fixture.h"

#include "platform/sched.h"
#include "platform/time.h"
#include "platform/model/clock.h"
#include "platform/model/tasks.h"

namespace {

class io_thread_exit : public ScenarioTest {};

} // namespace

TEST_F(io_thread_exit, group_exit_ends_the_io_thread_and_fails_the_session) {
    platform_set_clock_speed(50);
    boot();
    const machine_partition &part = machine().parts[0];
    stamped_blocks blocks(part, 1, 16);
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    session_options opts;
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();

    platform_exit_group(s.io_task);
    EXPECT_TRUE(eventually([&] { return s.io_result.load() != -100; }))
        << "the killed IO thread never left the run command" << printk_dump();
    EXPECT_TRUE(eventually([&] { return session_error(s.id) != ""; }))
        << "the session went on without its IO thread";
    EXPECT_EQ(session_error(s.id), "IO THREAD KILLED");
    // Writes go straight to the disk; the snapshot fails its reads.
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    ASSERT_EQ(simfs_sync(part.sb), 0);
    for (u64 i = 0; i < blocks.count(); i++)
        EXPECT_EQ(blocks.on_disk(i), 2) << "live disk lost the write of block " << blocks.block(i);
    std::vector<char> buf(4096);
    EXPECT_EQ(snapshot_read(s.id, blocks.block(0) * 4096, buf.data(), buf.size()), -EIO);
    EXPECT_EQ(session_stop(&s), 0);
}
