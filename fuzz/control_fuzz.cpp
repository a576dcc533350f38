// SPDX-License-Identifier: GPL-2.0
// libFuzzer target: random command values and record bytes, with user
// addresses into mapped, cut-short, inaccessible and read-only memory, sent
// through ioctl to the control device of the loaded module while a snapshot
// session is live.
//
// After every input: sessions the input started are stopped and their IO
// threads joined, nothing the input allocated in the driver is left, and the
// module and the live session are brought back when the input unloaded or
// stopped them. Every 256 inputs and at exit the live session must still
// snapshot correctly; at exit the module must unload with no allocation left.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/live_session.h"
#include "fuzz/user_memory.h"
#include "support/driver_code.h"

#include "driver/common/abi.h"
#include "driver/common/globals.h"
#include "platform/model/bugs.h"
#include "platform/model/clock.h"
#include "platform/model/devnodes.h"
#include "platform/model/memory.h"
#include "platform/model/modules.h"
#include "platform/model/printk.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

extern struct module __this_module;

namespace fuzz {
namespace {

constexpr const char *CONTROL_NODE = "/dev/vskctl";

[[noreturn]] void fail(const std::string &why) {
    fprintf(stderr, "vsk_fuzz: %s\n--- kernel log (last lines) ---\n", why.c_str());
    std::vector<printk_line> lines = printk_lines();
    size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
    for (size_t i = from; i < lines.size(); i++)
        fprintf(stderr, "<%d>%s\n", lines[i].level, lines[i].text.c_str());
    abort();
}

void on_bug(const char *message) {
    fail(std::string("platform bug: ") + message);
}

struct harness {
    user_area records{4, 4}; // argument records
    user_area arrays{16, 1}; // what addresses inside records point to
    address_jail jail;
    memory_state at_start;
    std::vector<struct task_struct *> io_callers; // run-IO-thread calls of this input
};

harness *h;

void load() {
    if (live_module_load() != 0)
        fail("the module did not load");
}

std::vector<uint8_t> patched_record(const op &o) {
    std::vector<uint8_t> record = o.record;
    if (!o.patch)
        return record;
    size_t at = o.patch_at;
    if (record.size() < at + 8)
        record.resize(at + 8);
    uintptr_t address = patch_address(h->arrays, o.patch);
    memcpy(record.data() + at, &address, 8);
    return record;
}

void confine_addresses(uint32_t command, std::vector<uint8_t> &record) {
    int at = address_field(command);
    if (at < 0 || record.size() < (size_t)at + 8)
        return;
    uint64_t address;
    memcpy(&address, record.data() + at, 8);
    address = h->jail.confine(address, h->records, h->arrays);
    memcpy(record.data() + at, &address, 8);
}

// A run-IO-thread call stays inside the driver for the life of the session it
// serves, so it gets a thread (and a record page) of its own.
void run_io_thread_call(const op &o, const std::vector<uint8_t> &record) {
    auto *area = new user_area(4, 4);
    uintptr_t arg = area->place(o.where, record, sizeof(io_thread_request));
    struct task_struct *t = platform_start_process("fuzz_io", nullptr, [area, arg] {
        int fd = sys_open(CONTROL_NODE, O_RDWR);
        if (fd >= 0) {
            sys_ioctl(fd, IOCTL_RUN_IO_THREAD, arg);
            sys_close(fd);
        }
        delete area;
    });
    h->io_callers.push_back(t);
}

void run_op(int fd, const op &o) {
    std::vector<uint8_t> record = patched_record(o);
    confine_addresses(o.command, record);
    if (o.command == IOCTL_RUN_IO_THREAD) {
        run_io_thread_call(o, record);
        return;
    }
    // A retrieval waits for as many records as it asks for; no writer runs
    // here, so it is released in advance.
    if (o.command == IOCTL_GET_CHANGED_RECORDS || o.command == IOCTL_GET_CHANGED_RECORDS_V2)
        sys_ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
    uintptr_t arg = h->records.place(o.where, record, SNAPSHOT_REQUEST_SIZE);
    sys_ioctl(fd, o.command, arg);
}

// The listed sessions, through the session list command.
std::vector<session_info> listed_sessions(int fd) {
    std::vector<session_info> infos(SESSION_LIST_ENTRIES), listed;
    memset(infos.data(), 0, infos.size() * sizeof(session_info));
    if (sys_ioctl(fd, IOCTL_GET_VK_LIST, (unsigned long)infos.data()) != 0)
        return listed;
    for (const session_info &info : infos)
        if (info.session_id > 0)
            listed.push_back(info);
    return listed;
}

// Stops every session but the live one and joins the input's IO threads.
void stop_input_sessions() {
    int fd = sys_open(CONTROL_NODE, O_RDWR);
    if (fd < 0)
        fail("control device does not open");
    for (const session_info &info : listed_sessions(fd)) {
        if (live_session_is(info))
            continue;
        snapshot_request req = {};
        req.session_id = info.session_id;
        if (sys_ioctl(fd, IOCTL_STOP_VK, (unsigned long)&req) != 0)
            fail("a session started by the input does not stop: vsk" +
                 std::to_string(info.session_id));
    }
    sys_close(fd);
    for (struct task_struct *t : h->io_callers)
        platform_join_task(t);
    h->io_callers.clear();
}

// The leak report with each driver caller named.
std::string named_callers(const std::string &report) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t found = report.find("caller 0x", at);
        if (found == std::string::npos)
            break;
        size_t end = report.find_first_not_of("0123456789abcdefx", found + 7);
        if (end == std::string::npos)
            end = report.size();
        std::string hex = report.substr(found + 7, end - found - 7);
        out += report.substr(at, end - at);
        std::string name =
            driver_code_function((const void *)(strtoull(hex.c_str(), nullptr, 16) + 1));
        if (!name.empty())
            out += " (" + name + ")";
        at = end;
    }
    return out + report.substr(at);
}

