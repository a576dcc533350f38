// vskctl's session commands: the addresses the driver needs, and one whole
// snapshot session as a backup tool runs it.
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/common/commands.h"
#include "kmod/user/vskctl.h"

namespace {

// The staging buffer handed to the IO thread: the driver needs two blocks at
// least and uses the rest as its write window.
constexpr size_t io_buffer_size = 1 << 20;

int hand_over(int fd, const char *name, unsigned int cmd) {
    function_address_request req = {kallsyms_address(name)};
    if (req.address == 0) {
        std::fprintf(stderr, "vskctl: %s not in /proc/kallsyms\n", name);
        return 1;
    }
    int rc = ioctl(fd, cmd, &req);
    std::printf("%s %#llx: result %d\n", name, (unsigned long long)req.address, rc);
    return rc == 0 ? 0 : 1;
}

// VSK_FAIL_PHASE (the fault-injection scenario): the one part of the session
// whose thread is marked for the debug kernel's injected failures while it
// runs (/proc/thread-self/make-it-fail; with the task filter on, only marked
// tasks get them): `start` the start command, `io` the IO thread, `copy`
// the copy of the snapshot device, `stop` the first stop command.
bool failure_phase(const char *phase) {
    const char *want = std::getenv("VSK_FAIL_PHASE");
    return want && std::strcmp(want, phase) == 0;
}

void mark_for_failures(const char *phase, bool on) {
    if (!failure_phase(phase))
        return;
    int fd = open("/proc/thread-self/make-it-fail", O_WRONLY);
    if (fd < 0 || write(fd, on ? "1" : "0", 1) != 1)
        std::fprintf(stderr, "vskctl: make-it-fail: %s\n", std::strerror(errno));
    if (fd >= 0)
        close(fd);
}

struct io_thread_call {
    int fd;
    io_thread_request req;
    int rc;
    int err;
};

// The IO thread: inside the driver until the session ends.
void *io_thread_main(void *arg) {
    auto *call = static_cast<io_thread_call *>(arg);
    mark_for_failures("io", true);
    call->rc = ioctl(call->fd, IOCTL_RUN_IO_THREAD, &call->req);
    call->err = errno;
    mark_for_failures("io", false);
    return nullptr;
}

bool device_numbers(const char *path, s32 *major_out, s32 *minor_out) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) {
        std::fprintf(stderr, "vskctl: %s is not a block device\n", path);
        return false;
    }
    *major_out = (s32)major(st.st_rdev);
    *minor_out = (s32)minor(st.st_rdev);
    return true;
}

unsigned long long device_bytes(int fd) {
    unsigned long long bytes = 0;
    return ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
}

} // namespace

int start_session(int ctl, const char *dev, const char *base, bool tracked, snapshot_request *req) {
    std::memset(req, 0, sizeof(*req));
    if (!device_numbers(dev, &req->major, &req->minor))
        return 1;
    req->flags = tracked ? CHANGE_TRACKING | USER_SPACE_FILE : USER_SPACE_FILE;
    std::snprintf(req->label, sizeof(req->label), "kernel-test");
    std::snprintf(req->real_device_path, sizeof(req->real_device_path), "%s", dev);
    std::snprintf(req->backing_file, sizeof(req->backing_file), "%s", base);
    mark_for_failures("start", true);
    int rc = ioctl(ctl, IOCTL_START_VK2, req);
    mark_for_failures("start", false);
    std::printf("start (%d,%d): result %d, session %d, flags %#x, sessions %d, "
                "freeze %lld.%09lld s, frozen %lld.%09lld s\n",
                req->major, req->minor, rc, req->session_id, req->flags, req->session_count,
                (long long)req->freeze_sec, (long long)req->freeze_nsec, (long long)req->frozen_sec,
                (long long)req->frozen_nsec);
    if (rc != 0 || req->session_id <= 0 || !(req->flags & SESSION_STARTED)) {
        std::fprintf(stderr, "vskctl: the session did not start\n");
        return 1;
    }
    return 0;
}

