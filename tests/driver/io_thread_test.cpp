// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/wait_for.h"
#include "support/loaded_module.h"
#include "support/test_bio.h"
#include "support/test_session.h"

#include "driver/common/commands.h"
#include "driver/control/session_commands.h"
#include "driver/intercept/cow_threads.h"
#include "driver/maps/extent_map.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/bio.h"
#include "platform/completion.h"
#include "platform/model/devnodes.h"
#include "platform/model/hostfile.h"
#include "platform/model/memdisk.h"
#include "platform/model/simfs.h"
#include "platform/model/spinlock.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/semaphore.h"
#include "platform/slab.h"
#include "platform/syscalls.h"
#include "platform/time.h"
#include "platform/model/clock.h"

namespace {

constexpr u32 B = 4096;
constexpr s32 SESSION_ID = 3;

class IoThreadTest : public LoadedModuleTest {
  protected:
    void SetUp() override {
        LoadedModuleTest::SetUp();
        path_ = make_temp_file("vsk_iot");
        ASSERT_FALSE(path_.empty());
        cs_ = make_test_session(B, SESSION_ID, true, true);
        ASSERT_NE(cs_, nullptr);
        hopts_.counters = &counters_;
    }

    void TearDown() override {
        for (struct task_struct *p : procs_)
            platform_join_task(p);
        free_test_session(cs_);
        unlink(path_.c_str());
        LoadedModuleTest::TearDown();
    }

    struct io_threads *iot() {
        return cs_->io_threads;
    }
    struct io_thread *queue() {
        return cs_->io_threads->threads[0];
    }

    // Starts a backup-tool process whose thread issues the run-IO-thread command.
    // fail_nth > 0 makes that allocation of the command itself fail.
    struct task_struct *start(s32 buffer_size = 64 * 1024, s32 session_id = SESSION_ID,
                              bool bad_fd = false, long fail_nth = 0) {
        unsigned int flags = open_flags_ | O_CREAT | (open_flags_ == O_RDONLY ? 0 : O_TRUNC);
        struct task_struct *p = platform_start_process("vskbackup", nullptr, [=, this] {
            int fd =
                open_store_ ? open_store_() : hostfile_open(path_.c_str(), flags, 0600, &hopts_);
            char *buffer = (char *)aligned_alloc(PAGE_SIZE, 64 * 1024);
            struct io_thread_request req = {7, session_id, bad_fd ? 999 : fd, buffer_size,
                                            (u64)(uintptr_t)buffer};
            int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
            if (fail_nth > 0)
                memory_fail_nth(fail_nth);
            result_ = sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)&req);
            memory_fail_clear();
            buffer_ = buffer;
            sys_close(ctl);
            sys_close(fd);
            free(buffer);
        });
        procs_.push_back(p);
        return p;
    }

    // What the session stop does to end the thread, and its wait for the users.
    void stop() {
        atomic_inc(&iot()->stop_threads);
        if (atomic_read(&queue()->attached) > 0)
            wake_up(&queue()->io_wait);
        wait_for([this] { return get_users(cs_) == 0; }, "the session's users went to 0");
        join_all();
    }

    // Waits until the command of the IO thread returned, at most ten
    // time-outs of the model clock; false when it never did.
    bool wait_for_result() {
        unsigned long deadline = jiffies + 10 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
        while (result_.load() == -100) {
            if (time_after(jiffies, deadline))
                return false;
            yield();
        }
        return true;
    }

    void join_all() {
        for (struct task_struct *p : procs_)
            platform_join_task(p);
        procs_.clear();
    }

    // A fresh session with the same id, for a table's next case: a session
    // keeps its thread count and its error.
    void renew_session() {
        join_all();
        free_test_session(cs_);
        cs_ = make_test_session(B, SESSION_ID, true, true);
        ASSERT_NE(cs_, nullptr);
    }

    // Waits until the IO thread p sleeps in its wait for work, at most ten
    // time-outs of the model clock; false when it never did.
    static bool wait_until_asleep(struct task_struct *p) {
        unsigned long deadline = jiffies + 10 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
        while (!(__atomic_load_n(&p->__state, __ATOMIC_SEQ_CST) &
                 (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE))) {
            if (time_after(jiffies, deadline))
                return false;
            yield();
        }
        return true;
    }

    struct bio *make_bio(int op, u64 sector, const std::vector<std::pair<unsigned, char>> &segs,
                         done_rec *rec) {
        struct bio *bio = bio_alloc(nullptr, (unsigned short)segs.size(), op, GFP_KERNEL);
        for (const auto &[len, c] : segs) {
            struct page *page = alloc_page(GFP_KERNEL);
            memset(page_address(page), c, PAGE_SIZE);
            EXPECT_EQ(bio_add_page(bio, page, len, 0), (int)len);
        }
        bio->bi_iter.bi_sector = sector;
        bio->bi_end_io = test_endio;
        bio->bi_private = rec;
        return bio;
    }

    // Queues a request as a producer does and waits until the thread completed it.
    void run(struct bio *bio, done_rec *rec) {
        io_thread_queue_bio(iot(), bio);
        wait_for([rec] { return rec->done.load() != 0; }, "the IO thread completed the request");
    }

    std::string host_bytes(off_t off, size_t len) const {
        std::string s(len, '\0');
        int fd = open(path_.c_str(), O_RDONLY);
        ssize_t n = pread(fd, s.data(), len, off);
        close(fd);
        s.resize(n < 0 ? 0 : (size_t)n);
        return s;
    }

    std::string path_;
    std::function<int()> open_store_; // the store's descriptor; unset: path_'s file
    struct cow_session *cs_ = nullptr;
    hostfile_options hopts_;
    hostfile_counters counters_;
    std::vector<struct task_struct *> procs_;
    std::atomic<long> result_{-100};
    char *buffer_ = nullptr;
    unsigned int open_flags_ = O_RDWR; // access mode of the backing file's descriptor
};

