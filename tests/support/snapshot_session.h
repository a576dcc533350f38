// A snapshot session for a memdisk partition built by hand, the records a
// start builds, for tests and benchmarks of the snapshot devices; and the
// backup tool's pieces: a process that runs jobs, and its IO thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/model/hostfile.h"
#include "platform/model/memdisk.h"
#include "platform/sched.h"

struct cow_session;

// A process whose main thread runs the jobs handed to it, one at a time.
class JobProcess {
  public:
    void start(const char *name, struct task_struct *parent);
    void run(std::function<void()> fn); // runs fn in the process and waits for it
    void stop();                        // ends the main thread and joins it
    struct task_struct *task() const {
        return task_;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    long done_ = 0;
    long posted_ = 0;
    struct task_struct *task_ = nullptr;
};

// The session of partition partno, listed like a started one; no device yet.
struct cow_session *build_snapshot_session(struct memdisk *md, int partno, u32 block_size);
// Unlists and frees it; its device and IO thread must be gone.
void free_snapshot_session(struct cow_session *cs);

// Starts the IO thread of cs (whose session_id is set) as a thread of the
// tool's process, the backing store in a host file at path, and waits until
// it has started.
struct task_struct *start_snapshot_io_thread(struct task_struct *tool, struct cow_session *cs,
                                             const char *path, const hostfile_options *opts);
// What the stop does to the thread: tells it to finish, waits until the
// session has no users, joins it, and fails requests queued after it ended.
void stop_snapshot_io_thread(struct cow_session *cs, struct task_struct *io);
