// SPDX-License-Identifier: GPL-2.0
// vskctl: the guest's command-line tool of the kernel-module scenarios. Its
// ordinary operations are the vsk tool's client code (tools/control.h,
// tools/session.h, tools/copy.h) run over the host's system calls; the rest
// are probes of the command set (driver/common/abi.h) that no user
// would send. Each checks the driver's reply; the exit status is 0 when every
// check held, 1 when one failed, 2 for a usage error.
//
//   vskctl version   the version command; the reply must be the driver's version
//   vskctl count     the session-count command; prints the count
//   vskctl ksym NAME the address /proc/kallsyms gives for a kernel function
//                    (as the address commands will hand it over); non-zero needed
//   vskctl setfns    hands the addresses of blk_mq_submit_bio and
//                    __get_task_ioprio (from /proc/kallsyms) to the driver
//                    (commands 44 and 45); both must be accepted
//   vskctl unload    the unload command: every session stopped, 0
//   vskctl unblock   the unblock command: a waiting retrieval returns
//   vskctl snapshot [--untracked] DEV BASE HOOK OUT
//                    a whole snapshot session of block device DEV (snapshot.cpp)
//   vskctl agent DEV OUT STOP   the change-tracking agent (records.cpp)
//   vskctl load MODE DEV BS OFFSET SPAN COUNT SEED [ORDER]   O_DIRECT load of
//                    the guest benchmark (load.cpp)
//   vskctl now       the monotonic clock in seconds
// Probes:
//   vskctl iothread-nosession  the IO-thread command for a session that does
//                    not exist: the driver refuses it and the call returns 0
//   vskctl old-start the obsolete start command: refused with error 255
//   vskctl unknown   a command value the driver does not know: refused (EPERM)
//   vskctl fuzz LIVE_ID CORPUS_DIR COUNT SEED   the control-device fuzzer's
//                    inputs against the module (fuzz_replay.cpp)
//   vskctl unprivileged UID NODE...  every command refused (EPERM) once the
//                    caller is UID; no NODE opens (safety.cpp)
//   vskctl cycles DEV BASE N HOLD_MS  N short sessions started and stopped
//   vskctl nothread DEV BASE [unload]  a session whose IO thread never comes:
//                    its reader gets EIO from the no-thread shutdown, or from
//                    the unload command (safety.cpp)
//   vskctl nothread-held DEV BASE  a session whose IO thread is refused while
//                    this process holds its snapshot device; exits holding it
//   vskctl badstore DEV BASE KIND  a session whose IO thread is given a store
//                    that is not a regular file: refused (safety.cpp)
//   vskctl cover ORIG NEW RECORDS   host side: every block that differs
//                    between the images ORIG and NEW lies in a change record
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "driver/common/abi.h"
#include "driver/common/version.h"
#include "kmod/user/vskctl.h"
#include "tools/errors.h"

