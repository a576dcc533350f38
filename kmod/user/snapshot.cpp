// SPDX-License-Identifier: GPL-2.0
// vskctl's session commands: one whole snapshot session as a backup tool
// runs it, with a hook that changes the disk while the snapshot is live, and
// sessions started and stopped one after the other. The session, its IO
// thread and the copy are the vsk tool's.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "kmod/user/vskctl.h"
#include "tools/copy.h"
#include "tools/errors.h"

// A base in a folder of the snapshotted device gets a store allocated there
// before the start and written by its extents: store_bytes, or two thirds of the
// folder's free space (whole 128 KiB slots, at most the device's size): a
// store of S leaves F - S free, and writers that fill that would need as
// much again, on top of the blocks rewritten in place.
vsk::session_params session_params_of(const char *dev, const char *base, bool tracked,
                                      uint64_t store_bytes) {
    struct stat st {
    }, folder{};
    if (stat(dev, &st) != 0 || !S_ISBLK(st.st_mode))
        throw vsk::usage_error(std::string(dev) + " is not a block device");
    vsk::session_params p;
    p.major = major(st.st_rdev);
    p.minor = minor(st.st_rdev);
    p.device_path = dev;
    p.backing_base = base;
    p.change_tracking = tracked;
    std::string dir = p.backing_base.substr(0, p.backing_base.rfind('/') + 1);
    if (stat(dir.empty() ? "." : dir.c_str(), &folder) == 0 && folder.st_dev == st.st_rdev) {
        uint64_t type = 0, free_bytes = 0;
        calls().file_system_of(dir.empty() ? "." : dir, type, free_bytes);
        uint64_t slot = 128 << 10;
        uint64_t bytes = store_bytes ? store_bytes : free_bytes / 3 * 2;
        bytes = std::min(bytes / slot * slot, (device_bytes_of(dev) + slot - 1) / slot * slot);
        p.store_bytes = std::max(bytes, slot);
        std::printf("store on %s: %llu bytes allocated before the start\n", dev,
                    (unsigned long long)p.store_bytes);
    }
    return p;
}

int check_started(const snapshot_request &r) {
    std::printf("start (%d,%d): session %d, flags %#x, sessions %d, "
                "freeze %lld.%09lld s, frozen %lld.%09lld s\n",
                r.major, r.minor, r.session_id, r.flags, r.session_count, (long long)r.freeze_sec,
                (long long)r.freeze_nsec, (long long)r.frozen_sec, (long long)r.frozen_nsec);
    if (r.session_id <= 0 || !(r.flags & SESSION_STARTED)) {
        std::fprintf(stderr, "vskctl: the session did not start\n");
        return 1;
    }
    return 0;
}

uint64_t device_bytes_of(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned long long bytes = 0;
    if (fd < 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        bytes = 0;
    if (fd >= 0)
        close(fd);
    return bytes;
}

namespace {

// The driver set every signal of this process to be ignored when the IO
// thread entered; a tool that waits for its children takes SIGCHLD back.
void restore_child_signal() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &sa, nullptr);
}

// Runs `sh -e HOOK SNAPDEV` as a child of this process (the session's owner,
// so the hook may open the snapshot device too); 0 when it exited with 0.
int run_hook(const char *hook, const std::string &snapdev) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-e", hook, snapdev.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "vskctl: hook %s failed (status %#x)\n", hook, status);
        return 1;
    }
    return 0;
}

