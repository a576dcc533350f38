// The backing file's transfers: the priority they carry.
#include <gtest/gtest.h>

#include "support/driver_fixture.h"

#include "driver/control/kernel_functions.h"
#include "driver/store/user_buffer.h"
#include "platform/fs.h"
#include "platform/sched.h"
#include "platform/uio.h"

namespace {

class file_io : public DriverTest {};

} // namespace

// Without command 45's function (a kernel with no __get_task_ioprio symbol
// never accepts one), a transfer carries the IO thread's own priority, not
// the default.
TEST_F(file_io, a_transfer_carries_the_task_priority_without_command_45) {
    struct file file = {};
    struct kiocb kiocb;
    int saved = current->ioprio;

    ASSERT_EQ(get_task_ioprio_ptr, nullptr);
    current->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
    init_sync_kiocb_wrapper(&kiocb, &file);
    current->ioprio = saved;
    EXPECT_EQ(kiocb.ki_ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
    EXPECT_EQ(kiocb.ki_filp, &file);
}
