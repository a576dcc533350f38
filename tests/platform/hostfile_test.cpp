// SPDX-License-Identifier: GPL-2.0
#include <sys/mman.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/platform_fixture.h"
#include "support/user_pages.h"

#include "platform/fs.h"
#include "platform/uio.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "platform/time.h"
#include "platform/model/hostfile.h"
#include "platform/model/tasks.h"

namespace {

// Gives each test a directory of its own. Files must get their names from path(), because TearDown
// removes just the recorded names and rmdir refuses a directory that is not empty.
class hostfile_io : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        std::string tmpl =
            std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/hostfile_test.XXXXXX";
        // mkdtemp writes the unique suffix over the X characters in place, so it needs the
        // writable buffer, and dir_ can be set only after it.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Results are ignored on purpose of the list's shape: a name asked for twice is recorded
        // twice, and its second unlink just fails.
        for (const auto &p : made_)
            unlink(p.c_str());
        rmdir(dir_.c_str());
        PlatformTest::TearDown();
    }
    // Records and returns the full name without creating anything. Asking again with the same name
    // gives the same path, which is how tests find a file they opened earlier.
    std::string path(const char *name) {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }
    // There is neither O_TRUNC nor O_EXCL here, so a test that expects an empty file must pass a
    // name it has not used yet. Callers may pass a temporary as opts; it lives until this call
    // returns.
    int open_new(const char *name, const hostfile_options &opts) {
        return hostfile_open(path(name).c_str(), O_RDWR | O_CREAT, 0600, &opts);
    }
    // Reads through a stream of its own, so it shows what has reached the host file whatever the
    // struct file believes. A file that cannot be opened reads as an empty string.
    static std::string host_content(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string dir_;
    std::vector<std::string> made_;
};

// The two flags say which pair of f_op pointers must be set for the given methods: plain for read
// and write, iter for read_iter and write_iter.
struct method_case {
    hostfile_methods methods;
    bool plain, iter;
};
const method_case method_cases[] = {
    {HOSTFILE_BOTH, true, true},
    {HOSTFILE_PLAIN, true, false},
    {HOSTFILE_ITER, false, true},
};

// The empty middle segment must be stepped over, not taken for the end: of the 7 bytes 3 go to a,
// none to b and 4 to c, which leaves 1 of the 8.
TEST(uio_iter, copy_to_iter_fills_segments_in_order) {
    char a[3], b[1], c[5];
    struct iovec iov[] = {{a, sizeof(a)}, {b, 0}, {c, sizeof(c)}};
    struct iov_iter it;
    iov_iter_init(&it, ITER_DEST, iov, 3, 8);
    EXPECT_EQ(copy_to_iter("abcdefg", 7, &it), 7u);
    EXPECT_EQ(memcmp(a, "abc", 3), 0);
    EXPECT_EQ(memcmp(c, "defg", 4), 0);
    EXPECT_EQ(iov_iter_count(&it), 1u);
    EXPECT_EQ(copy_to_iter("XYZ", 3, &it), 1u); // only one byte was left
    EXPECT_EQ(c[4], 'X');
    EXPECT_EQ(copy_to_iter("Q", 1, &it), 0u);
}

// A fault gives a partial count, not an error. The third segment is mapped but never reached, and
// the iterator moves past the 100 copied bytes alone, so 300 - 100 = 200 remain.
TEST(uio_iter, copy_from_iter_stops_at_unmapped_segment) {
    user_pages mem;
    memset(mem.rw(), 'r', 100);
    struct iovec iov[] = {{mem.rw(), 100}, {mem.none(), 100}, {mem.rw() + 200, 100}};
    struct iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, iov, 3, 300);
    char buf[300];
    EXPECT_EQ(copy_from_iter(buf, sizeof(buf), &it), 100u);
    EXPECT_EQ(buf[99], 'r');
    EXPECT_EQ(iov_iter_count(&it), 200u);
}

// ITER_SOURCE marks memory to copy from and ITER_DEST memory to copy into. A call the other way
// returns 0 and must leave the count at 4.
TEST(uio_iter, copy_against_the_direction_copies_nothing) {
    char user[4] = "abc", kernel[4] = {};
    struct iovec iov = {user, 4};
    struct iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, &iov, 1, 4);
    EXPECT_EQ(copy_to_iter(kernel, 4, &it), 0u);
    iov_iter_init(&it, ITER_DEST, &iov, 1, 4);
    EXPECT_EQ(copy_from_iter(kernel, 4, &it), 0u);
    EXPECT_EQ(iov_iter_count(&it), 4u);
}

