// SPDX-License-Identifier: GPL-2.0
// The driver's error lines in the kernel log, read from /dev/kmsg (root):
// the cause of a failure as the driver logged it, where its commands only
// return -1 (a refused start, a store that filled up).
#pragma once

#include <string>
#include <vector>

namespace vsk {

// The message of one /dev/kmsg record ("PRIO,SEQ,USEC,FLAGS;MESSAGE" and
// continuation lines), or empty when it is not one.
std::string kmsg_message(const std::string &record);

// The driver's error lines among messages, without their "vsk: ERROR: "
// prefix, in order.
std::vector<std::string> driver_errors(const std::vector<std::string> &messages);

// A place in the kernel log: made before a command, it reads what the
// kernel logged after it. Without /dev/kmsg (not root, dmesg restricted)
// it reads nothing.
class kernel_log_mark {
  public:
    kernel_log_mark();
    ~kernel_log_mark();
    kernel_log_mark(const kernel_log_mark &) = delete;
    kernel_log_mark &operator=(const kernel_log_mark &) = delete;

    // The messages logged since the mark (or the last call), oldest first.
    std::vector<std::string> messages_since();

  private:
    int fd_ = -1;
};

} // namespace vsk
