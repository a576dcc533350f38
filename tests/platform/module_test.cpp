// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <cstring>

#include "support/platform_fixture.h"

#include "platform/fs.h"
#include "platform/fdtable.h"
#include "platform/module.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "platform/model/chrdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/files.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"

// Loads a small character driver as a module and drives it through system calls, to check that
// each call reaches the driver's file_operations and that open files pin the module. The handlers
// count their calls in the shared seen and return distinctive values that tests expect back from
// the system call. The fixture loads the module, whose init registers the major, and then makes
// the device node. Descriptors must be closed before unloading, which is otherwise refused with
// -EBUSY. The version text set here is read back by the last test.
MODULE_VERSION("1.2.3 test");

namespace {

constexpr unsigned int test_major = 120;

// The counters are atomic because handlers can run on the threads of other tasks. The last two
// fields keep only the most recent ioctl.
struct calls {
    std::atomic<int> open, release, read, write, ioctl, poll, mmap;
    unsigned int last_cmd;
    unsigned long last_arg;
};
calls seen;

int t_open(struct inode *, struct file *f) {
    seen.open++;
    f->private_data = &seen;
    return 0;
}
int t_release(struct inode *, struct file *) {
    seen.release++;
    return 0;
}
ssize_t t_read(struct file *, char *buf, size_t n, loff_t *pos) {
    seen.read++;
    memset(buf, 'r', n);
    *pos += (loff_t)n;
    return (ssize_t)n;
}
ssize_t t_write(struct file *, const char *, size_t n, loff_t *) {
    seen.write++;
    // Half the length is a deliberate short write: 8 bytes give 4, which shows that the driver's
    // count reaches the caller unchanged.
    return (ssize_t)n / 2;
}
long t_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    seen.ioctl++;
    seen.last_cmd = cmd;
    seen.last_arg = arg;
    return -42;
}
__poll_t t_poll(struct file *, struct poll_table_struct *) {
    seen.poll++;
    return EPOLLIN | EPOLLOUT;
}
int t_mmap(struct file *, struct vm_area_struct *vma) {
    seen.mmap++;
    // vm_pgoff counts pages, so a byte offset of 4096 arrives here as 1 and is refused, while
    // offset 0 is accepted.
    return vma->vm_pgoff == 1 ? -EINVAL : 0;
}

// init and exit start as null because test_init needs test_fops, which in turn needs this object;
// SetUp fills them in before loading.
struct module test_module = {"testmod", nullptr, nullptr};

// The owner field ties open files to the module, so its reference count follows them.
const struct file_operations test_fops = {
    .owner = &test_module,
    .read = t_read,
    .write = t_write,
    .poll = t_poll,
    .unlocked_ioctl = t_ioctl,
    .mmap = t_mmap,
    .open = t_open,
    .release = t_release,
};

int test_init(void) {
    // For a fixed major, success is 0, so this result can serve directly as the module's init
    // status.
    return register_chrdev(test_major, "testdev", &test_fops);
}
void test_exit(void) {
    unregister_chrdev(test_major, "testdev");
}

class module_chrdev : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        memset((void *)&seen, 0, sizeof(seen));
        test_module.init = test_init;
        test_module.exit = test_exit;
        ASSERT_EQ(load_module(&test_module), 0);
        ASSERT_EQ(mknod_chr("/dev/testdev", MKDEV(test_major, 3)), 0);
    }
    void TearDown() override {
        // The result is ignored because some tests have already unloaded the module, in which case
        // this returns -ENOENT.
        unload_module(&test_module);
        devnodes_clear();
        PlatformTest::TearDown();
    }
};

} // namespace

TEST_F(module_chrdev, unload_refused_while_device_open) {
    EXPECT_TRUE(chrdev_is_registered(test_major));
    int fd = sys_open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(module_refcount(&test_module), 1);
    EXPECT_EQ(unload_module(&test_module), -EBUSY);
    EXPECT_TRUE(chrdev_is_registered(test_major));
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(seen.release.load(), 1);
    EXPECT_EQ(module_refcount(&test_module), 0);
    EXPECT_EQ(unload_module(&test_module), 0);
    EXPECT_FALSE(chrdev_is_registered(test_major));
    // The node still exists but no driver holds its major, hence -ENXIO; a missing node gives
    // -ENOENT.
    EXPECT_EQ(sys_open("/dev/testdev", O_RDWR), -ENXIO);
}