// Advancing by 6 uses up the 4 bytes of a and 2 of b, so the next copy lands at b + 2.
TEST(uio_iter, advance_crosses_segments) {
    char a[4], b[4];
    struct iovec iov[] = {{a, 4}, {b, 4}};
    struct iov_iter it;
    iov_iter_init(&it, ITER_DEST, iov, 2, 8);
    iov_iter_advance(&it, 6);
    EXPECT_EQ(iov_iter_count(&it), 2u);
    EXPECT_EQ(copy_to_iter("xy", 2, &it), 2u);
    EXPECT_EQ(memcmp(b + 2, "xy", 2), 0);
}

TEST_F(hostfile_io, init_sync_kiocb_takes_file_position_flags_and_priority) {
    int fd = open_new("kiocb", hostfile_options());
    ASSERT_GE(fd, 0);
    struct file *f = fget((unsigned int)fd);
    f->f_pos = 12345;
    f->f_iocb_flags = 0x40;
    platform_run_process("prio", nullptr, [f] {
        struct kiocb k;
        init_sync_kiocb(&k, f);
        EXPECT_EQ(k.ki_filp, f);
        EXPECT_EQ(k.ki_pos, 12345);
        EXPECT_EQ(k.ki_flags, 0x40);
        EXPECT_EQ(k.ki_ioprio, IOPRIO_DEFAULT);
        EXPECT_EQ(k.ki_complete, nullptr);
        // The priority is taken from current at the moment of the call, so the kiocb has to be
        // initialised again to pick up the change.
        current->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2);
        init_sync_kiocb(&k, f);
        EXPECT_EQ(k.ki_ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2));
    });
    fput(f);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(hostfile_io, hostfile_open_method_sets_and_syscalls_on_each) {
    for (const auto &c : method_cases) {
        hostfile_options opts;
        opts.methods = c.methods;
        // The file updates these counters through the pointer in opts, so they must outlive it;
        // the sys_close at the end of the pass comes before they go out of scope.
        hostfile_counters counters;
        opts.counters = &counters;
        std::string name = "m" + std::to_string(c.methods);
        int fd = open_new(name.c_str(), opts);
        ASSERT_GE(fd, 0);
        struct file *f = fget((unsigned int)fd);
        ASSERT_TRUE(hostfile_is_host_file(f));
        EXPECT_EQ(f->f_op->read != nullptr, c.plain) << name;
        EXPECT_EQ(f->f_op->write != nullptr, c.plain) << name;
        EXPECT_EQ(f->f_op->read_iter != nullptr, c.iter) << name;
        EXPECT_EQ(f->f_op->write_iter != nullptr, c.iter) << name;
        fput(f);

        EXPECT_EQ(sys_write(fd, "hello ", 6), 6);
        EXPECT_EQ(sys_write(fd, "world", 5), 5); // follows f_pos
        EXPECT_EQ(sys_pwrite(fd, "W", 1, 6), 1);
        char back[12] = {};
        EXPECT_EQ(sys_pread(fd, back, 11, 0), 11);
        EXPECT_STREQ(back, "hello World");
        // The positioned calls leave f_pos at 11, where the two plain writes put it, so it has to
        // be moved back before sys_read can return anything.
        EXPECT_EQ(sys_lseek(fd, 6, SEEK_SET), 6);
        // Without the clearing, the 5 bytes read would land on the old text and the string would
        // be "World World".
        memset(back, 0, sizeof(back));
        EXPECT_EQ(sys_read(fd, back, 20), 5);
        EXPECT_STREQ(back, "World");
        EXPECT_EQ(sys_read(fd, back, 20), 0); // end of file
        EXPECT_EQ(host_content(path(name.c_str())), "hello World");
        // The writes add up to 6 + 5 + 1 = 12 bytes and the reads to 11 + 5 + 0 = 16: the read at
        // end of file counts as a call though it moves nothing.
        EXPECT_EQ(counters.writes.load(), 3);
        EXPECT_EQ(counters.bytes_written.load(), 12);
        EXPECT_EQ(counters.reads.load(), 3);
        EXPECT_EQ(counters.bytes_read.load(), 16);
        EXPECT_EQ(sys_close(fd), 0);
    }
}

