// SPDX-License-Identifier: GPL-2.0
// The privilege and no-IO-thread checks of the "unprivileged" scenario.
//
//   vskctl unprivileged UID NODE...  opens the control device as root, becomes
//       UID (which drops every capability), and then: every command the driver
//       knows, and an unknown one, must fail with EPERM on that descriptor; and
//       no NODE may open (EACCES).
//   vskctl nothread DEV BASE         starts an untracked session of DEV (backing
//       files BASE.cow_vskN) and never gives it an IO thread; a child reads
//       the whole snapshot device and soon waits for that thread. The no-thread
//       shutdown (command 41) must fail the reader's request with EIO, the
//       reader must end, and the session must be gone.
//   vskctl badstore DEV BASE KIND    starts an untracked session of DEV and
//       runs its IO thread with a store that is not a regular file (KIND:
//       snapdev, the session's own snapshot device; fifo; null, /dev/null;
//       control, the control device), then writes to the mounted data disk.
//       The IO-thread command must return 0 at once, the session must have
//       failed with "FILE ERROR", and its stop must succeed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kmod/user/vskctl.h"
#include "tools/errors.h"

namespace {

const unsigned int every_command[] = {VSK_ASSIGNED_COMMANDS, VSK_IOW(99, 4)};

// The state letter of /proc/PID/stat, or 0.
char task_state(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[512] = {};
    bool got = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    const char *paren = got ? std::strrchr(line, ')') : nullptr;
    return paren && paren[1] == ' ' ? paren[2] : 0;
}

// Reads the whole device in 64 KiB pieces: 0 when a read failed with EIO
// (what the shutdown must give), 1 otherwise.
int read_until_eio(const char *snapdev) {
    int fd = open(snapdev, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "vskctl: reader: open %s: %s\n", snapdev, std::strerror(errno));
        return 1;
    }
    std::vector<char> buf(65536);
    for (off_t pos = 0;; pos += (off_t)buf.size()) {
        ssize_t n = pread(fd, buf.data(), buf.size(), pos);
        if (n > 0)
            continue;
        int err = n < 0 ? errno : 0;
        close(fd);
        std::printf("reader: read at %lld: %s\n", (long long)pos,
                    n < 0 ? std::strerror(err) : "end of device");
        return err == EIO ? 0 : 1;
    }
}

} // namespace

int cmd_unprivileged(int argc, char **argv) {
    if (argc < 1) {
        std::fprintf(stderr, "usage: vskctl unprivileged UID NODE...\n");
        return vsk::exit_usage;
    }
    int failed = 0;
    uid_t uid = (uid_t)std::strtoul(argv[0], nullptr, 10);
    {
        vsk::control_device ctl(calls());
        if (setgid(uid) != 0 || setuid(uid) != 0) {
            std::fprintf(stderr, "vskctl: setuid %u: %s\n", uid, std::strerror(errno));
            return 1;
        }
        static char record[8192];
        for (unsigned int cmd : every_command) {
            long rc = ctl.call(cmd, record);
            if (rc != -EPERM) {
                std::fprintf(stderr, "vskctl: command %#x as uid %u: result %ld\n", cmd, uid, rc);
                failed = 1;
            }
        }
        std::printf("uid %u: %zu commands refused\n", uid, std::size(every_command));
    }
    for (int i = 1; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        if (fd >= 0 || errno != EACCES) {
            std::fprintf(stderr, "vskctl: %s opened as uid %u (or not EACCES: %s)\n", argv[i], uid,
                         fd >= 0 ? "opened" : std::strerror(errno));
            failed = 1;
        }
        if (fd >= 0)
            close(fd);
    }
    return failed;
}

namespace {

// Starts an untracked session of DEV (argv[0]) with BASE (argv[1]) and no IO
// thread: its snapshot device, or "" after a line when it did not start.
std::string start_untracked(const vsk::control_device &ctl, char **argv, snapshot_request &req) {
    req = vsk::start_request(session_params_of(argv[0], argv[1], false));
    long started = ctl.start(req);
    if (started == 0 && !check_started(req))
        return "/dev/vsk" + std::to_string(req.session_id);
    std::fprintf(stderr, "vskctl: start command: %ld\n", started);
    return "";
}

} // namespace

