// SPDX-License-Identifier: GPL-2.0
// One snapshot session as the backup tool runs it, on either backend of the
// control device: the start command, the IO thread in a thread of the tool's
// own process (serving the session from
// inside the run-IO-thread command until the session ends), the wait for
// that thread, and the stop. Create, use and stop it from one thread of the
// tool: only the thread that started the session and the processes it
// forked may open the snapshot device, not the tool's other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/model/hostfile.h"
#include "tools/control.h"

namespace vsk {

struct session_params {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string device_path;  // as the tool knows the device; stored by the driver
    std::string backing_base; // the driver names the file "<base>.cow_vsk<id>"
    bool change_tracking = false;
    uint32_t block_size = 4096; // of the file system; sizes the IO thread's buffer
    // A store on the device being snapshotted: this many bytes, allocated and
    // written in full before the start, immutable while the session lives and
    // handed to the driver by its extents, so that the IO thread writes the
    // device itself. 0: a file the IO thread grows (on another device).
    uint64_t store_bytes = 0;
};

// The start command's record for params; throws usage_error when a path
// does not fit its field.
snapshot_request start_request(const session_params &params);

class snapshot_session {
  public:
    // Starts the session and its IO thread; throws run_error when either fails
    // (a session whose thread never came is shut down first).
    snapshot_session(const control_device &ctl, const session_params &params);
    ~snapshot_session(); // stops the session if stop() was not called
    snapshot_session(const snapshot_session &) = delete;
    snapshot_session &operator=(const snapshot_session &) = delete;

    int id() const { return reply_.session_id; }
    const snapshot_request &reply() const { return reply_; }
    const std::string &backing_file() const { return backing_file_; }
    // What the IO thread wrote to the backing file so far.
    const hostfile_counters &backing_counters() const { return counters_; }

    // Stops the session (the snapshot device must be closed) and waits for
    // its IO thread. Throws run_error when the driver refuses; it may be
    // asked again then.
    void stop();
    bool stopped() const { return stopped_; }
    // After stop(): the stop command's reply, and what the IO thread's
    // command returned.
    const snapshot_request &stop_reply() const { return stop_reply_; }
    long io_result() const { return io_result_; }

  private:
    void serve(int fd); // the IO thread's body: fd is the open backing file
    // The store of params_.store_bytes at a new name beside the base: the
    // open descriptor. Throws run_error.
    int allocate_store();
    // Renames the allocated store to the session's name, makes it immutable
    // and hands its extents over: empty, or what failed.
    std::string map_store(int fd);
    // Closes the store, mutable again; a store never renamed is removed.
    void release_store(int fd);

    const control_device &ctl_;
    session_params params_;
    snapshot_request reply_{};
    snapshot_request stop_reply_{};
    std::string backing_file_;
    hostfile_counters counters_;
    long io_result_ = -1;
    std::unique_ptr<joinable_thread> io_thread_;
    bool stopped_ = false;
    std::string pending_; // the allocated store's name until the session names it
    bool immutable_ = false;
};

// The duration of a snapshot_request's (sec, nsec) pair in seconds.
double seconds_of(s64 sec, s64 nsec);

} // namespace vsk