TEST_F(hostfile_io, write_iter_moves_every_segment_and_advances_ki_pos) {
    hostfile_options opts;
    opts.methods = HOSTFILE_ITER;
    int fd = open_new("iter", opts);
    struct file *f = fget((unsigned int)fd);
    char a[] = "abc", b[] = "defgh";
    struct iovec iov[] = {{a, 3}, {b, 5}};
    struct iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, iov, 2, 8);
    struct kiocb k;
    init_sync_kiocb(&k, f);
    // The position must be set after init_sync_kiocb, which loads ki_pos from the file. Starting
    // at 2 leaves a gap of two zero bytes in front, and 2 + 3 + 5 ends at 10.
    k.ki_pos = 2;
    EXPECT_EQ(f->f_op->write_iter(&k, &it), 8);
    EXPECT_EQ(k.ki_pos, 10);
    EXPECT_EQ(iov_iter_count(&it), 0u);
    // The explicit length is needed because the expected content begins with zero bytes, which
    // would otherwise end the string at once.
    EXPECT_EQ(host_content(path("iter")), std::string("\0\0abcdefgh", 10));

    char x[4] = {}, y[4] = {};
    struct iovec riov[] = {{x, 4}, {y, 4}};
    iov_iter_init(&it, ITER_DEST, riov, 2, 8);
    init_sync_kiocb(&k, f);
    k.ki_pos = 4;
    // Offset 4 holds 'c', and 6 bytes remain up to the end of the file: x takes four and y the
    // last two, so the result is short of the 8 asked for.
    EXPECT_EQ(f->f_op->read_iter(&k, &it), 6); // the file ends at 10
    EXPECT_EQ(memcmp(x, "cdef", 4), 0);
    EXPECT_EQ(memcmp(y, "gh", 2), 0);
    EXPECT_EQ(k.ki_pos, 10);
    fput(f);
    sys_close(fd);
}

TEST_F(hostfile_io, fallocate_present_absent_and_unsupported_mode) {
    hostfile_options none;
    none.fallocate = false;
    int fd = open_new("nofalloc", none);
    struct file *f = fget((unsigned int)fd);
    EXPECT_EQ(f->f_op->fallocate, nullptr);
    fput(f);
    sys_close(fd);

    hostfile_options with;
    hostfile_counters counters;
    with.counters = &counters;
    fd = open_new("falloc", with);
    f = fget((unsigned int)fd);
    ASSERT_NE(f->f_op->fallocate, nullptr);
    EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 8192), 0);
    EXPECT_EQ(f->f_inode->i_size, 8192);
    EXPECT_EQ(sys_pwrite(fd, "xxxx", 4, 100), 4);
    long zr = f->f_op->fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 4096);
    // Whether zeroing works depends on the file system under the temporary directory, so both
    // answers are accepted. Where it works, the "xxxx" written at 100 must read back as zeros.
    if (zr == 0) {
        EXPECT_EQ(host_content(path("falloc")).substr(100, 4), std::string(4, '\0'));
    } else {
        EXPECT_EQ(zr, -EOPNOTSUPP); // the host file system lacks the mode
    }
    fput(f);
    sys_close(fd);

    // Refusing the mode through the options makes the -EOPNOTSUPP case independent of the host,
    // while mode 0 on the same file must still succeed.
    with.fallocate_unsupported = FALLOC_FL_ZERO_RANGE;
    fd = open_new("falloc2", with);
    f = fget((unsigned int)fd);
    EXPECT_EQ(f->f_op->fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 4096), -EOPNOTSUPP);
    EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 4096), 0);
    // Both files opened with these options share the counters, and refused calls count as well:
    // two calls on the first file and two on the second.
    EXPECT_EQ(counters.fallocates.load(), 4);
    fput(f);
    sys_close(fd);
}

