// SPDX-License-Identifier: GPL-2.0
#include "tools/host_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vsk {

namespace {

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void fail(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor on every way out.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
};

// Copies len bytes at off to the same offset in out. Both loops pass explicit offsets and advance
// off and len together, so the fallback resumes where the kernel copy stopped.
void copy_bytes(int in, int out, off_t off, off_t len, const std::string &src) {
    while (len > 0) {
        loff_t in_off = off, out_off = off;
        ssize_t n = copy_file_range(in, &in_off, out, &out_off, (size_t)len, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            break; // no kernel copy between these files: fall back to read and write
        if (n < 0)
            fail("copy of " + src);
        if (n == 0)
            return; // src shrank meanwhile
        off += n;
        len -= n;
    }
    std::vector<char> buf(1 << 20);
    while (len > 0) {
        ssize_t n = pread(in, buf.data(), (size_t)std::min<off_t>(len, (off_t)buf.size()), off);
        if (n < 0)
            fail("read of " + src);
        if (n == 0)
            return;
        // pwrite may take fewer bytes than asked; of 1000 bytes with 600 written, the next pass
        // writes 400 at off + 600.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(out, buf.data() + done, (size_t)(n - done), off + done);
            if (w < 0)
                fail("write of the copy of " + src);
            done += w;
        }
        off += n;
        len -= n;
    }
}

} // namespace

temp_dir::temp_dir(const std::string &prefix) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        fail("mkdtemp " + pattern);
    path_ = name.data();
}

temp_dir::~temp_dir() {
    if (keep_)
        return;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void private_copy(const std::string &src, const std::string &dst) {
    fd_guard in{open(src.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        fail("open " + src);
    struct stat st;
    if (fstat(in.fd, &st) != 0)
        fail("stat " + src);
    fd_guard out{open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        fail("create " + dst);
    // Any failure to clone falls through to the copy by extents.
    if (ioctl(out.fd, FICLONE, in.fd) == 0)
        return;
    // Setting the full size first makes every range not written below, a trailing hole included,
    // read as zeros.
    if (ftruncate(out.fd, st.st_size) != 0)
        fail("size " + dst);
    // Each pass copies one data extent: with data at 0-64K and 512K-576K of a 1M file, pos goes 0,
    // 64K, 576K, then SEEK_DATA gives ENXIO.
    off_t pos = 0;
    while (pos < st.st_size) {
        off_t data = lseek(in.fd, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // only a hole is left
        if (data < 0) {
            data = pos; // no extent map: copy the rest as it is
        }
        off_t hole = lseek(in.fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = st.st_size;
        copy_bytes(in.fd, out.fd, data, hole - data, src);
        pos = hole;
    }
}

// Gives 0 for a path that cannot be read by stat, as for a file with no blocks.
uint64_t allocated_bytes(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
    // bytes.
    return (uint64_t)st.st_blocks * 512;
}

} // namespace vsk