// What may stay after an input: a change-tracking session, created by a
// start that asked for tracking (even one that failed after attaching it),
// stays on ct_list_head with its disk's saved submit_bio container until
// unload. The check at exit, after unload, sees those go too.
const char *const kept_until_unload[] = {"(attach_cts(", "(alloc_cts_session(", "(get_ssb("};

bool kept_until_unload_line(const std::string &line) {
    for (const char *caller : kept_until_unload)
        if (line.find(caller) != std::string::npos)
            return true;
    return false;
}

void check_nothing_left(const memory_state &before, bool until_unload_allowed) {
    std::string leaks = memory_leaks_since(before);
    if (leaks.empty())
        return;
    std::string named = named_callers(leaks), left;
    size_t at = named.find('\n');
    while (at != std::string::npos) {
        size_t end = named.find('\n', at + 1);
        std::string line = named.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (!until_unload_allowed || !kept_until_unload_line(line))
            left += "\n" + line;
        at = end;
    }
    if (!left.empty())
        fail("the input left driver allocations behind:" + left);
}

// An unload command leaves the module refusing sessions until it is loaded
// again, unless a resting table keeps the module: it takes sessions then.
void restore_module() {
    if (!shutdown_requested)
        return;
    live_session_forget();
    if (live_module_unload() != 0)
        fail("module does not unload after the unload command");
    load();
}

void at_exit() {
    std::string why;
    if (!live_session_verify(&why))
        fail("the live session no longer works: " + why);
    live_session_stop();
    if (live_module_unload() != 0)
        fail("module does not unload at the end");
    live_machine_teardown();
    check_nothing_left(h->at_start, false);
    fprintf(stderr, "vsk_fuzz: live session verified, module unloaded, nothing leaked\n");
}

} // namespace
} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    using namespace fuzz;
    platform_set_bug_hook(on_bug);
    // The thread-wait command waits 30 s of model time for a thread that
    // never comes.
    platform_set_clock_speed(2000);
    std::string why;
    if (!driver_code_init(&why)) // names the callers of leaked allocations
        fprintf(stderr, "vsk_fuzz: %s\n", why.c_str());
    h = new harness();
    h->at_start = memory_snapshot();
    live_machine_setup();
    load();
    if (!live_session_ensure(&why))
        fail("the live session does not start: " + why);
    atexit(at_exit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    std::vector<op> ops = parse(data, size);
    memory_state before = memory_snapshot();
    int fd = sys_open(CONTROL_NODE, O_RDWR);
    if (fd < 0)
        fail("control device does not open");
    for (const op &o : ops)
        run_op(fd, o);
    sys_close(fd);
    stop_input_sessions();
    check_nothing_left(before, true);
    restore_module();
    std::string why;
    if (!live_session_ensure(&why))
        fail("the live session does not start again: " + why);
    // Now and then, not only at exit: the live session still snapshots.
    static long inputs = 0;
    if (++inputs % 256 == 0 && !live_session_verify(&why))
        fail("the live session no longer works: " + why);
    return 0;
}
