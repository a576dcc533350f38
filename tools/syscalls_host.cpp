// SPDX-License-Identifier: GPL-2.0
// The host's backend of the system-call seam: the loaded kernel module.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/syscalls.h"

namespace vsk {

namespace {

// Carries out the seam's calls against the running Linux kernel. The libc wrappers report failure
// as -1 with the cause in errno, while the seam promises a negative errno, so a return value goes
// through result straight after the call, before anything else can change errno. Operations of
// several steps, such as reading extents, return -errno at the step that fails. The backend holds
// no data of its own, so threads can share the one object host_calls returns.
long result(long rc) {
    return rc < 0 ? -errno : rc;
}

class host_thread : public joinable_thread {
  public:
    explicit host_thread(std::function<void()> fn) : t_(std::move(fn)) {}
    void join() override {
        // std::thread::join throws on a thread already joined, so a second call does nothing here.
        // Destroying one never joined would end the program through std::terminate.
        if (t_.joinable())
            t_.join();
    }

  private:
    std::thread t_;
};

class host_system_calls : public system_calls {
  public:
    const char *name() const override { return "host"; }
    int open(const std::string &path, int flags, unsigned mode) const override {
        // O_CLOEXEC keeps the descriptor out of programs this process may exec.
        return (int)result(::open(path.c_str(), flags | O_CLOEXEC, (mode_t)mode));
    }
    int close(int fd) const override { return (int)result(::close(fd)); }
    long ioctl(int fd, unsigned int cmd, void *arg) const override {
        return result(::ioctl(fd, cmd, arg));
    }
    ssize_t pread(int fd, void *buf, size_t len, uint64_t off) const override {
        return result(::pread(fd, buf, len, (off_t)off));
    }
    ssize_t pwrite(int fd, const void *buf, size_t len, uint64_t off) const override {
        return result(::pwrite(fd, buf, len, (off_t)off));
    }
    int fsync(int fd) const override { return (int)result(::fsync(fd)); }
    std::unique_ptr<joinable_thread> start_thread(std::function<void()> fn) const override {
        return std::make_unique<host_thread>(std::move(fn));
    }
    // O_EXCL: a file of that name already there is someone else's.
    int create_backing_file(const std::string &path, hostfile_counters *) const override {
        // A name already taken gives -EEXIST and leaves that file untouched. The mode's default
        // belongs to the base declaration, so it is spelled out here.
        return open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    int file_extents(int fd, std::vector<extent> &out, std::string &why) const override;
    int set_immutable(int fd, bool on) const override {
        int flags = 0;
        // The set call replaces the whole flag word, so the current flags are read first and the
        // file's other attributes survive.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            return -errno;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return (int)result(::ioctl(fd, FS_IOC_SETFLAGS, &flags));
    }
    int rename(const std::string &from, const std::string &to) const override {
        return (int)result(::rename(from.c_str(), to.c_str()));
    }
    int unlink(const std::string &path) const override {
        return (int)result(::unlink(path.c_str()));
    }
    int file_system_of(const std::string &path, uint64_t &type,
                       uint64_t &free_bytes) const override {
        struct statfs st {};
        if (::statfs(path.c_str(), &st) != 0)
            return -errno;
        type = (uint64_t)st.f_type;
        // f_bavail leaves out blocks reserved for root; 1000 available blocks of 4096 bytes give
        // 4096000.
        free_bytes = (uint64_t)st.f_bavail * (uint64_t)st.f_bsize;
        return 0;
    }
    uint64_t kernel_symbol(const char *name) const override {
        std::ifstream in("/proc/kallsyms");
        std::stringstream text;
        text << in.rdbuf();
        return kallsyms_lookup(text.str(), name);
    }
};

// Extent flags that say the bytes are not plain data at the stated place.
constexpr uint32_t not_plain =
    FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
    FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
    FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_SHARED;

int host_system_calls::file_extents(int fd, std::vector<extent> &out, std::string &why) const {
    constexpr unsigned batch = 512;
    size_t bytes = sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent);
    std::unique_ptr<char[]> buf(new char[bytes]);
    uint64_t start = 0;
    out.clear();
    for (;;) {
        auto *fm = reinterpret_cast<struct fiemap *>(buf.get());
        // The kernel writes its answer into this same buffer, so header and extents are reset
        // before each request.
        memset(fm, 0, bytes);
        fm->fm_start = start;
        fm->fm_length = FIEMAP_MAX_OFFSET - start;
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0)
            return errno == ENOTTY ? -EOPNOTSUPP : -errno;
        // An empty file, or one with only a hole after start, ends here without an error.
        if (fm->fm_mapped_extents == 0)
            return 0;
        for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
            const struct fiemap_extent &e = fm->fm_extents[i];
            if (e.fe_flags & not_plain) {
                char text[160];
                snprintf(text, sizeof(text), "the extent at byte %llu has flags %#x",
                         (unsigned long long)e.fe_logical, e.fe_flags);
                why = text;
                return -EINVAL;
            }
            // Both offsets must continue, in the file and on the device: 4096 bytes at file 0,
            // device 8192, then 4096 at file 4096, device 12288, become one extent of 8192. out
            // outlives a round, so this also joins across batches.
            if (!out.empty() && out.back().file_offset + out.back().length == e.fe_logical &&
                out.back().device_offset + out.back().length == e.fe_physical)
                out.back().length += e.fe_length;
            else
                out.push_back({e.fe_logical, e.fe_physical, e.fe_length});
            // The next request resumes behind this extent, so a file of 600 extents takes rounds
            // of 512 and 88.
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST)
                return 0;
        }
    }
}

} // namespace

uint64_t kallsyms_lookup(const std::string &listing, const std::string &name) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string addr, type, sym, module;
        if (!(fields >> addr >> type >> sym) || (fields >> module))
            continue;
        if (sym != name || (type != "T" && type != "t"))
            continue;
        // Addresses hidden from the reader are listed as zeros, so they come out as 0 without a
        // case of their own.
        return std::stoull(addr, nullptr, 16);
    }
    return 0;
}

const system_calls &host_calls() {
    static const host_system_calls calls;
    return calls;
}

} // namespace vsk