int cmd_nothread(int argc, char **argv) {
    bool unload = argc == 3 && std::strcmp(argv[2], "unload") == 0;
    if (argc != 2 && !unload) {
        std::fprintf(stderr, "usage: vskctl nothread DEV BASE [unload]\n");
        return vsk::exit_usage;
    }
    vsk::control_device ctl(calls());
    snapshot_request req;
    std::string snapdev = start_untracked(ctl, argv, req);
    if (snapdev.empty())
        return 1;
    // The owner writes: blocks copied for the session wait for the IO thread,
    // and the reader below meets one of them.
    if (system("dd if=/dev/urandom of=/mnt/data/random.bin bs=65536 count=16 conv=notrunc "
               "2>/dev/null && sync") != 0)
        std::fprintf(stderr, "vskctl: the writes before the read failed\n");
    pid_t reader = fork();
    if (reader == 0)
        _exit(read_until_eio(snapdev.c_str()));
    int waited = 0;
    while (task_state(reader) != 'D' && waited < 600) {
        usleep(100000);
        waited++;
    }
    std::printf("reader %d: state %c after %d waits\n", reader, task_state(reader), waited);
    int failed = task_state(reader) != 'D';
    long rc = unload ? ctl.unload() : ctl.no_thread_shutdown(req);
    std::printf("%s: result %ld\n", unload ? "unload command" : "no-thread shutdown", rc);
    failed |= unload && rc != 0;
    int status = -1;
    for (waited = 0; waited < 600; waited++) {
        if (waitpid(reader, &status, WNOHANG) == reader)
            break;
        usleep(100000);
    }
    if (waited == 600) {
        std::fprintf(stderr, "vskctl: the reader never returned\n");
        kill(reader, SIGKILL);
        return 1;
    }
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    int count = ctl.session_count();
    failed |= count != 0;
    std::printf("reader status %d, sessions %d\n", status, count);
    return failed;
}

// vskctl nothread-held DEV BASE: a session whose IO thread is refused (its
// buffer is too small) while this process holds the snapshot device open, so
// that the no-thread shutdown is refused too; the process then exits with the
// device open. Its last close must end the session (the scenario counts).
int cmd_nothread_held(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vskctl nothread-held DEV BASE\n");
        return vsk::exit_usage;
    }
    vsk::control_device ctl(calls());
    snapshot_request req;
    std::string snapdev = start_untracked(ctl, argv, req);
    if (snapdev.empty())
        return 1;
    int held = open(snapdev.c_str(), O_RDONLY);
    char small[64];
    io_thread_request io{1, req.session_id, -1, (s32)sizeof(small), (u64)(uintptr_t)small};
    long io_rc = ctl.run_io_thread(io);
    long rc = ctl.no_thread_shutdown(req);
    int count = ctl.session_count();
    std::printf("held %s: %s; refused IO thread: %ld; no-thread shutdown: %ld; sessions %d\n",
                snapdev.c_str(), held >= 0 ? "open" : std::strerror(errno), io_rc, rc, count);
    // Exits with the device still open: the exit closes it.
    return held >= 0 && rc == -1 && count == 1 ? 0 : 1;
}

namespace {

// The store descriptor of kind for session id, opened read-write; -1 when
// kind is unknown or the open failed.
int open_bad_store(const std::string &kind, int id) {
    std::string path;
    if (kind == "snapdev")
        path = "/dev/vsk" + std::to_string(id);
    else if (kind == "null")
        path = "/dev/null";
    else if (kind == "control")
        path = "/dev/vskctl";
    else if (kind == "fifo") {
        path = "/tmp/vsk-store-fifo";
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0600) != 0)
            return -1;
    } else
        return -1;
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

} // namespace

int cmd_badstore(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vskctl badstore DEV BASE KIND\n");
        return vsk::exit_usage;
    }
    vsk::control_device ctl(calls());
    snapshot_request req = vsk::start_request(session_params_of(argv[0], argv[1], false));
    long started = ctl.start(req);
    if (started != 0 || check_started(req)) {
        std::fprintf(stderr, "vskctl: start command: %ld\n", started);
        return 1;
    }
    int fd = open_bad_store(argv[2], req.session_id);
    if (fd < 0) {
        std::fprintf(stderr, "vskctl: cannot open the %s store: %s\n", argv[2], strerror(errno));
        ctl.no_thread_shutdown(req);
        return 1;
    }
    pid_t thread = fork();
    if (thread == 0) {
        const int size = 64 * 1024 + 4096;
        void *buffer = aligned_alloc(4096, size);
        io_thread_request io = {1, req.session_id, fd, size, (u64)(uintptr_t)buffer};
        _exit(ctl.run_io_thread(io) == 0 ? 0 : 1);
    }
    close(fd);
    // Copies the thread would have to serve through that store.
    if (system("dd if=/dev/urandom of=/mnt/data/random.bin bs=65536 count=16 conv=notrunc "
               "2>/dev/null && sync") != 0)
        std::fprintf(stderr, "vskctl: the writes failed\n");
    int status = -1, waited;
    for (waited = 0; waited < 600; waited++) {
        if (waitpid(thread, &status, WNOHANG) == thread)
            break;
        usleep(100000);
    }
    int failed = 0;
    if (waited == 600) {
        std::fprintf(stderr, "vskctl: the IO-thread command never returned (state %c)\n",
                     task_state(thread));
        failed = 1;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "vskctl: the IO-thread command failed (status %#x)\n", status);
        failed = 1;
    }
    std::string error = ctl.session_text(IOCTL_GET_SESSION_ERROR, req.session_id);
    std::printf("store %s: IO-thread command returned after %d waits; session error: %s\n", argv[2],
                waited, error.c_str());
    failed |= error != "FILE ERROR";
    snapshot_request stop = req;
    long stopped = ctl.stop(stop);
    std::printf("stop: %ld, sessions %d\n", stopped, ctl.session_count());
    failed |= stopped != 0 || ctl.session_count() != 0;
    unlink(stop.backing_file);
    return failed;
}
