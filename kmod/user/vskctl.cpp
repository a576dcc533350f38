// vskctl: the guest's command-line client of the control device, for the
// kernel-module scenarios. It speaks the driver's command records
// (driver/common/commands.h) and checks each reply; the exit status is 0
// when every check held.
//
//   vskctl version   the version command; the reply must be the driver's version
//   vskctl count     the session-count command; prints the count
//   vskctl ksym NAME the address /proc/kallsyms gives for a kernel function
//                    (as the address commands will hand it over); non-zero needed
//   vskctl iothread-nosession  the IO-thread command for a session that does
//                    not exist: the driver refuses it and the call returns 0
//   vskctl old-start the obsolete start command: refused with error 255
//   vskctl unknown   a command value the driver does not know: refused (EPERM)
//   vskctl unload    the unload command: every session stopped, 0
//   vskctl setfns    hands the addresses of blk_mq_submit_bio and
//                    __get_task_ioprio (from /proc/kallsyms) to the driver
//                    (commands 44 and 45); both must be accepted
//   vskctl snapshot [--untracked] DEV BASE HOOK OUT
//                    a whole snapshot session of block device DEV (see snapshot.cpp)
//   vskctl agent DEV OUT STOP   the change-tracking agent (records.cpp)
//   vskctl fuzz LIVE_ID CORPUS_DIR COUNT SEED   the control-device fuzzer's
//                    inputs against the module (fuzz_replay.cpp)
//   vskctl unprivileged UID NODE...  every command refused (EPERM) once the
//                    caller is UID; no NODE opens (safety.cpp)
//   vskctl cycles DEV BASE N HOLD_MS  N short sessions started and stopped
//   vskctl nothread DEV BASE  a session whose IO thread never comes: its
//                    reader gets EIO from the no-thread shutdown (safety.cpp)
//   vskctl unblock   the unblock command: a waiting retrieval returns
//   vskctl cover ORIG NEW RECORDS   host side: every block that differs
//                    between the images ORIG and NEW lies in a change record
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/common/commands.h"
#include "driver/common/version.h"
#include "kmod/user/vskctl.h"

namespace {

const char *device_path() {
    const char *path = std::getenv("VSK_DEVICE");
    return path ? path : "/dev/vskdriver";
}

} // namespace

int open_device() {
    int fd = open(device_path(), O_RDWR);
    if (fd < 0)
        std::fprintf(stderr, "vskctl: open %s: %s\n", device_path(), std::strerror(errno));
    return fd;
}

// Addresses read as 0 unless the reader is privileged.
unsigned long long kallsyms_address(const char *name) {
    FILE *f = std::fopen("/proc/kallsyms", "r");
    if (!f)
        return 0;
    char line[512], sym[256], type;
    unsigned long long addr = 0, found = 0;
    while (std::fgets(line, sizeof(line), f)) {
        if (std::sscanf(line, "%llx %c %255s", &addr, &type, sym) != 3)
            continue;
        if ((type == 'T' || type == 't') && std::strcmp(sym, name) == 0) {
            found = addr;
            break;
        }
    }
    std::fclose(f);
    return found;
}

namespace {

int cmd_version(int fd) {
    version_reply reply;
    std::memset(&reply, 0xA5, sizeof(reply));
    if (ioctl(fd, IOCTL_GET_VERSION, &reply) != 0) {
        std::fprintf(stderr, "vskctl: version command: %s\n", std::strerror(errno));
        return 1;
    }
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

int cmd_count(int fd) {
    s32 count = -1;
    if (ioctl(fd, IOCTL_GET_VK_LIST_COUNT, &count) != 0) {
        std::fprintf(stderr, "vskctl: session-count command: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("sessions %d\n", count);
    return count >= 0 ? 0 : 1;
}

int cmd_ksym(const char *name) {
    unsigned long long addr = kallsyms_address(name);
    std::printf("%s %#llx\n", name, addr);
    return addr != 0 ? 0 : 1;
}

// Issues cmd with arg; 0 when the call's result is want_rc with, for a
// failure, errno want_errno.
int expect_ioctl(int fd, const char *what, unsigned int cmd, void *arg, int want_rc,
                 int want_errno) {
    errno = 0;
    int rc = ioctl(fd, cmd, arg);
    int err = rc < 0 ? errno : 0;
    std::printf("%s: result %d, errno %d\n", what, rc, err);
    if (rc != want_rc || err != want_errno) {
        std::fprintf(stderr, "vskctl: %s: expected result %d, errno %d\n", what, want_rc,
                     want_errno);
        return 1;
    }
    return 0;
}

int cmd_iothread_nosession(int fd) {
    io_thread_request req = {};
    req.thread_number = 0;
    req.session_id = 7;
    req.fd = -1;
    return expect_ioctl(fd, "io thread without session", IOCTL_RUN_IO_THREAD, &req, 0, 0);
}

int cmd_old_start(int fd) {
    static snapshot_request req = {};
    return expect_ioctl(fd, "obsolete start", IOCTL_START_VK, &req, -1, 255);
}

int cmd_unknown(int fd) {
    s32 word = 0;
    return expect_ioctl(fd, "unknown command", VSK_IOW(99, 4), &word, -1, EPERM);
}

int cmd_unblock(int fd) {
    s32 word = 0;
    return expect_ioctl(fd, "unblock", IOCTL_UNBLOCK_CHANGE_RECORDS, &word, 0, 0);
}

int cmd_unload(int fd) {
    s32 word = 0;
    return expect_ioctl(fd, "unload", IOCTL_UNLOAD, &word, 0, 0);
}

struct command {
    const char *name;
    int (*run)(int fd);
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

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "ksym") == 0)
        return cmd_ksym(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "snapshot") == 0)
        return cmd_snapshot(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "agent") == 0)
        return cmd_agent(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "fuzz") == 0)
        return cmd_fuzz(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "unprivileged") == 0)
        return cmd_unprivileged(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "cycles") == 0)
        return cmd_cycles(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "nothread") == 0)
        return cmd_nothread(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "cover") == 0)
        return cmd_cover(argc - 2, argv + 2);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vskctl COMMAND (see the comment at the top of vskctl.cpp)\n");
        return 2;
    }
    for (const command &c : commands) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        int fd = open_device();
        if (fd < 0)
            return 1;
        int rc = c.run(fd);
        close(fd);
        return rc;
    }
    std::fprintf(stderr, "vskctl: unknown command %s\n", argv[1]);
    return 2;
}
