// SPDX-License-Identifier: GPL-2.0
// Sessions built by hand for tests and benchmarks, before the start and stop
// commands exist to build them: bare records for the store and the IO thread,
// and live sessions over a disk with the interception installed.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/types.h"

struct block_device;
struct cow_session;
struct hostfile_counters;
struct task_struct;

// Creates an empty file under $TMPDIR (or /tmp) and returns its path.
std::string make_temp_file(const char *prefix);

// A session record with its error buffer; with_io_threads adds the IO-thread
// table and its queue; listed puts it on session_list_head.
struct cow_session *make_test_session(u32 block_size, s32 session_id, bool with_io_threads,
                                      bool listed);
// Unlists (when listed) and frees what make_test_session made.
void free_test_session(struct cow_session *cs);

struct live_session_options {
    u32 block_size = 4096;
    s32 session_id = 1;
    bool change_tracking = false; // attach the device's CTS (a new one when it has none)
};

// A started session as the start leaves it, without the freeze and the
// snapshot device: its device opened, bitmaps, IO-thread table, bio set, the
// disk's container with cow_request installed, listed; with change tracking
// a CTS attached, mapped and listed. nullptr when a step fails.
struct cow_session *make_live_session(dev_t dev, const live_session_options &opts);
// The stop and the release: marks it stopping, gives the interception back,
// tells the IO thread to end, waits for the users, fails what is still
// queued, unlists and frees. A started CTS stays listed (the unload ends it).
// Returns unset_sb's result.
int free_live_session(struct cow_session *cs);

// A backup-tool process whose thread serves a session through the
// run-IO-thread command, with a host file as the store.
struct test_io_thread {
    std::string path;
    struct task_struct *proc = nullptr;
    std::atomic<long> result{-100};
};
// Starts the process and waits until the thread has registered. counters may
// be nullptr.
void start_test_io_thread(struct test_io_thread *t, struct cow_session *cs,
                          struct hostfile_counters *counters);
// Joins the process (after the session's stop) and removes the store file.
void join_test_io_thread(struct test_io_thread *t);

// Block transfers through the block layer, waiting for completion: the
// completion status as a negative errno. The data is whole sectors.
int test_write_sync(struct block_device *bdev, u64 sector, const std::string &data,
                    u32 opf_flags = 0);
// The same with arm() run after the write's own pages are allocated and
// before it is submitted (to arm a fault injection, say).
int test_write_sync_armed(struct block_device *bdev, u64 sector, const std::string &data,
                          const std::function<void()> &arm);
int test_read_sync(struct block_device *bdev, u64 sector, size_t len, std::string *out);
int test_read_sync_armed(struct block_device *bdev, u64 sector, size_t len, std::string *out,
                         const std::function<void()> &arm);
// A block of the session's store, read back through its IO thread; "" when
// the read failed.
std::string read_store_block(struct cow_session *cs, u64 block);
