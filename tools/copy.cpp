#include "tools/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tools/errors.h"
#include "tools/interrupt.h"

namespace vsk {

namespace {

constexpr size_t chunk_bytes = 1 << 20;

// The device node open for reading in the calling process.
struct device_reader {
    device_reader(const system_calls &sys, const std::string &node) : sys(sys), node(node) {
        fd = sys.open(node, O_RDONLY);
        if (fd < 0)
            throw run_error("cannot open " + node + ": " + strerror(-fd));
    }
    ~device_reader() { sys.close(fd); }
    void read(void *buf, size_t len, uint64_t off) const {
        ssize_t n = sys.pread(fd, buf, len, off);
        if (n != (ssize_t)len)
            throw run_error("read of " + node + " at byte " + std::to_string(off) +
                            " failed: " + (n < 0 ? strerror((int)-n) : "short read"));
    }
    const system_calls &sys;
    std::string node;
    int fd;
};

// A host output file.
struct output_file {
    output_file(const std::string &path, int flags) : path(path) {
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
        if (fd < 0)
            throw run_error("cannot open " + path + ": " + strerror(errno));
    }
    ~output_file() { close(fd); }
    void write(const void *buf, size_t len, uint64_t off) const {
        auto *p = static_cast<const char *>(buf);
        while (len) {
            ssize_t n = pwrite(fd, p, len, (off_t)off);
            if (n < 0)
                throw run_error("write of " + path + " failed: " + strerror(errno));
            p += n;
            off += (uint64_t)n;
            len -= (size_t)n;
        }
    }
    std::string path;
    int fd;
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

bool all_zero(const void *p, size_t len) {
    auto *b = static_cast<const char *>(p);
    return len == 0 || (b[0] == 0 && memcmp(b, b + 1, len - 1) == 0);
}

copy_result copy_device(const system_calls &sys, const std::string &node, uint64_t bytes,
                        const std::string &out_path, progress &prog) {
    auto t0 = std::chrono::steady_clock::now();
    device_reader in(sys, node);
    output_file out(out_path, O_TRUNC);
    std::vector<char> buf(chunk_bytes);
    prog.start("copying " + node, bytes);
    for (uint64_t off = 0; off < bytes;) {
        size_t len = (size_t)std::min<uint64_t>(chunk_bytes, bytes - off);
        check_interrupt();
        in.read(buf.data(), len, off);
        if (!all_zero(buf.data(), len))
            out.write(buf.data(), len, off);
        off += len;
        prog.update(off);
    }
    if (ftruncate(out.fd, (off_t)bytes) != 0)
        throw run_error("cannot size " + out_path + ": " + strerror(errno));
    prog.finish();
    return {bytes, since(t0)};
}

copy_result copy_ranges(const system_calls &sys, const std::string &node,
                        const std::vector<sector_range> &ranges, const std::string &out_path,
                        progress &prog) {
    auto t0 = std::chrono::steady_clock::now();
    device_reader in(sys, node);
    output_file out(out_path, 0);
    std::vector<char> buf(chunk_bytes);
    uint64_t total = total_sectors(ranges) * 512, done = 0;
    prog.start("copying changed ranges of " + node, total);
    for (const sector_range &r : ranges) {
        uint64_t end = (r.start + r.count) * 512;
        for (uint64_t off = r.start * 512; off < end;) {
            size_t len = (size_t)std::min<uint64_t>(chunk_bytes, end - off);
            check_interrupt();
            in.read(buf.data(), len, off);
            out.write(buf.data(), len, off);
            off += len;
            done += len;
            prog.update(done);
        }
    }
    prog.finish();
    return {done, since(t0)};
}

std::vector<sector_range> verification_ranges(const std::vector<sector_range> &copied,
                                              uint64_t device_bytes) {
    std::vector<sector_range> all = copied;
    uint64_t sectors = device_bytes / 512, chunk = sample_bytes / 512;
    for (uint64_t i = 0; i < sample_chunks; i++) {
        uint64_t start = sectors / sample_chunks * i / 8 * 8; // 4 KiB aligned
        if (start < sectors)
            all.push_back({start, std::min(chunk, sectors - start)});
    }
    return all;
}

uint64_t verify_ranges(const system_calls &sys, const std::string &node,
                       const std::vector<sector_range> &ranges, const std::string &image,
                       progress &prog) {
    device_reader in(sys, node);
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw run_error("cannot open " + image + ": " + strerror(errno));
    std::vector<char> dev(chunk_bytes), img(chunk_bytes);
    uint64_t total = total_sectors(ranges) * 512, done = 0;
    std::string bad;
    prog.start("verifying " + image + " against " + node, total);
    for (auto r = ranges.begin(); bad.empty() && r != ranges.end(); ++r) {
        uint64_t end = (r->start + r->count) * 512;
        for (uint64_t off = r->start * 512; bad.empty() && off < end;) {
            size_t len = (size_t)std::min<uint64_t>(chunk_bytes, end - off);
            check_interrupt();
            in.read(dev.data(), len, off);
            if (pread(fd, img.data(), len, (off_t)off) != (ssize_t)len ||
                memcmp(dev.data(), img.data(), len) != 0)
                bad = image + " differs from " + node + " in the " + std::to_string(len) +
                      " bytes at " + std::to_string(off);
            off += len;
            done += len;
            prog.update(done);
        }
    }
    close(fd);
    prog.finish();
    if (!bad.empty())
        throw run_error(bad);
    return done;
}

} // namespace vsk