namespace {

// The driver set every signal of this process to be ignored when the IO
// thread entered; a tool that waits for its children takes SIGCHLD back.
void restore_child_signal() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &sa, nullptr);
}

// Runs `sh HOOK SNAPDEV` as a child of this process (the session's owner, so
// the hook may open the snapshot device too); 0 when it exited with 0.
int run_hook(const char *hook, const char *snapdev) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-e", hook, snapdev, (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "vskctl: hook %s failed (status %#x)\n", hook, status);
        return 1;
    }
    return 0;
}

// Copies the whole snapshot device to out; 0 when every byte of it arrived.
int copy_device(const char *snapdev, const char *out, unsigned long long want) {
    int in = open(snapdev, O_RDONLY);
    if (in < 0) {
        std::fprintf(stderr, "vskctl: open %s: %s\n", snapdev, std::strerror(errno));
        return 1;
    }
    int dst = open(out, O_WRONLY);
    if (dst < 0) {
        std::fprintf(stderr, "vskctl: open %s: %s\n", out, std::strerror(errno));
        close(in);
        return 1;
    }
    unsigned long long size = device_bytes(in), copied = 0;
    std::vector<char> buf(1 << 20);
    ssize_t n = 0;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
        if (write(dst, buf.data(), (size_t)n) != n)
            break;
        copied += (unsigned long long)n;
    }
    int err = n < 0 ? errno : 0;
    if (fsync(dst) != 0 && !err)
        err = errno;
    close(dst);
    close(in);
    std::printf("copied %s to %s: %llu of %llu bytes\n", snapdev, out, copied, size);
    if (err || copied != size || size != want) {
        std::fprintf(stderr, "vskctl: copy incomplete (%s; device %llu bytes, source %llu)\n",
                     std::strerror(err), size, want);
        return 1;
    }
    return 0;
}

// Prints the session's error text (its invalidation reason), if it has one.
void print_session_error(int ctl, s32 session_id) {
    static string_request req;
    std::memset(&req, 0, sizeof(req));
    req.session_id = session_id;
    if (ioctl(ctl, IOCTL_GET_SESSION_ERROR, &req) == 0 && req.text[0])
        std::printf("session error of vsk%d: %.*s\n", session_id, (int)sizeof(req.text), req.text);
}

int stop_session(int ctl, s32 session_id, const std::string &backing) {
    static snapshot_request req;
    std::memset(&req, 0, sizeof(req));
    req.session_id = session_id;
    mark_for_failures("stop", true);
    int rc = ioctl(ctl, IOCTL_STOP_VK, &req);
    mark_for_failures("stop", false);
    // A stop that an injected failure refused leaves the session (and its IO
    // thread's call) in place: the scenario asks once more, unmarked.
    if (rc != 0 && failure_phase("stop")) {
        std::printf("stop vsk%d: result %d, errno %d; asking again\n", session_id, rc, errno);
        std::memset(&req, 0, sizeof(req));
        req.session_id = session_id;
        rc = ioctl(ctl, IOCTL_STOP_VK, &req);
    }
    std::printf("stop vsk%d: result %d, sessions %d, backing file %s\n", session_id, rc,
                req.session_count, req.backing_file);
    if (rc != 0 || req.session_count != 0 || backing != req.backing_file) {
        std::fprintf(stderr, "vskctl: stop failed or replied otherwise\n");
        return 1;
    }
    return 0;
}

