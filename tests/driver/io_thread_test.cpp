#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/loaded_module.h"
#include "support/test_bio.h"
#include "support/test_session.h"

#include "driver/control/commands.h"
#include "driver/intercept/cow_threads.h"
#include "driver/maps/extent_map.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/bio.h"
#include "platform/completion.h"
#include "platform/model/hostfile.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/semaphore.h"
#include "platform/slab.h"
#include "platform/syscalls.h"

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
        struct task_struct *p = platform_start_process("vskbackup", nullptr, [=, this] {
            int fd = hostfile_open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &hopts_);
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
        while (get_users(cs_))
            schedule();
        join_all();
    }

    void join_all() {
        for (struct task_struct *p : procs_)
            platform_join_task(p);
        procs_.clear();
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
        while (!rec->done.load())
            schedule();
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
    struct cow_session *cs_ = nullptr;
    hostfile_options hopts_;
    hostfile_counters counters_;
    std::vector<struct task_struct *> procs_;
    std::atomic<long> result_{-100};
    char *buffer_ = nullptr;
};

class io_thread_run : public IoThreadTest {};

TEST_F(io_thread_run, handel_RunIOThread_stores_and_reads_back_until_stopped) {
    uint64_t since = printk_seq();
    start();
    wait_for_completion(&iot()->thread_started);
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
    wait_for_completion(&iot()->thread_started);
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
    wait_for_completion(&iot()->thread_started);
    // The start line follows the completion.
    while (printk_lines_since(before).empty())
        schedule();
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

TEST_F(io_thread_run, runIOThread_bad_fd_fails_session_and_ends) {
    uint64_t since = printk_seq();

    start(64 * 1024, SESSION_ID, true);
    wait_for_completion(&iot()->thread_started);
    join_all(); // ends by itself: the session failed and the queue is empty

    EXPECT_EQ(result_.load(), 0);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: COW Thread (7) could not get file handle."), 1);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: Disabling VSK session (3) due to file error."), 1);
    EXPECT_STREQ(cs_->error_msg, "FILE ERROR");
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

TEST_F(io_thread_run, processBIO_failed_piece_fails_session) {
    uint64_t since = printk_seq();
    start();
    wait_for_completion(&iot()->thread_started);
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
        EXPECT_EQ(ignored, 64);
        EXPECT_EQ(sibling_ignored, 64);
        EXPECT_EQ(still_pending, 0);
    }
}

} // namespace
