// SPDX-License-Identifier: GPL-2.0
// The system calls the driver's client code makes (the control device, the
// IO-thread session, the change-tracking agent, the copies out of snapshot
// devices), behind one narrow seam with two backends: the model machine's
// system calls, made by the calling task of a user process of the machine,
// and the host's own, against the loaded kernel module. The client code is
// written once over this interface. Results as the kernel returns them: a
// value >= 0, or a negative errno.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

struct hostfile_counters;

namespace vsk {

// A thread of the calling process, started by a backend.
class joinable_thread {
  public:
    virtual ~joinable_thread() = default;
    virtual void join() = 0;
};

class system_calls {
  public:
    virtual ~system_calls() = default;
    virtual const char *name() const = 0; // "model" or "host"
    // The control device's node, the same path on both.
    const char *control_node() const { return "/dev/vskctl"; }
    virtual int open(const std::string &path, int flags, unsigned mode = 0) const = 0;
    virtual int close(int fd) const = 0;
    virtual long ioctl(int fd, unsigned int cmd, void *arg) const = 0;
    virtual ssize_t pread(int fd, void *buf, size_t len, uint64_t off) const = 0;
    virtual ssize_t pwrite(int fd, const void *buf, size_t len, uint64_t off) const = 0;
    virtual int fsync(int fd) const = 0;
    // A new thread of the calling process running fn.
    virtual std::unique_ptr<joinable_thread> start_thread(std::function<void()> fn) const = 0;
    // Creates the backing file the IO thread writes (mode 0600, emptied):
    // a host file on both. The model counts the IO thread's calls in counters.
    virtual int create_backing_file(const std::string &path, hostfile_counters *counters) const = 0;
    // A store on the device it snapshots is written by its extents: the
    // extents of the open file fd (FIEMAP, synced first), in file order,
    // adjacent ones merged; -EOPNOTSUPP when the file system cannot say, or
    // -EINVAL when an extent is not plain written data on the device
    // (unwritten, delayed, inline, shared, encoded). why names the fault.
    struct extent {
        uint64_t file_offset, device_offset, length;
    };
    virtual int file_extents(int fd, std::vector<extent> &out, std::string &why) const = 0;
    // Sets or clears the file's immutable flag (chattr +i): 0 or -errno.
    virtual int set_immutable(int fd, bool on) const = 0;
    virtual int rename(const std::string &from, const std::string &to) const = 0;
    virtual int unlink(const std::string &path) const = 0;
    // The file system of path: its type (statfs f_type) and the bytes free
    // to an unprivileged writer. 0 or -errno.
    virtual int file_system_of(const std::string &path, uint64_t &type,
                               uint64_t &free_bytes) const = 0;
    // The address of a kernel function as user space reads it from
    // /proc/kallsyms (the kernel's own text entry of exactly that name, not
    // a module's); 0 when there is none.
    virtual uint64_t kernel_symbol(const char *name) const = 0;
};

// The model machine's system calls (the tool's embedded machine).
const system_calls &model_calls();
// The host's system calls.
const system_calls &host_calls();

// The text address of name in a /proc/kallsyms listing: lines "ADDR TYPE
// NAME" of the kernel itself (a module's entries carry a fourth field,
// "[module]", and are skipped); 0 when absent or hidden (read unprivileged).
uint64_t kallsyms_lookup(const std::string &listing, const std::string &name);

} // namespace vsk
