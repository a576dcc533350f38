// SPDX-License-Identifier: GPL-2.0
#include "tools/control.h"

#include <fcntl.h>

#include <algorithm>

#include <cstring>
#include <iostream>

#include "tools/errors.h"

namespace vsk {

namespace {

// Wraps one open descriptor of the control node and turns each driver command into an ioctl on it.
// The constructor opens the node, the destructor closes it, and the methods between them go
// through call(), so they share no state but the descriptor and the system-call backend. Queries
// that return a record throw run_error on failure, while start, stop and the thread commands hand
// the raw result back for the caller to check. Commands that fill an array carry its address as an
// integer inside the request.
unsigned long user_address(const void *p) {
    return (unsigned long)(uintptr_t)p;
}

} // namespace

control_device::control_device(const system_calls &sys)
    : sys_(sys), fd_(sys.open(sys.control_node(), O_RDWR)) {
    // A failed open returns the negative errno, hence the sign change for strerror. Throwing here
    // also means the destructor does not run, so close() is not given a negative descriptor.
    if (fd_ < 0)
        throw run_error(std::string("cannot open ") + sys.control_node() + ": " + strerror(-fd_));
}

control_device::~control_device() {
    sys_.close(fd_);
}

long control_device::call(unsigned int cmd, void *arg) const {
    return sys_.ioctl(fd_, cmd, arg);
}

version_reply control_device::version() const {
    version_reply reply{};
    long ret = call(IOCTL_GET_VERSION, &reply);
    if (ret != 0)
        throw run_error("the version command failed: " + std::to_string(ret));
    return reply;
}

int control_device::session_count() const {
    s32 count = -1;
    long ret = call(IOCTL_GET_VK_LIST_COUNT, &count);
    if (ret != 0)
        throw run_error("the session count command failed: " + std::to_string(ret));
    return count;
}

void control_device::set_kernel_functions() const {
    const std::pair<unsigned int, const char *> functions[] = {
        {IOCTL_SET_DEFAULT_REQUEST_FN_ABS, "blk_mq_submit_bio"},
        {IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio"},
    };
    for (const auto &[cmd, name] : functions) {
        function_address_request req{sys_.kernel_symbol(name)};
        // This test has to come before the next one, which throws for any address of 0.
        if (req.address == 0 && cmd == IOCTL_SET_GET_TASK_IOPRIO_FN)
            continue;
        if (req.address == 0)
            throw run_error(std::string("no address of ") + name +
                            " in /proc/kallsyms (it reads as 0 unless the reader is root)");
        long ret = call(cmd, &req);
        // On a CPU with indirect-branch tracking the driver refuses a sealed
        // entry: bio-based devices still work, and the driver refuses a
        // multi-queue device's start with its own line.
        if (ret != 0 && cmd == IOCTL_SET_DEFAULT_REQUEST_FN_ABS) {
            std::cerr << "vsk: the driver refused the address of " << name << " (" << ret
                      << "): only bio-based devices (device-mapper, md) can be snapshotted\n";
            // Skips the throw below, so the remaining function is still handed over after this
            // refusal.
            continue;
        }
        if (ret != 0)
            throw run_error(std::string("the driver refused the address of ") + name + ": " +
                            std::to_string(ret));
    }
}

long control_device::start(snapshot_request &req) const {
    return call(IOCTL_START_VK2, &req);
}

long control_device::stop(snapshot_request &req) const {
    return call(IOCTL_STOP_VK, &req);
}

long control_device::run_io_thread(io_thread_request &req) const {
    return call(IOCTL_RUN_IO_THREAD, &req);
}

long control_device::wait_for_io_thread(snapshot_request &req) const {
    return call(IOCTL_THREAD_WAIT_TIMEOUT, &req);
}

long control_device::no_thread_shutdown(snapshot_request &req) const {
    return call(IOCTL_NO_THREAD_SHUTDOWN, &req);
}

std::string control_device::session_text(unsigned int cmd, int session_id) const {
    string_request req{};
    req.session_id = session_id;
    if (call(cmd, &req) != 0)
        return {};
    // Bounds the conversion to std::string even if the reply fills the whole array; the last byte
    // is given up for it.
    req.text[sizeof(req.text) - 1] = '\0';
    return req.text;
}

crr control_device::changed_records(int count, std::vector<cru_entry_v2> &out) const {
    // The request holds only the raw address of this buffer, so it must not be resized before the
    // call returns. A negative count would become a huge size in the cast.
    std::vector<cru_entry_v2> entries((size_t)count);
    crr req{};
    req.count = count;
    req.entries = user_address(entries.data());
    long n = call(IOCTL_GET_CHANGED_RECORDS_V2, &req);
    if (n < 0)
        throw run_error("the change-record command failed: " + std::to_string(n));
    // Clamped to the buffer: with count 100, a result of 30 appends 30 records and a result of 130
    // appends 100.
    out.insert(out.end(), entries.begin(), entries.begin() + std::min<long>(n, count));
    return req;
}

long control_device::unblock_records() const {
    s32 word = 0;
    return call(IOCTL_UNBLOCK_CHANGE_RECORDS, &word);
}

long control_device::unload() const {
    s32 word = 0;
    return call(IOCTL_UNLOAD, &word);
}

std::vector<session_info> control_device::sessions() const {
    // A negative count is treated as no sessions instead of being cast to a huge size.
    std::vector<session_info> list((size_t)std::max(session_count(), 0));
    if (list.empty())
        return list;
    session_list_request req{};
    // The capacity comes from an earlier command, so the number of sessions may have changed by
    // now.
    req.count = (s32)list.size();
    req.entries = user_address(list.data());
    long ret = call(IOCTL_GET_VK_LIST2, &req);
    if (ret != 0)
        throw run_error("the session list command failed: " + std::to_string(ret));
    // Entries without a positive id are dropped, so the list may be shorter than the count: ids 3,
    // 0, 5 leave 3 and 5.
    std::erase_if(list, [](const session_info &i) { return i.session_id <= 0; });
    return list;
}

} // namespace vsk
