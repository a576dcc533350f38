// SPDX-License-Identifier: GPL-2.0
// The model machine's backend of the system-call seam.
#include <fcntl.h>

#include <string_view>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "machine/machine.h"
#include "machine/process.h"
#include "platform/model/hostfile.h"
#include "platform/model/simfs.h"
#include "platform/syscalls.h"
#include "tools/syscalls.h"

namespace vsk {

// Carries out the seam's calls on the model machine by handing them to its sys_ functions, whose
// results go back as they are, apart from one fsync case. Threads are the machine's own user
// threads, so code they run can make system calls as tasks of its process. Backing files come from
// simfs when the machine has a store file system, and from the host otherwise. The assert ties the
// machine's control node to the path system_calls::control_node gives clients.
static_assert(std::string_view(machine::control_node) == "/dev/vskctl",
              "one control node path on the model and the host");

namespace {

class model_thread : public joinable_thread {
  public:
    explicit model_thread(std::function<void()> fn) : t_(std::move(fn)) {}
    // Passed on without the joinable test the host's thread makes, so a second join is left to
    // user_thread.
    void join() override { t_.join(); }

  private:
    machine::user_thread t_;
};

class model_system_calls : public system_calls {
  public:
    const char *name() const override { return "model"; }
    int open(const std::string &path, int flags, unsigned mode) const override {
        return sys_open(path.c_str(), (unsigned)flags, (unsigned short)mode);
    }
    int close(int fd) const override { return sys_close(fd); }
    long ioctl(int fd, unsigned int cmd, void *arg) const override {
        return sys_ioctl(fd, cmd, (unsigned long)(uintptr_t)arg);
    }
    ssize_t pread(int fd, void *buf, size_t len, uint64_t off) const override {
        return sys_pread(fd, buf, len, (long long)off);
    }
    ssize_t pwrite(int fd, const void *buf, size_t len, uint64_t off) const override {
        return sys_pwrite(fd, buf, len, (long long)off);
    }
    // Device nodes and simfs files write back their page cache; host files
    // keep nothing back (they have no fsync method).
    int fsync(int fd) const override {
        int ret = sys_fsync(fd);
        // Only -EINVAL, the answer for a missing fsync method, becomes success; an error such as
        // -EIO still reaches the caller.
        return ret == -EINVAL ? 0 : ret;
    }
    std::unique_ptr<joinable_thread> start_thread(std::function<void()> fn) const override {
        return std::make_unique<model_thread>(std::move(fn));
    }
    int create_backing_file(const std::string &path, hostfile_counters *counters) const override {
        if (struct super_block *sb = machine::store_file_system()) {
            simfs_file_options file;
            file.counters = counters;
            // simfs gets just the last component: "/tmp/a/store" becomes "store". Without a slash
            // rfind returns npos, and npos + 1 wraps to 0, so the whole path is the name.
            std::string name = path.substr(path.rfind('/') + 1);
            return simfs_file_open(sb, name.c_str(), O_RDWR | O_CREAT | O_TRUNC, &file);
        }
        hostfile_options opts;
        opts.counters = counters;
        return hostfile_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &opts);
    }
    // The model's backing files are host files: no extents on a model disk.
    int file_extents(int, std::vector<extent> &, std::string &why) const override {
        why = "the model's backing files live on no model disk";
        return -EOPNOTSUPP;
    }
    int set_immutable(int, bool) const override { return -EOPNOTSUPP; }
    int rename(const std::string &from, const std::string &to) const override {
        // This goes to the host's libc and not to the machine, so failure arrives in errno and is
        // converted here.
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
    }
    int unlink(const std::string &path) const override {
        return ::unlink(path.c_str()) == 0 ? 0 : -errno;
    }
    int file_system_of(const std::string &, uint64_t &, uint64_t &) const override {
        // type and free_bytes are left as the caller set them, so they mean nothing after this
        // result.
        return -EOPNOTSUPP;
    }
    uint64_t kernel_symbol(const char *name) const override { return machine::kernel_symbol(name); }
};

} // namespace

const system_calls &model_calls() {
    static const model_system_calls calls;
    return calls;
}

} // namespace vsk