// With the session started: the IO thread, the hook, the copy and the stop.
int run_session(int ctl, snapshot_request *req, const char *dev, const char *hook,
                const char *out) {
    std::string backing =
        std::string(req->backing_file) + ".cow_vsk" + std::to_string(req->session_id);
    std::string snapdev = "/dev/vsk" + std::to_string(req->session_id);
    int file = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (file < 0) {
        std::fprintf(stderr, "vskctl: open %s: %s\n", backing.c_str(), std::strerror(errno));
        return 1;
    }
    void *buffer = aligned_alloc(4096, io_buffer_size);
    io_thread_call call = {
        ctl, {0, req->session_id, file, (s32)io_buffer_size, (u64)(uintptr_t)buffer}, -1, 0};
    pthread_t thread;
    if (!buffer || pthread_create(&thread, nullptr, io_thread_main, &call) != 0) {
        std::fprintf(stderr, "vskctl: no IO thread\n");
        return 1;
    }
    int failed = ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, req) != 0;
    std::printf("IO thread of vsk%d: %s\n", req->session_id, failed ? "did not start" : "running");
    restore_child_signal();

    int src = open(dev, O_RDONLY);
    unsigned long long want = src >= 0 ? device_bytes(src) : 0;
    if (src >= 0)
        close(src);
    if (!failed)
        failed = run_hook(hook, snapdev.c_str());
    if (!failed) {
        mark_for_failures("copy", true);
        failed = copy_device(snapdev.c_str(), out, want);
        mark_for_failures("copy", false);
    }
    print_session_error(ctl, req->session_id);
    // The stop ends the IO thread's call, also after a failure above.
    failed |= stop_session(ctl, req->session_id, backing);
    pthread_join(thread, nullptr);
    std::printf("IO thread call: result %d, errno %d\n", call.rc, call.rc ? call.err : 0);
    failed |= call.rc != 0;
    close(file);
    std::free(buffer);
    return failed;
}

} // namespace

int cycle_session(int ctl, const char *dev, const char *base, int hold_ms) {
    static snapshot_request req;
    if (start_session(ctl, dev, base, false, &req))
        return 1;
    std::string backing =
        std::string(req.backing_file) + ".cow_vsk" + std::to_string(req.session_id);
    int file = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void *buffer = aligned_alloc(4096, io_buffer_size);
    io_thread_call call = {
        ctl, {0, req.session_id, file, (s32)io_buffer_size, (u64)(uintptr_t)buffer}, -1, 0};
    pthread_t thread;
    bool threaded =
        file >= 0 && buffer && pthread_create(&thread, nullptr, io_thread_main, &call) == 0;
    int failed = !threaded || ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, &req) != 0;
    usleep((useconds_t)hold_ms * 1000);
    failed |= stop_session(ctl, req.session_id, backing);
    if (threaded)
        pthread_join(thread, nullptr);
    failed |= call.rc != 0;
    if (file >= 0) {
        close(file);
        unlink(backing.c_str());
    }
    std::free(buffer);
    return failed;
}

// __get_task_ioprio is inline from 6.12 on, with no symbol to hand over;
// the driver then gives transfers the IO thread's priority itself.
int cmd_setfns(int fd) {
    int failed = hand_over(fd, "blk_mq_submit_bio", IOCTL_SET_DEFAULT_REQUEST_FN_ABS);
    if (kallsyms_address("__get_task_ioprio") == 0) {
        std::printf("__get_task_ioprio: no symbol in this kernel, not handed over\n");
        return failed;
    }
    return failed | hand_over(fd, "__get_task_ioprio", IOCTL_SET_GET_TASK_IOPRIO_FN);
}

// vskctl snapshot [--untracked] DEV BASE HOOK OUT: starts a session of DEV
// with change tracking (not with --untracked) and a backing file
// BASE.cow_vskN written by an IO thread of this process, runs `sh -e HOOK
// /dev/vskN` (which changes DEV while the snapshot is live), copies /dev/vskN
// to OUT and stops the session.
int cmd_snapshot(int argc, char **argv) {
    bool tracked = !(argc > 0 && std::strcmp(argv[0], "--untracked") == 0);
    if (!tracked) {
        argc--;
        argv++;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: vskctl snapshot [--untracked] DEV BASE HOOK OUT\n");
        return 2;
    }
    int ctl = open_device();
    if (ctl < 0)
        return 1;
    static snapshot_request req;
    int rc = start_session(ctl, argv[0], argv[1], tracked, &req);
    if (rc == 0)
        rc = run_session(ctl, &req, argv[0], argv[2], argv[3]);
    close(ctl);
    return rc;
}