// Copies the whole snapshot device to out; 0 when it is the source's size
// and every byte of it arrived.
int copy_snapshot(const std::string &snapdev, const char *out, uint64_t want) {
    failure_mark mark("copy");
    uint64_t size = device_bytes_of(snapdev);
    if (size != want) {
        std::fprintf(stderr, "vskctl: %s is %llu bytes, its source %llu\n", snapdev.c_str(),
                     (unsigned long long)size, (unsigned long long)want);
        return 1;
    }
    vsk::progress none(false, std::cerr);
    try {
        vsk::copy_result c = vsk::copy_device(calls(), snapdev, size, out, none);
        std::printf("copied %s to %s: %llu bytes in %.2f s\n", snapdev.c_str(), out,
                    (unsigned long long)c.bytes, c.seconds);
    } catch (const vsk::run_error &e) {
        std::fprintf(stderr, "vskctl: copy incomplete: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Prints the session's error text (its invalidation reason), if it has one.
void print_session_error(const vsk::control_device &ctl, int session_id) {
    std::string text = ctl.session_text(IOCTL_GET_SESSION_ERROR, session_id);
    if (!text.empty())
        std::printf("session error of vsk%d: %s\n", session_id, text.c_str());
}

// Stops the session and checks the replies: no session left, the backing
// file the one named from base, the IO thread's command returned 0.
int stop_and_check(vsk::snapshot_session &s, const std::string &base) {
    try {
        s.stop();
    } catch (const vsk::run_error &e) {
        // A stop that an injected failure refused leaves the session (and
        // its IO thread's call) in place: the scenario asks once more.
        if (!failure_phase("stop"))
            throw;
        std::printf("stop vsk%d: %s; asking again\n", s.id(), e.what());
        s.stop();
    }
    const snapshot_request &r = s.stop_reply();
    std::string backing = base + ".cow_vsk" + std::to_string(s.id());
    std::printf("stop vsk%d: sessions %d, backing file %s; IO thread call: result %ld\n", s.id(),
                r.session_count, r.backing_file, s.io_result());
    if (r.session_count != 0 || backing != r.backing_file || s.io_result() != 0) {
        std::fprintf(stderr, "vskctl: the stop replied otherwise\n");
        return 1;
    }
    return 0;
}

} // namespace

// vskctl snapshot [--untracked] DEV BASE HOOK OUT: starts a session of DEV
// with change tracking (not with --untracked) and a backing file
// BASE.cow_vskN written by an IO thread of this process, runs `sh -e HOOK
// /dev/vskN` (which changes DEV while the snapshot is live), copies /dev/vskN
// to OUT (not when OUT is "-": the hook reads it itself) and stops the session.
int cmd_snapshot(int argc, char **argv) {
    bool tracked = true;
    uint64_t store_bytes = 0;
    for (; argc > 0 && std::strncmp(argv[0], "--", 2) == 0; argc--, argv++) {
        if (std::strcmp(argv[0], "--untracked") == 0) {
            tracked = false;
        } else if (std::strcmp(argv[0], "--store-size") == 0 && argc > 1) {
            store_bytes = std::strtoull(argv[1], nullptr, 10);
            argc--;
            argv++;
        } else {
            argc = 0;
        }
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: vskctl snapshot [--untracked] [--store-size BYTES] DEV "
                             "BASE HOOK OUT\n");
        return vsk::exit_usage;
    }
    vsk::session_params params = session_params_of(argv[0], argv[1], tracked, store_bytes);
    uint64_t want = device_bytes_of(argv[0]);
    vsk::control_device ctl(calls());
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    vsk::snapshot_session s(ctl, params);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    std::printf("session start with its IO thread took %.6f s\n",
                (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    std::printf("IO thread of vsk%d: running\n", s.id());
    restore_child_signal();
    std::string snapdev = "/dev/vsk" + std::to_string(s.id());
    int failed = check_started(s.reply());
    if (!failed)
        failed = run_hook(argv[2], snapdev);
    if (!failed && std::strcmp(argv[3], "-") != 0)
        failed = copy_snapshot(snapdev, argv[3], want);
    print_session_error(ctl, s.id());
    // The stop ends the IO thread's call, also after a failure above.
    return stop_and_check(s, params.backing_base) | failed;
}

// vskctl cycles DEV BASE N HOLD_MS: N untracked sessions of DEV, one after
// the other, each with its IO thread and live for HOLD_MS: every start and
// every stop must succeed.
int cmd_cycles(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vskctl cycles DEV BASE N HOLD_MS\n");
        return vsk::exit_usage;
    }
    vsk::session_params params = session_params_of(argv[0], argv[1], false, 0);
    long n = std::strtol(argv[2], nullptr, 10);
    int hold_ms = (int)std::strtol(argv[3], nullptr, 10);
    vsk::control_device ctl(calls());
    long done = 0;
    for (; done < n; done++) {
        vsk::snapshot_session s(ctl, params);
        int failed = check_started(s.reply());
        usleep((useconds_t)hold_ms * 1000);
        failed |= stop_and_check(s, params.backing_base);
        unlink(s.backing_file().c_str());
        if (failed)
            break;
        if ((done + 1) % 10 == 0)
            std::printf("cycles: %ld of %ld sessions started and stopped\n", done + 1, n);
    }
    std::printf("cycles: %ld of %ld\n", done, n);
    return done == n ? 0 : 1;
}