TEST_F(module_chrdev, failed_init_leaves_module_unloaded) {
    // The fixture has already loaded the module, so it must be unloaded for init to run again and
    // meet the injected failure.
    ASSERT_EQ(unload_module(&test_module), 0);
    chrdev_fail_next_register(-EBUSY);
    EXPECT_EQ(load_module(&test_module), -EBUSY);
    EXPECT_FALSE(module_is_loaded(&test_module));
    EXPECT_FALSE(chrdev_is_registered(test_major));
    EXPECT_EQ(unload_module(&test_module), -ENOENT);
}

TEST_F(module_chrdev, register_chrdev_twice_for_one_major_fails) {
    EXPECT_EQ(register_chrdev(test_major, "again", &test_fops), -EBUSY);
    // Major 0 asks for a free number, which is returned as a positive value in place of 0.
    int major = register_chrdev(0, "dynamic", &test_fops);
    EXPECT_GT(major, 0);
    EXPECT_NE(major, (int)test_major);
    unregister_chrdev((unsigned int)major, "dynamic");
    EXPECT_FALSE(chrdev_is_registered((unsigned int)major));
}

TEST_F(module_chrdev, syscalls_reach_file_operations) {
    int fd = sys_open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 8);
    EXPECT_EQ(buf[7], 'r');
    EXPECT_EQ(sys_pread(fd, buf, 4, 100), 4);
    EXPECT_EQ(sys_write(fd, buf, 8), 4);
    EXPECT_EQ(sys_ioctl(fd, 0x1234, 0xdeadUL), -42);
    EXPECT_EQ(seen.last_cmd, 0x1234u);
    EXPECT_EQ(seen.last_arg, 0xdeadUL);
    // The driver reports both EPOLLIN and EPOLLOUT, but only the requested event comes back.
    EXPECT_EQ(sys_poll(fd, POLLIN), POLLIN);
    EXPECT_EQ(sys_mmap(fd, 4096, 0, 0, 0), 0);
    EXPECT_EQ(sys_mmap(fd, 4096, 0, 0, 4096), -EINVAL);
    EXPECT_EQ(seen.open.load(), 1);
    EXPECT_EQ(seen.read.load(), 2);
    EXPECT_EQ(seen.write.load(), 1);
    EXPECT_EQ(seen.poll.load(), 1);
    EXPECT_EQ(seen.mmap.load(), 2);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(sys_close(fd), -EBADF);
    EXPECT_EQ(sys_read(fd, buf, 1), -EBADF);
    EXPECT_EQ(sys_open("/dev/none", O_RDWR), -ENOENT);
}

TEST_F(module_chrdev, fget_fput_release_on_last_put) {
    int fd = sys_open("/dev/testdev", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct file *f = fget((unsigned int)fd);
    ASSERT_NE(f, nullptr);
    // One reference belongs to the descriptor table and one to fget. Closing drops the first, so
    // release waits for fput.
    EXPECT_EQ(atomic_long_read(&f->f_count), 2);
    EXPECT_EQ(f->f_inode->i_rdev, MKDEV(test_major, 3));
    EXPECT_EQ(iminor(f->f_inode), 3u);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(seen.release.load(), 0); // our reference keeps it open
    EXPECT_EQ(fget((unsigned int)fd), nullptr);
    fput(f);
    EXPECT_EQ(seen.release.load(), 1);
    EXPECT_EQ(module_refcount(&test_module), 0);
}

TEST_F(module_chrdev, descriptor_table_shared_by_threads_closed_at_exit) {
    platform_run_process("opener", nullptr, [&] {
        // Left open on purpose: the end of the process has to close it and so trigger the single
        // release checked below.
        int fd = sys_open("/dev/testdev", O_RDWR);
        ASSERT_GE(fd, 0);
        struct task_struct *t =
            platform_start_thread(current, [fd] { EXPECT_EQ(sys_ioctl(fd, 1, 2), -42); });
        platform_join_task(t);
        // Another process does not see the descriptor.
        platform_run_process("other", nullptr, [fd] { EXPECT_EQ(sys_ioctl(fd, 1, 2), -EBADF); });
    });
    // Only the thread's ioctl reached the driver; the other process failed with -EBADF before any
    // handler ran.
    EXPECT_EQ(seen.ioctl.load(), 1);
    EXPECT_EQ(seen.release.load(), 1); // closed when the process ended
    EXPECT_EQ(module_refcount(&test_module), 0);
}

TEST(module_info, version_text_recorded) {
    const char *version = module_info_get("version");
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "1.2.3 test");
    EXPECT_EQ(module_info_get("nonesuch"), nullptr);
}