class io_thread_run : public IoThreadTest {};

TEST_F(io_thread_run, handel_RunIOThread_stores_and_reads_back_until_stopped) {
    uint64_t since = printk_seq();
    start();
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    done_rec w, r;

    run(make_bio(REQ_OP_WRITE, 5 * 8, {{B, 'a'}}, &w), &w);
    run(make_bio(REQ_OP_READ, 5 * 8, {{B, '?'}}, &r), &r);

    EXPECT_EQ(w.status, BLK_STS_OK);
    EXPECT_EQ(r.status, BLK_STS_OK);
    EXPECT_EQ(r.data, std::string(B, 'a'));
    EXPECT_EQ(atomic_read(&iot()->thread_count), 1);
    EXPECT_EQ(atomic_read(&queue()->attached), 1);
    EXPECT_EQ(get_users(cs_), 1u);
    EXPECT_EQ(is_cow_thread(), 0); // the test thread is not the IO thread
    stop();

    EXPECT_EQ(result_.load(), 0);
    EXPECT_EQ(get_users(cs_), 0u);
    EXPECT_TRUE(list_empty(&cow_pids_list));
    int info = 0;
    for (const auto &l : printk_lines_since(since))
        info += l.level == 6 &&
                l.text.rfind("vsk: INFO: vsk_io: Thread(0) with user space address ", 0) == 0 &&
                l.text.size() > 8 && l.text.substr(l.text.size() - 8) == " + 65536";
    EXPECT_EQ(info, 1) << printk_dump();
    EXPECT_EQ(atomic_read(&queue()->bio_list_count), 0);
}

TEST_F(io_thread_run, processBIO_two_half_block_segments_are_two_pieces) {
    start();
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    done_rec w, r, half;

    run(make_bio(REQ_OP_WRITE, 8, {{2048, 'x'}, {2048, 'y'}}, &w), &w);
    run(make_bio(REQ_OP_READ, 8, {{B, '?'}}, &r), &r);
    run(make_bio(REQ_OP_READ, 8 + 4, {{512, '?'}}, &half), &half);
    stop();

    EXPECT_EQ(w.status, BLK_STS_OK);
    EXPECT_EQ(r.data, std::string(2048, 'x') + std::string(2048, 'y'));
    EXPECT_EQ(half.data, std::string(512, 'y'));
}

