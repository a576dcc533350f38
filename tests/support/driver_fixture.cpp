// SPDX-License-Identifier: GPL-2.0
#include "support/driver_fixture.h"

#include "platform/model/chrdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/modules.h"
#include "platform/syscalls.h"

#include "driver/common/globals.h"

// Brackets a test with a log position and a memory snapshot, so that teardown can tell what was
// logged or left behind since the start. The base SetUp runs first and the base TearDown last,
// which keeps the bug hook installed while the module loads and unloads. The log position is taken
// before the load, so the log helpers also see the module's own load messages.
void DriverTest::SetUp() {
    PlatformTest::SetUp();
    log_start_ = printk_seq();
    memory_at_start_ = memory_snapshot();
    ASSERT_EQ(mknod_chr(VSK_CONTROL_NODE, MKDEV(COW_MAJOR, 0)), 0);
    if (load_on_setup_) {
        ASSERT_EQ(load_module(&__this_module), 0) << printk_dump();
        loaded_ = true;
    }
}

void DriverTest::TearDown() {
    // A test may have unloaded the module itself, so the model is asked and not loaded_.
    if (module_is_loaded(&__this_module)) {
        release_interception();
        EXPECT_EQ(unload_module(&__this_module), 0);
    }
    memory_fail_clear();
    devnodes_clear();
    EXPECT_FALSE(chrdev_is_registered(COW_MAJOR));
    // Compared after the unload, so that memory a loaded module still holds is not counted as
    // leaked.
    EXPECT_EQ(memory_leaks_since(memory_at_start_), "");
    PlatformTest::TearDown();
}

std::vector<std::string> DriverTest::log_since_start() const {
    std::vector<std::string> lines;
    for (const printk_line &line : printk_lines_since(log_start_))
        lines.push_back("<" + std::to_string(line.level) + ">" + line.text);
    return lines;
}

int DriverTest::log_count(int level, const std::string &text) const {
    int count = 0;
    for (const printk_line &line : printk_lines_since(log_start_))
        count += line.level == level && line.text == text;
    return count;
}

void DriverTest::expect_log(int level, const std::string &text) const {
    EXPECT_GE(log_count(level, text), 1) << "missing <" << level << ">" << text << "\n"
                                         << printk_dump();
}

int DriverTest::open_control() const {
    return sys_open(VSK_CONTROL_NODE, O_RDWR);
}

long DriverTest::ioctl_control(unsigned int cmd, void *arg) const {
    int fd = open_control();
    EXPECT_GE(fd, 0);
    long result = sys_ioctl(fd, cmd, (unsigned long)arg);
    sys_close(fd);
    return result;
}
