// SPDX-License-Identifier: GPL-2.0
// The control device as the backup tool and the change-tracking agent use
// it: a descriptor of /dev/vskctl in the calling process and the commands
// the tool needs, with their records, through one backend of the system-call
// seam. On the model every call runs in the calling task, which must be a
// task of a user process of the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/common/abi.h"
#include "tools/syscalls.h"

namespace vsk {

class control_device {
  public:
    // Throws run_error when the node cannot be opened.
    explicit control_device(const system_calls &sys = model_calls());
    ~control_device();
    control_device(const control_device &) = delete;
    control_device &operator=(const control_device &) = delete;

    // The ioctl's result: >= 0 as the handler returned it, or a negative errno.
    long call(unsigned int cmd, void *arg) const;

    version_reply version() const; // 32
    int session_count() const;     // 34
    // Hands the driver the two kernel functions it needs (44, 45), looked up
    // the way user space reads /proc/kallsyms. A kernel without a symbol for
    // __get_task_ioprio (6.12 inlines it) gets none. Throws run_error when
    // blk_mq_submit_bio is not found or an address is refused.
    void set_kernel_functions() const;
    long start(snapshot_request &req) const;              // 38
    long stop(snapshot_request &req) const;               // 22
    long run_io_thread(io_thread_request &req) const;     // 39: returns when the session ends
    long wait_for_io_thread(snapshot_request &req) const; // 40
    long no_thread_shutdown(snapshot_request &req) const; // 41
    // Text of a session's string query (26, 27, 28); empty when it failed.
    std::string session_text(unsigned int cmd, int session_id) const;
    // Up to count records (42); blocks until count are queued or an unblock.
    // Appends them to out and returns the reply.
    crr changed_records(int count, std::vector<cru_entry_v2> &out) const;
    long unblock_records() const; // 30
    // Ends every session and the change tracking (35).
    long unload() const;
    // Every session's record (34 then 33).
    std::vector<session_info> sessions() const;

    const system_calls &sys() const { return sys_; }

  private:
    const system_calls &sys_;
    int fd_;
};

} // namespace vsk