namespace {

int cmd_version(const vsk::control_device &ctl) {
    version_reply reply = ctl.version();
    std::printf("version %llu.%llu.%llu build %llu\n", (unsigned long long)reply.major,
                (unsigned long long)reply.minor, (unsigned long long)reply.patch,
                (unsigned long long)reply.build);
    const version_reply expected = {VSK_VERSION_MAJOR, VSK_VERSION_MINOR, VSK_VERSION_PATCH,
                                    VSK_VERSION_BUILD};
    if (std::memcmp(&reply, &expected, sizeof(reply)) != 0) {
        std::fprintf(stderr, "vskctl: version reply differs from %s\n", VSK_VERSION_TEXT);
        return 1;
    }
    return 0;
}

int cmd_count(const vsk::control_device &ctl) {
    int count = ctl.session_count();
    std::printf("sessions %d\n", count);
    return count >= 0 ? 0 : 1;
}

int cmd_ksym(const char *name) {
    unsigned long long addr = calls().kernel_symbol(name);
    std::printf("%s %#llx\n", name, addr);
    return addr != 0 ? 0 : 1;
}

// __get_task_ioprio is inline from 6.12 on, with no symbol to hand over;
// the driver then gives transfers the IO thread's priority itself.
int cmd_setfns(const vsk::control_device &ctl) {
    ctl.set_kernel_functions();
    for (const char *name : {"blk_mq_submit_bio", "__get_task_ioprio"}) {
        unsigned long long addr = calls().kernel_symbol(name);
        if (addr)
            std::printf("%s %#llx: handed over\n", name, addr);
        else
            std::printf("%s: no symbol in this kernel, not handed over\n", name);
    }
    return 0;
}

// 0 when the call's result (a value, or a negative errno) is want.
int expect_result(const char *what, long rc, long want) {
    std::printf("%s: result %ld, errno %ld\n", what, rc < 0 ? -1L : rc, rc < 0 ? -rc : 0L);
    if (rc != want) {
        std::fprintf(stderr, "vskctl: %s: expected result %ld, errno %ld\n", what,
                     want < 0 ? -1L : want, want < 0 ? -want : 0L);
        return 1;
    }
    return 0;
}

int cmd_unload(const vsk::control_device &ctl) {
    return expect_result("unload", ctl.unload(), 0);
}

int cmd_unblock(const vsk::control_device &ctl) {
    return expect_result("unblock", ctl.unblock_records(), 0);
}

int cmd_iothread_nosession(const vsk::control_device &ctl) {
    io_thread_request req = {};
    req.thread_number = 0;
    req.session_id = 7;
    req.fd = -1;
    return expect_result("io thread without session", ctl.run_io_thread(req), 0);
}

int cmd_old_start(const vsk::control_device &ctl) {
    static snapshot_request req = {};
    return expect_result("obsolete start", ctl.call(IOCTL_START_VK, &req), -255);
}

int cmd_unknown(const vsk::control_device &ctl) {
    s32 word = 0;
    return expect_result("unknown command", ctl.call(VSK_IOW(99, 4), &word), -EPERM);
}

struct command {
    const char *name;
    int (*run)(const vsk::control_device &ctl);
};

const command commands[] = {
    {"version", cmd_version},
    {"count", cmd_count},
    {"iothread-nosession", cmd_iothread_nosession},
    {"old-start", cmd_old_start},
    {"unknown", cmd_unknown},
    {"unload", cmd_unload},
    {"setfns", cmd_setfns},
    {"unblock", cmd_unblock},
};

struct command_with_arguments {
    const char *name;
    int (*run)(int argc, char **argv);
};

const command_with_arguments commands_with_arguments[] = {
    {"snapshot", cmd_snapshot},
    {"agent", cmd_agent},
    {"fuzz", cmd_fuzz},
    {"unprivileged", cmd_unprivileged},
    {"cycles", cmd_cycles},
    {"nothread", cmd_nothread},
    {"nothread-held", cmd_nothread_held},
    {"badstore", cmd_badstore},
    {"cover", cmd_cover},
    {"load", cmd_load},
};

int run(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "ksym") == 0)
        return cmd_ksym(argv[2]);
    for (const command_with_arguments &c : commands_with_arguments)
        if (argc >= 2 && std::strcmp(argv[1], c.name) == 0)
            return c.run(argc - 2, argv + 2);
    if (argc == 2 && std::strcmp(argv[1], "now") == 0)
        return cmd_now();
    if (argc != 2) {
        std::fprintf(stderr, "usage: vskctl COMMAND (see the comment at the top of vskctl.cpp)\n");
        return vsk::exit_usage;
    }
    for (const command &c : commands) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        vsk::control_device ctl(calls());
        return c.run(ctl);
    }
    std::fprintf(stderr, "vskctl: unknown command %s\n", argv[1]);
    return vsk::exit_usage;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const vsk::usage_error &e) {
        std::fprintf(stderr, "vskctl: %s\n", e.what());
        return vsk::exit_usage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vskctl: %s\n", e.what());
        return vsk::exit_failed;
    }
}
