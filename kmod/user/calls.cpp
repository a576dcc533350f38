// SPDX-License-Identifier: GPL-2.0
// vskctl's backend of the tool's system-call seam: the host's system calls,
// with two differences the scenarios need.
//
// VSK_FAIL_PHASE (the fault-injection scenario) names the one part of the
// session whose thread is marked for the debug kernel's injected failures
// while it runs (/proc/thread-self/make-it-fail; with the task filter on,
// only marked tasks get them): `start` the start command, `io` the IO
// thread's command, `stop` the first stop command (a stop an injected
// failure refused is asked again, unmarked), `copy` the copy of the snapshot
// device (marked by the copy's caller).
//
// A backing file replaces the one an earlier session of the same number
// left: the scenarios name every session's files from one base.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmod/user/vskctl.h"

bool failure_phase(const char *phase) {
    const char *want = std::getenv("VSK_FAIL_PHASE");
    return phase && want && std::strcmp(want, phase) == 0;
}

namespace {

void mark_thread(bool on) {
    int fd = open("/proc/thread-self/make-it-fail", O_WRONLY);
    if (fd < 0 || write(fd, on ? "1" : "0", 1) != 1)
        std::fprintf(stderr, "vskctl: make-it-fail: %s\n", std::strerror(errno));
    if (fd >= 0)
        close(fd);
}

// The part of the session a command belongs to.
const char *phase_of(unsigned int cmd) {
    switch (cmd) {
    case IOCTL_START_VK2:
        return "start";
    case IOCTL_RUN_IO_THREAD:
        return "io";
    case IOCTL_STOP_VK:
        return "stop";
    default:
        return nullptr;
    }
}

class scenario_calls : public vsk::system_calls {
  public:
    const char *name() const override { return "host"; }
    int open(const std::string &path, int flags, unsigned mode) const override {
        return host_.open(path, flags, mode);
    }
    int close(int fd) const override { return host_.close(fd); }
    long ioctl(int fd, unsigned int cmd, void *arg) const override {
        const char *phase = phase_of(cmd);
        if (cmd == IOCTL_STOP_VK && stop_seen_.exchange(true))
            phase = nullptr;
        failure_mark mark(phase);
        return host_.ioctl(fd, cmd, arg);
    }
    ssize_t pread(int fd, void *buf, size_t len, uint64_t off) const override {
        return host_.pread(fd, buf, len, off);
    }
    ssize_t pwrite(int fd, const void *buf, size_t len, uint64_t off) const override {
        return host_.pwrite(fd, buf, len, off);
    }
    int fsync(int fd) const override { return host_.fsync(fd); }
    std::unique_ptr<vsk::joinable_thread> start_thread(std::function<void()> fn) const override {
        return host_.start_thread(std::move(fn));
    }
    int create_backing_file(const std::string &path, hostfile_counters *) const override {
        return open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    int file_extents(int fd, std::vector<extent> &out, std::string &why) const override {
        return host_.file_extents(fd, out, why);
    }
    int set_immutable(int fd, bool on) const override { return host_.set_immutable(fd, on); }
    int rename(const std::string &from, const std::string &to) const override {
        return host_.rename(from, to);
    }
    int unlink(const std::string &path) const override { return host_.unlink(path); }
    int file_system_of(const std::string &path, uint64_t &type,
                       uint64_t &free_bytes) const override {
        return host_.file_system_of(path, type, free_bytes);
    }
    uint64_t kernel_symbol(const char *name) const override { return host_.kernel_symbol(name); }

  private:
    const vsk::system_calls &host_ = vsk::host_calls();
    mutable std::atomic<bool> stop_seen_{false};
};

} // namespace

failure_mark::failure_mark(const char *phase) : on_(failure_phase(phase)) {
    if (on_)
        mark_thread(true);
}

failure_mark::~failure_mark() {
    if (on_)
        mark_thread(false);
}

const vsk::system_calls &calls() {
    static const scenario_calls c;
    return c;
}