TEST_F(io_thread_run, runIOThread_second_thread_is_refused_silently) {
    uint64_t before = printk_seq();
    start();
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    // The start line follows the completion.
    wait_for([before] { return !printk_lines_since(before).empty(); }, "the start line");
    uint64_t since = printk_seq();

    struct task_struct *second = start();
    platform_join_task(second);
    procs_.pop_back();
    // Too small a buffer does not matter once the session has its thread.
    struct task_struct *third = start(512);
    platform_join_task(third);
    procs_.pop_back();

    EXPECT_EQ(atomic_read(&iot()->thread_count), 3);
    EXPECT_TRUE(try_wait_for_completion(&iot()->thread_started));
    EXPECT_EQ(printk_lines_since(since).size(), 0u) << printk_dump();
    EXPECT_EQ(get_users(cs_), 1u); // only the serving thread holds the session
    stop();
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

// A process of the tool waiting for its IO thread (the thread-wait command);
// once the wait returns it notes the tool's SIGCHLD handler, then returned.
static struct task_struct *start_thread_waiter(struct task_struct *tool,
                                               std::atomic<bool> &returned,
                                               __sighandler_t &child_handler) {
    return platform_start_process("vskbackup", nullptr, [tool, &returned, &child_handler] {
        struct snapshot_request req = {};
        req.session_id = SESSION_ID;
        EXPECT_EQ(handle_ioctlThreadWaitTimeout((unsigned long)&req), 0);
        child_handler = tool->sighand->action[SIGCHLD - 1].sa_handler;
        returned.store(true);
    });
}

// The tool's wait for its IO thread returns only once the thread has set up
// the process's signal table: a tool that takes SIGCHLD back after the wait
// (to wait for a child) must not find it ignored behind its back, which
// makes waitpid fail with ECHILD. The thread is parked after registration,
// in its set-up, by holding the lock that the set-up takes.
TEST_F(io_thread_run, thread_wait_returns_after_the_set_up_of_the_signal_table) {
    struct task_struct *tool = nullptr;
    down(&session_list_lock);
    tool = start();
    wait_for([this] { return atomic_read(&iot()->thread_count) > 0; }, "the IO thread registered");
    std::atomic<bool> returned{false};
    __sighandler_t child_handler = SIG_DFL;
    struct task_struct *waiter = start_thread_waiter(tool, returned, child_handler);
    // Long enough for a wait that does not wait to have returned.
    for (int i = 0; i < 100 && !returned.load(); i++)
        usleep(1000);
    EXPECT_FALSE(returned.load()) << "the wait returned while the thread was still setting up";
    up(&session_list_lock);
    platform_join_task(waiter);
    EXPECT_EQ(child_handler, SIG_IGN);
    stop();
}

TEST_F(io_thread_run, runIOThread_bad_fd_fails_session_and_ends) {
    uint64_t since = printk_seq();

    start(64 * 1024, SESSION_ID, true);
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    join_all(); // ends by itself: the session failed and the queue is empty

    EXPECT_EQ(result_.load(), 0);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: COW Thread (7) could not get file handle."), 1);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: Disabling VSK session (3) due to file error."), 1);
    EXPECT_STREQ(cs_->error_msg, "FILE ERROR");
    EXPECT_EQ(get_users(cs_), 0u);
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

// The store is written and read back: a descriptor opened for one direction
// only is refused at the file-handle step like a bad one, and nothing goes
// through it.
TEST_F(io_thread_run, runIOThread_descriptor_not_open_for_both_fails_session) {
    for (unsigned int mode : {O_RDONLY, O_WRONLY}) {
        SCOPED_TRACE(mode);
        renew_session();
        open_flags_ = mode;
        uint64_t since = printk_seq();
        done_rec w;
        io_thread_queue_bio(iot(), make_bio(REQ_OP_WRITE, 8, {{B, 'w'}}, &w));

        start();
        wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
        EXPECT_TRUE(is_error(cs_));
        stop(); // a thread that wrongly kept serving is ended too

        EXPECT_EQ(result_.load(), 0);
        EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: COW Thread (7) could not get file handle."),
                  1);
        EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: Disabling VSK session (3) due to file error."),
                  1);
        EXPECT_STREQ(cs_->error_msg, "FILE ERROR");
        EXPECT_EQ(w.status, BLK_STS_IOERR);
        EXPECT_EQ(counters_.writes.load() + counters_.reads.load() + counters_.fallocates.load(),
                  0);
        EXPECT_EQ(get_users(cs_), 0u);
        EXPECT_TRUE(list_empty(&cow_pids_list));
    }
}

