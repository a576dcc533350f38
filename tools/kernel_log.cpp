// SPDX-License-Identifier: GPL-2.0
#include "tools/kernel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vsk {

namespace {

// Takes the driver's error lines out of /dev/kmsg. A mark seeks to the end of the log when it is
// made, messages_since reads on from there one record at a time through kmsg_message, and
// driver_errors keeps the messages that begin with the prefix below and cuts it off.
constexpr const char *driver_error_prefix = "vsk: ERROR: ";
constexpr size_t kmsg_record_max = 8192; // a read takes one whole record

} // namespace

std::string kmsg_message(const std::string &record) {
    size_t semi = record.find(';');
    // A comma has to come before the first semicolon: "6,1,2,-;hi" gives "hi", while "a;b,c" gives
    // nothing.
    if (semi == std::string::npos || record.find(',') > semi)
        return {};
    size_t end = record.find('\n', semi);
    return record.substr(semi + 1, end == std::string::npos ? end : end - semi - 1);
}

std::vector<std::string> driver_errors(const std::vector<std::string> &messages) {
    std::vector<std::string> errors;
    const std::string prefix = driver_error_prefix;
    for (const std::string &m : messages)
        if (m.rfind(prefix, 0) == 0)
            errors.push_back(m.substr(prefix.size()));
    return errors;
}

kernel_log_mark::kernel_log_mark() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    // Without the seek, records from before the mark would be read as new.
    if (fd_ >= 0 && lseek(fd_, 0, SEEK_END) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

kernel_log_mark::~kernel_log_mark() {
    if (fd_ >= 0)
        close(fd_);
}

std::vector<std::string> kernel_log_mark::messages_since() {
    std::vector<std::string> messages;
    std::string buf(kmsg_record_max, '\0');
    while (fd_ >= 0) {
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n < 0 && errno == EPIPE)
            continue; // records overwritten before they were read: go on with the next
        // O_NONBLOCK makes the read fail at the end of the log instead of waiting there.
        if (n <= 0)
            break;
        std::string m = kmsg_message(buf.substr(0, (size_t)n));
        if (!m.empty())
            messages.push_back(m);
    }
    return messages;
}

} // namespace vsk
