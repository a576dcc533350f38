// SPDX-License-Identifier: GPL-2.0
// The final release of a file as 6.12 makes it: fput leaves it to the end of
// the user task's system call (task work) or, in a kernel thread, to a
// worker; __fput_sync releases at once. A kernel path that closes a file and
// counts its users in the same call (the driver's stop: open, flush, close,
// count) must use the synchronous close to see its own close done: the
// model's blkdev_put stands for the module's close on 6.12, bdev_fput
// followed by __fput_sync, and is synchronous.
#include <unistd.h>

#include <atomic>

#include "support/platform_fixture.h"

#include "platform/fdtable.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "platform/syscalls.h"
#include "platform/model/devnodes.h"
#include "platform/model/files.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"

namespace {

constexpr unsigned int fput_major = 222;
std::atomic<int> releases{0};

int count_release(struct inode *, struct file *) {
    releases++;
    return 0;
}
const struct file_operations counted_fops = {.release = count_release};

// The ioctl closes the descriptor given as arg with fput (cmd 1) or
// __fput_sync (cmd 2) and answers the releases seen before it returns.
long closing_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    struct file *file = fget((unsigned int)arg);
    if (!file)
        return -EBADF;
    close_fd((unsigned int)arg);
    if (cmd == 2)
        __fput_sync(file);
    else
        fput(file);
    return releases.load();
}

struct module fput_module = {"fputmod", nullptr, nullptr};
const struct file_operations closing_fops = {.owner = &fput_module,
                                             .unlocked_ioctl = closing_ioctl};

class fput_release : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        releases = 0;
        fput_module.init = [] { return register_chrdev(fput_major, "fputdev", &closing_fops); };
        fput_module.exit = [] { unregister_chrdev(fput_major, "fputdev"); };
        ASSERT_EQ(load_module(&fput_module), 0);
        ASSERT_EQ(mknod_chr("/dev/fputdev", MKDEV(fput_major, 0)), 0);
    }
    void TearDown() override {
        unload_module(&fput_module);
        devnodes_clear();
        PlatformTest::TearDown();
    }
    static int counted_fd() { return install_file(alloc_file(nullptr, &counted_fops, O_RDWR)); }
};

} // namespace

TEST_F(fput_release, user_task_release_runs_when_the_system_call_returns) {
    struct {
        const char *name;
        unsigned int cmd;
        long seen_inside;
    } cases[] = {{"fput", 1, 0}, {"__fput_sync", 2, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        releases = 0;
        long inside = -1;
        platform_run_process("closer", nullptr, [&] {
            int dev = sys_open("/dev/fputdev", O_RDWR);
            ASSERT_GE(dev, 0);
            int fd = counted_fd();
            ASSERT_GE(fd, 0);
            inside = sys_ioctl(dev, c.cmd, (unsigned long)fd);
            EXPECT_EQ(releases.load(), 1) << "the release had not run when the call returned";
            sys_close(dev);
        });
        EXPECT_EQ(inside, c.seen_inside) << "releases seen inside the call";
    }
}

TEST_F(fput_release, kernel_thread_release_goes_to_a_worker) {
    struct file *file = alloc_file(nullptr, &counted_fops, O_RDWR);
    struct task_struct *t = platform_start_kthread("closer", [&] { fput(file); });
    platform_join_task(t);
    for (int i = 0; i < 100000 && releases.load() == 0; i++)
        usleep(100);
    EXPECT_EQ(releases.load(), 1) << "the worker never released the kernel thread's file";
}