// Every method checks the file's own mode, as read(2), write(2) and
// fallocate(2) do; the host descriptor's mode plays no part in the answer.
TEST_F(hostfile_io, methods_refuse_a_direction_the_file_mode_lacks) {
    // One way to open a file, the mode bits then removed from it, and whether reading and writing
    // must still be allowed.
    struct mode_case {
        unsigned int flags;
        fmode_t cleared; // taken from f_mode after the open
        bool read, write;
    } modes[] = {
        {O_RDONLY, 0, true, false},         {O_WRONLY, 0, false, true}, {O_RDWR, 0, true, true},
        {O_RDWR, FMODE_WRITE, true, false}, // the host descriptor could write
        {O_RDWR, FMODE_READ, false, true},
    };
    int n = 0;
    for (const auto &m : method_cases) {
        for (const mode_case &c : modes) {
            SCOPED_TRACE(std::to_string(m.methods) + "/" + std::to_string(c.flags) + "/" +
                         std::to_string(c.cleared));
            // Each combination needs a fresh file, because the check at the end relies on the
            // original digits being there when the write is refused.
            std::string name = "mode" + std::to_string(n++);
            std::string p = path(name.c_str());
            { std::ofstream(p) << "0123456789"; }
            hostfile_options opts;
            opts.methods = m.methods;
            // This open returns the file itself, with no descriptor installed, so the fput at the
            // end of the case drops the reference and no sys_close is needed.
            struct file *f = hostfile_open_file(p.c_str(), c.flags, 0600, &opts);
            ASSERT_FALSE(IS_ERR_OR_NULL(f));
            f->f_mode &= ~c.cleared;
            char buf[4] = {'w', 'w', 'w', 'w'};
            loff_t pos = 0;
            ssize_t wrote, got;
            if (m.plain) {
                wrote = f->f_op->write(f, buf, 4, &pos);
                // Set by hand because a refused write need not have moved pos. Bytes 4 to 7 lie
                // beyond the write, so the read can return 4 in either case.
                pos = 4;
                got = f->f_op->read(f, buf, 4, &pos);
            } else {
                struct iovec iov = {buf, 4};
                struct iov_iter it;
                struct kiocb k;
                iov_iter_init(&it, ITER_SOURCE, &iov, 1, 4);
                init_sync_kiocb(&k, f);
                wrote = f->f_op->write_iter(&k, &it);
                iov_iter_init(&it, ITER_DEST, &iov, 1, 4);
                init_sync_kiocb(&k, f);
                k.ki_pos = 4;
                got = f->f_op->read_iter(&k, &it);
            }
            EXPECT_EQ(wrote, c.write ? 4 : -EBADF);
            EXPECT_EQ(got, c.read ? 4 : -EBADF);
            EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 4096), c.write ? 0 : -EBADF);
            // Just the first four bytes are compared, since a permitted fallocate has grown the
            // file to 4096 bytes by now.
            EXPECT_EQ(host_content(p).substr(0, 4), c.write ? "wwww" : "0123");
            fput(f);
        }
    }
}

// With the limit at 10000, the write of 4096 at 8192 has room for 1808 bytes and returns that.
// From the limit onwards a write fails outright, except one of length zero, which returns 0 at any
// offset.
TEST_F(hostfile_io, size_limit_gives_short_write_then_enospc) {
    for (const auto &c : method_cases) {
        hostfile_options opts;
        opts.methods = c.methods;
        opts.size_limit = 10000;
        std::string name = "limit" + std::to_string(c.methods);
        int fd = open_new(name.c_str(), opts);
        std::vector<char> data(8192, 'd');
        EXPECT_EQ(sys_pwrite(fd, data.data(), 8192, 0), 8192);
        EXPECT_EQ(sys_pwrite(fd, data.data(), 4096, 8192), 10000 - 8192) << name;
        EXPECT_EQ(sys_pwrite(fd, data.data(), 1, 10000), -ENOSPC) << name;
        EXPECT_EQ(sys_pwrite(fd, data.data(), 1, 20000), -ENOSPC) << name;
        EXPECT_EQ(sys_pwrite(fd, data.data(), 0, 20000), 0) << name;
        EXPECT_EQ(sys_pwrite(fd, "ok", 2, 9998), 2) << name; // rewriting below the limit
        EXPECT_EQ(host_content(path(name.c_str())).size(), 10000u);
        struct file *f = fget((unsigned int)fd);
        if (f->f_op->fallocate) {
            EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 20000), -ENOSPC);
        }
        fput(f);
        sys_close(fd);
    }
}

TEST_F(hostfile_io, unmapped_or_read_only_user_buffer_gives_efault) {
    user_pages mem;
    for (const auto &c : method_cases) {
        hostfile_options opts;
        opts.methods = c.methods;
        std::string name = "fault" + std::to_string(c.methods);
        int fd = open_new(name.c_str(), opts);
        // This also gives the file 100 bytes, so the reads below have data to copy and meet the
        // bad buffer instead of the end of the file.
        EXPECT_EQ(sys_pwrite(fd, mem.rw(), 100, 0), 100);
        EXPECT_EQ(sys_pwrite(fd, mem.none(), 100, 0), -EFAULT) << name;
        EXPECT_EQ(sys_pread(fd, mem.none(), 100, 0), -EFAULT) << name;
        EXPECT_EQ(sys_pread(fd, mem.ro(), 100, 0), -EFAULT) << name;
        EXPECT_EQ(sys_pwrite(fd, mem.ro(), 100, 0), 100) << name; // readable is enough
        sys_close(fd);
    }
}