// Only a regular file is a store. The thread would wait for its own copies
// through any other file (a block device's zeroing, say that of the
// session's own snapshot device) or lose them (a pipe, /dev/null, the
// control device): each is refused at the file-handle step like a bad one,
// and nothing goes through it.
TEST_F(io_thread_run, runIOThread_refuses_a_store_that_is_not_a_regular_file) {
    struct memdisk *md = memdisk_create({.name = "sdq", .size_bytes = 1 << 20});
    ASSERT_NE(md, nullptr);
    std::string fifo = path_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mknod_blk("/dev/vsk_store_test", memdisk_devt(md, 0)), 0);
    const struct {
        const char *what;
        std::function<int()> open;
    } cases[] = {
        {"a block device", [] { return sys_open("/dev/vsk_store_test", O_RDWR); }},
        {"the control device", [] { return sys_open(VSK_CONTROL_NODE, O_RDWR); }},
        {"a pipe", [&] { return hostfile_open(fifo.c_str(), O_RDWR, 0600, &hopts_); }},
        {"/dev/null", [&] { return hostfile_open("/dev/null", O_RDWR, 0600, &hopts_); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        renew_session();
        open_store_ = k.open;
        uint64_t since = printk_seq(), disk_writes = memdisk_get_stats(md).writes;
        done_rec w;
        io_thread_queue_bio(iot(), make_bio(REQ_OP_WRITE, 8, {{B, 'w'}}, &w));
        start();
        wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
        EXPECT_TRUE(is_error(cs_));
        stop();
        EXPECT_EQ(result_.load(), 0);
        EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: COW Thread (7) could not get file handle."),
                  1);
        EXPECT_STREQ(cs_->error_msg, "FILE ERROR");
        EXPECT_EQ(w.status, BLK_STS_IOERR);
        EXPECT_EQ(memdisk_get_stats(md).writes, disk_writes);
        EXPECT_EQ(get_users(cs_), 0u);
    }
    open_store_ = nullptr;
    unlink_node("/dev/vsk_store_test");
    unlink(fifo.c_str());
    memdisk_destroy(md);
}

// A producer's wake-up gets a sleeping thread going at once: each request is
// served well within the thread's time-out on the model clock, which runs at
// host speed here.
TEST_F(io_thread_run, queued_request_is_served_without_waiting_for_the_time_out) {
    struct task_struct *p = start();
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    done_rec recs[3];
    unsigned long waited = 0;

    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(wait_until_asleep(p));
        unsigned long before = jiffies;
        run(make_bio(REQ_OP_WRITE, (u64)i * 8, {{B, 'p'}}, &recs[i]), &recs[i]);
        waited += jiffies - before;
    }
    stop();

    for (auto &r : recs)
        EXPECT_EQ(r.status, BLK_STS_OK);
    EXPECT_LT(waited, (unsigned long)VSK_IO_THREAD_TIMEOUT_JIFFIES);
}

// The thread's sleep is bounded by its time-out: a stop or an error raised
// without a wake-up is still seen, and the thread ends within a few
// time-outs of the model clock.
TEST_F(io_thread_run, wait_bounded_by_time_out_sees_flags_raised_without_wake_up) {
    platform_set_clock_speed(50.0);
    struct flag_case {
        const char *name;
        bool stop;
    } cases[] = {{"stop", true}, {"error", false}};
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.name);
        renew_session();
        struct task_struct *p = start();
        wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
        ASSERT_TRUE(wait_until_asleep(p));

        if (c.stop)
            atomic_inc(&iot()->stop_threads);
        else
            invalidate_session(cs_, VSK_REASON_FILE_IO_ERROR);
        unsigned long deadline = jiffies + 4 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
        while (get_users(cs_) && time_before(jiffies, deadline))
            yield();

        EXPECT_EQ(get_users(cs_), 0u) << "the thread slept past its time-out";
        wake_up(&queue()->io_wait); // lets a thread that missed the flags end
        join_all();
    }
}