// The count starts at 1 and runs separately for reads and writes, so the first read fails although
// three writes came before it. The third write reuses offset 2, which the failed one left
// unfilled.
TEST_F(hostfile_io, fail_write_nth_fails_that_call_only) {
    hostfile_options opts;
    opts.fail_write_nth = 2;
    opts.fail_read_nth = 1;
    int fd = open_new("inject", opts);
    char buf[4];
    EXPECT_EQ(sys_pwrite(fd, "ab", 2, 0), 2);
    EXPECT_EQ(sys_pwrite(fd, "cd", 2, 2), -EIO);
    EXPECT_EQ(sys_pwrite(fd, "ef", 2, 2), 2);
    EXPECT_EQ(sys_pread(fd, buf, 4, 0), -EIO);
    EXPECT_EQ(sys_pread(fd, buf, 4, 0), 4);
    EXPECT_EQ(memcmp(buf, "abef", 4), 0);
    sys_close(fd);
}

// The delay is model time: at 1000x a 2 s call costs 2 ms of the host, and
// the model clock shows at least the delay of every call.
TEST_F(hostfile_io, delay_charges_each_call_plus_each_kib_in_model_time) {
    platform_set_clock_speed(1000);
    hostfile_options opts;
    opts.delay_ns = 1000000000LL;        // 1 s per call
    opts.delay_ns_per_kib = 250000000LL; // 0.25 s per KiB
    int fd = open_new("slow", opts);
    std::vector<char> buf(4096, 'd');
    u64 before = ktime_get_ns();
    EXPECT_EQ(sys_pwrite(fd, buf.data(), buf.size(), 0), 4096); // 1 s + 4 x 0.25 s
    EXPECT_EQ(sys_pread(fd, buf.data(), 1024, 0), 1024);        // 1 s + 0.25 s
    EXPECT_GE(ktime_get_ns() - before, 3250000000ULL);
    sys_close(fd);
}

TEST_F(hostfile_io, last_fput_closes_the_host_descriptor) {
    int fd = open_new("refs", hostfile_options());
    struct file *f = fget((unsigned int)fd);
    // Taken while a reference is still held, because f must not be touched after the last fput.
    int host_fd = hostfile_host_fd(f);
    ASSERT_GE(host_fd, 0);
    EXPECT_EQ(sys_close(fd), 0);
    loff_t pos = 0;
    EXPECT_EQ(f->f_op->write(f, "still", 5, &pos), 5); // our reference keeps it open
    EXPECT_EQ(fcntl(host_fd, F_GETFD) >= 0, true);
    fput(f);
    // The descriptor number can be reused by the next open, so this check has to come before
    // host_content opens its stream.
    EXPECT_EQ(fcntl(host_fd, F_GETFD), -1);
    EXPECT_EQ(host_content(path("refs")), "still");
}

TEST_F(hostfile_io, sys_open_of_a_plain_path_opens_a_host_file) {
    std::string p = path("plain");
    int fd = sys_open(p.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_write(fd, "via open", 8), 8);
    struct file *f = fget((unsigned int)fd);
    EXPECT_TRUE(hostfile_is_host_file(f));
    EXPECT_NE(f->f_op->read, nullptr);
    EXPECT_NE(f->f_op->fallocate, nullptr);
    fput(f);
    sys_close(fd);
    EXPECT_EQ(host_content(p), "via open");
    EXPECT_EQ(sys_open(path("absent").c_str(), O_RDWR), -ENOENT);
    EXPECT_EQ(sys_open("/dev/null", O_RDWR), -ENOENT); // never a host device

    hostfile_options iter_only;
    iter_only.methods = HOSTFILE_ITER;
    // From here sys_open gives host files these methods, which shows in the null read pointer;
    // sys_read must then get its 8 bytes through read_iter.
    hostfile_install_fallback(&iter_only);
    fd = sys_open(p.c_str(), O_RDONLY);
    f = fget((unsigned int)fd);
    EXPECT_EQ(f->f_op->read, nullptr);
    fput(f);
    char buf[8];
    EXPECT_EQ(sys_read(fd, buf, 8), 8);
    EXPECT_EQ(sys_write(fd, "x", 1), -EBADF);
    sys_close(fd);
    // The installed options apply to later opens too, so they are withdrawn before iter_only goes
    // out of scope.
    hostfile_install_fallback(nullptr);
}

} // namespace