// At its end the thread drops its session reference before it leaves the
// IO-thread registry: while the registry is held, the stop sees the users
// count reach 0 with the thread still registered.
TEST_F(io_thread_run, runIOThread_drops_reference_before_unregistering) {
    platform_set_clock_speed(10.0); // a thread stuck at the lock is given up on sooner
    start();
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    unsigned long flags;
    bool registered_at_zero = false;

    spin_lock_irqsave(&cow_thread_lock, flags);
    atomic_inc(&iot()->stop_threads);
    wake_up(&queue()->io_wait);
    unsigned long deadline = jiffies + 4 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
    while (get_users(cs_) && time_before(jiffies, deadline))
        ;
    if (get_users(cs_) == 0)
        registered_at_zero = !list_empty(&cow_pids_list);
    spin_unlock_irqrestore(&cow_thread_lock, flags);
    join_all();

    EXPECT_TRUE(registered_at_zero);
    EXPECT_EQ(get_users(cs_), 0u);
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(io_thread_run, runIOThread_refusals_before_registration) {
    struct refusal_case {
        const char *name;
        s32 session_id;
        s32 buffer_size;
        const char *line;
    };
    const refusal_case cases[] = {
        {"no session", 77, 64 * 1024,
         "vsk: ERROR: started new thread without a session, thread exiting."},
        {"buffer below two blocks", SESSION_ID, (s32)(2 * B - 1),
         "vsk: ERROR: RunIOThread: buffer of 8191 bytes is too small for block size 4096; need at "
         "least 8192"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t since = printk_seq();

        start(c.buffer_size, c.session_id);
        join_all();

        EXPECT_EQ(result_.load(), 0);
        EXPECT_EQ(lines_since(since, 3, c.line), 1) << printk_dump();
        EXPECT_EQ(atomic_read(&iot()->thread_count), 0);
        EXPECT_FALSE(completion_done(&iot()->thread_started));
        EXPECT_EQ(get_users(cs_), 0u);
        EXPECT_TRUE(list_empty(&cow_pids_list));
        EXPECT_EQ(counters_.writes.load() + counters_.reads.load(), 0);
    }
}

// The command's own allocations fail one after the other: each failure has
// its line, leaves the session untouched and the thread unregistered.
TEST_F(io_thread_run, runIOThread_allocation_failures) {
    const char *const lines[] = {
        "vsk: ERROR: could not allocate extent map!",
        "vsk: ERROR: could not add thread!",
    };
    for (long n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        uint64_t since = printk_seq();

        start(64 * 1024, SESSION_ID, false, n);
        join_all();

        EXPECT_EQ(result_.load(), 0);
        EXPECT_EQ(lines_since(since, 3, lines[n - 1]), 1) << printk_dump();
        EXPECT_EQ(atomic_read(&iot()->thread_count), 0);
        EXPECT_EQ(get_users(cs_), 0u);
        EXPECT_TRUE(list_empty(&cow_pids_list));
        EXPECT_EQ(memory_live_cache(EXTENT_NODE_CACHE_NAME), 0);
    }
}

TEST_F(io_thread_run, runIOThread_stop_drains_without_io) {
    done_rec recs[3];
    atomic_inc(&iot()->stop_threads);
    for (int i = 0; i < 3; i++)
        io_thread_queue_bio(iot(), make_bio(REQ_OP_WRITE, (u64)i * 8, {{B, 'd'}}, &recs[i]));

    start();
    join_all();

    for (auto &r : recs) {
        EXPECT_EQ(r.done.load(), 1);
        EXPECT_EQ(r.status, BLK_STS_IOERR);
    }
    EXPECT_EQ(counters_.writes.load(), 0);
    EXPECT_EQ(counters_.fallocates.load(), 0);
    EXPECT_EQ(get_users(cs_), 0u);
    EXPECT_EQ(queue()->bio_list, nullptr);
    EXPECT_EQ(queue()->bio_list_tail, nullptr);
}

// A session whose queue was closed for want of a thread: a request queued
// after the close fails at once, not behind a thread that may never come, and
// a thread that registers after the close finds nothing to serve and ends.
TEST_F(io_thread_run, a_thread_registering_after_the_close_ends) {
    ASSERT_TRUE(io_thread_close_if_absent(iot()));
    invalidate_session(cs_, VSK_REASON_NO_THREADS);
    done_rec rec;
    io_thread_queue_bio(iot(), make_bio(REQ_OP_WRITE, 0, {{B, 'c'}}, &rec));
    EXPECT_EQ(rec.done.load(), 1);
    EXPECT_EQ(rec.status, BLK_STS_IOERR);

    start();
    join_all(); // ends by itself: the queue is closed and the session failed
    EXPECT_EQ(result_.load(), 0);
    EXPECT_EQ(counters_.writes.load(), 0);
    EXPECT_EQ(get_users(cs_), 0u);
    EXPECT_EQ(queue()->bio_list, nullptr);
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(io_thread_run, processBIO_failed_piece_fails_session) {
    uint64_t since = printk_seq();
    start();
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    done_rec r;

    run(make_bio(REQ_OP_READ, 5 * 8, {{B, '?'}}, &r), &r);
    join_all(); // the failed session ends the thread once its queue is empty

    EXPECT_EQ(r.status, BLK_STS_IOERR);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: Failed to do file io!"), 1);
    EXPECT_STREQ(cs_->error_msg, "FILE IO ERROR");
    EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(io_thread_run, handel_RunIOThread_unreadable_request) {
    uint64_t since = printk_seq();

    EXPECT_EQ(handel_RunIOThread(16), 1);

    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: Could not get session ID from user space."), 1);
}

// A simfs on a 1 MiB disk of its own, for a store no session snapshots; null
// when either could not be made.
static struct super_block *mount_store_disk(struct memdisk **md) {
    memdisk_options mopts;
    mopts.name = "sdy";
    mopts.size_bytes = 1 << 20;
    *md = memdisk_create(mopts);
    if (!*md)
        return nullptr;
    struct super_block *sb = simfs_mount(memdisk_devt(*md, 0), nullptr);
    if (!IS_ERR(sb))
        return sb;
    memdisk_destroy(*md);
    return nullptr;
}

// The backing file lives on a file system (a simfs on a disk of its own): a
// freeze of that file system holds the thread's writes at its write gate, as
// it holds every writer's, and the thaw lets them through. A write that went
// past the gate would change a frozen file system (reported by the model).
TEST_F(io_thread_run, store_writes_wait_for_a_frozen_file_system) {
    struct memdisk *md = nullptr;
    struct super_block *sb = mount_store_disk(&md);
    ASSERT_NE(sb, nullptr);
    hopts_.sb = sb;
    start();
    wait_for_completion(&iot()->thread_started);

    ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    // More blocks than the buffer's write window holds: the window is
    // written to the file before the last ones are taken.
    constexpr int n = 32;
    done_rec w[n];
    for (int i = 0; i < n; i++)
        io_thread_queue_bio(iot(), make_bio(REQ_OP_WRITE, (u64)i * 8, {{B, 'f'}}, &w[i]));
    auto all_done = [&] {
        for (const done_rec &r : w)
            if (!r.done.load())
                return false;
        return true;
    };
    unsigned long deadline = jiffies + 10 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
    while (simfs_gate_waiting(sb) == 0 && !all_done() && !time_after(jiffies, deadline))
        yield();
    EXPECT_EQ(simfs_gate_waiting(sb), 1) << "the store write never waited at the frozen gate";
    EXPECT_FALSE(all_done()) << "the store writes went through a frozen file system";
    EXPECT_EQ(counters_.writes.load(), 0) << "the file was written while frozen";
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    deadline = jiffies + 10 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
    while (!all_done() && !time_after(jiffies, deadline))
        yield();
    EXPECT_TRUE(all_done()) << "the store writes never completed after the thaw";
    for (const done_rec &r : w)
        EXPECT_EQ(r.status, BLK_STS_OK);
    stop();
    EXPECT_EQ(simfs_unmount(sb), 0);
    memdisk_destroy(md);
}

// A file store of a file system on a device no session snapshots is served
// through the file: the store check at the start accepts it, and the
// session stays healthy.
TEST_F(io_thread_run, a_file_store_on_another_device_is_served_through_the_file) {
    struct memdisk *md = nullptr;
    struct super_block *sb = mount_store_disk(&md);
    ASSERT_NE(sb, nullptr);
    open_store_ = [sb] { return simfs_file_open(sb, "store", O_RDWR | O_CREAT, nullptr); };
    start();
    wait_for_completion(&iot()->thread_started);
    EXPECT_EQ(atomic_read(&cs_->error), 0) << cs_->error_msg;
    stop();
    open_store_ = nullptr;
    EXPECT_EQ(simfs_unmount(sb), 0);
    memdisk_destroy(md);
}

namespace {

std::atomic<struct task_struct *> siglock_task{nullptr};
std::atomic<bool> siglock_parked{false};
std::atomic<bool> siglock_released{false};

// Holds the chosen task at its first taking of the signal table's lock.
void park_at_siglock(void) {
    if (current != siglock_task.load() || siglock_parked.exchange(true))
        return;
    while (!siglock_released.load())
        std::this_thread::yield();
}

} // namespace

// The thread is held as it takes the lock of its process's signal table to
// set it: the tool's wait for the thread must still be waiting then, not
// return to find SIGCHLD about to be ignored.
TEST_F(io_thread_run, thread_wait_waits_while_the_signal_table_is_set) {
    down(&session_list_lock); // holds the thread after its registration
    struct task_struct *tool = start();
    wait_for([this] { return atomic_read(&iot()->thread_count) > 0; }, "the IO thread registered");
    siglock_task = tool;
    siglock_parked = false;
    siglock_released = false;
    spin_model_set_acquire_hook(&tool->sighand->siglock, park_at_siglock);
    up(&session_list_lock);
    while (!siglock_parked.load())
        std::this_thread::yield();
    std::atomic<bool> returned{false};
    __sighandler_t child_handler = SIG_DFL;
    struct task_struct *waiter = start_thread_waiter(tool, returned, child_handler);
    auto waiting = [waiter] {
        return (__atomic_load_n(&waiter->__state, __ATOMIC_SEQ_CST) &
                (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)) != 0;
    };
    while (!returned.load() && !waiting())
        std::this_thread::yield();
    EXPECT_FALSE(returned.load()) << "the wait returned while the signal table was being set";
    siglock_released = true;
    platform_join_task(waiter);
    spin_model_set_acquire_hook(nullptr, nullptr);
    siglock_task = nullptr;
    EXPECT_EQ(child_handler, SIG_IGN);
    stop();
}

class io_thread_properties : public IoThreadTest {};

TEST_F(io_thread_properties, adjust_thread_properites_comm_nice_flags_signals) {
    struct comm_case {
        int session_id;
        const char *comm;
    };
    const comm_case cases[] = {{3, "vsk_io/3/0"}, {123456789, "vsk_io/12345678"}};
    for (const comm_case &c : cases) {
        SCOPED_TRACE(c.comm);
        std::string comm;
        unsigned int flags = 0;
        int nice = 0, pending_after = -1, ignored = 0, sibling_ignored = 0, still_pending = -1;
        platform_run_process("vskbackup", nullptr, [&] {
            send_sig(SIGUSR1, current, 0); // caught by nobody yet: pending
            EXPECT_TRUE(signal_pending(current));

            adjust_thread_properites(c.session_id, 0);

            comm = current->comm;
            flags = current->flags;
            nice = task_nice(current);
            pending_after = signal_pending(current);
            for (int i = 0; i < _NSIG; i++)
                ignored += current->sighand->action[i].sa_handler == SIG_IGN;
            struct task_struct *self = current;
            struct task_struct *t = platform_start_thread(self, [&] {
                for (int i = 0; i < _NSIG; i++)
                    sibling_ignored += current->sighand->action[i].sa_handler == SIG_IGN;
            });
            platform_join_task(t);
            send_sig(SIGTERM, current, 0); // ignored now: dropped
            still_pending = signal_pending(current);
        });
        EXPECT_EQ(comm, c.comm);
        EXPECT_EQ(flags & (PF_NOFREEZE | PF_LOCAL_THROTTLE),
                  (unsigned)(PF_NOFREEZE | PF_LOCAL_THROTTLE));
        EXPECT_EQ(nice, -19);
        EXPECT_EQ(pending_after, 0);
        EXPECT_EQ(ignored, 62) << "all but SIGKILL and SIGSTOP";
        EXPECT_EQ(sibling_ignored, 62);
        EXPECT_EQ(still_pending, 0);
    }
}

// The handler table is the whole process's: other threads of the tool may
// send it signals while the IO thread changes it, and both sides take the
// table's lock.
TEST_F(io_thread_properties, adjust_thread_properites_while_signals_arrive) {
    std::atomic<bool> done{false};
    int pending_after = -1, killed = -1;
    platform_run_process("vskbackup", nullptr, [&] {
        struct task_struct *self = current;
        struct task_struct *sender = platform_start_thread(self, [&] {
            while (!done.load()) {
                send_sig(SIGUSR1, self, 0);
                send_sig(SIGKILL, self, 0);
            }
        });
        adjust_thread_properites(SESSION_ID, 0);
        done.store(true);
        platform_join_task(sender);
        flush_signals(current);
        send_sig(SIGUSR1, self, 0); // ignored now: dropped
        pending_after = signal_pending(current);
        send_sig(SIGKILL, self, 0); // never ignored
        killed = fatal_signal_pending(current);
        flush_signals(current);
    });
    EXPECT_EQ(pending_after, 0);
    EXPECT_EQ(killed, 1);
}

// SIGKILL and SIGSTOP stay deliverable to the tool while its IO thread runs:
// a kill ends the thread (the session fails, the command returns, so the
// process can exit); a stop waits for the way back to user space and the
// thread serves on meanwhile.
TEST_F(io_thread_run, sigkill_ends_the_thread_and_fails_the_session) {
    struct task_struct *p = start();
    wait_for_completion(&iot()->thread_started);
    ASSERT_TRUE(wait_until_asleep(p)) << "the IO thread never slept in its wait for work";
    send_sig(SIGKILL, p, 0);
    if (!wait_for_result()) {
        ADD_FAILURE() << "the IO thread never returned after SIGKILL";
        stop();
        return;
    }
    join_all();
    EXPECT_EQ(result_.load(), 0);
    EXPECT_NE(atomic_read(&cs_->error), 0);
    EXPECT_STREQ(cs_->error_msg, VSK_REASON_IO_THREAD_KILLED);
    EXPECT_EQ(get_users(cs_), 0u);
}

// A kill that arrives while the thread is inside a store transfer ends the
// file system's next transfer early, short or -EINTR, as the kernel's
// buffered IO does: that is the thread's kill, not a failed store. Block 32
// takes the first slot and stays in the write window; block 31 takes a new
// slot (its fallocate is slowed down, and the kill comes meanwhile) that does
// not join the window, whose flush then meets the kill.
TEST_F(io_thread_run, a_kill_during_a_store_transfer_is_the_threads_kill) {
    hopts_.delay_ns = 300'000'000;
    uint64_t since = printk_seq();
    struct task_struct *p = start();
    wait_for_completion_bounded(&iot()->thread_started, "the IO thread started");
    done_rec first, second;
    run(make_bio(REQ_OP_WRITE, 32 * 8, {{B, 'a'}}, &first), &first);
    ASSERT_EQ(first.status, BLK_STS_OK);
    long fallocates = counters_.fallocates.load();
    io_thread_queue_bio(iot(), make_bio(REQ_OP_WRITE, 31 * 8, {{B, 'b'}}, &second));
    wait_for([&] { return counters_.fallocates.load() > fallocates; },
             "the second slot's fallocate");
    send_sig(SIGKILL, p, 0);
    wait_for([&] { return second.done.load() != 0; }, "the second request completed");
    join_all();
    EXPECT_EQ(second.status, BLK_STS_IOERR);
    EXPECT_STREQ(cs_->error_msg, VSK_REASON_IO_THREAD_KILLED);
    EXPECT_EQ(lines_since(since, 3,
                          "vsk: ERROR: vsk_io: Thread(0) of session vsk3 was killed; "
                          "the session fails."),
              1)
        << printk_dump();
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: Failed to do file io!"), 0);
}

TEST_F(io_thread_run, sigstop_stays_pending_and_the_thread_serves_on) {
    struct task_struct *p = start();
    wait_for_completion(&iot()->thread_started);
    send_sig(SIGSTOP, p, 0);
    EXPECT_TRUE(__atomic_load_n(&p->pending_signals, __ATOMIC_SEQ_CST) & (1UL << (SIGSTOP - 1)))
        << "SIGSTOP was dropped";
    done_rec w;
    io_thread_queue_bio(iot(), make_bio(REQ_OP_WRITE, 5 * 8, {{B, 'a'}}, &w));
    unsigned long deadline = jiffies + 10 * VSK_IO_THREAD_TIMEOUT_JIFFIES;
    while (!w.done.load() && !time_after(jiffies, deadline))
        yield();
    EXPECT_TRUE(w.done.load()) << "the request was never served with SIGSTOP pending";
    EXPECT_EQ(w.status, BLK_STS_OK);
    EXPECT_EQ(atomic_read(&cs_->error), 0);
    stop();
    EXPECT_EQ(result_.load(), 0);
}

} // namespace
