// SPDX-License-Identifier: GPL-2.0
#include "tools/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "tools/errors.h"
#include "tools/interrupt.h"

namespace vsk {

namespace {

constexpr size_t chunk_bytes = manifest_chunk_bytes;
// Reads of a copy in flight at once.
constexpr int copy_readers = 4;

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
        // A short read is a failure too, so callers must keep off + len within the device.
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
        // Callers pass O_TRUNC or 0, and neither creates a file: the output must already exist.
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
        if (fd < 0)
            throw run_error("cannot open " + path + ": " + strerror(errno));
    }
    ~output_file() { close(fd); }
    void write(const void *buf, size_t len, uint64_t off) const {
        auto *p = static_cast<const char *>(buf);
        // pwrite may take only part of the data, so the loop goes on with the rest. It carries its
        // own offset and leaves the file position alone, which lets several threads share the
        // descriptor.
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

// One piece of a copy: len bytes at off of the device, to the same offset of
// the output.
struct piece {
    uint64_t off;
    size_t len;
};

// The pieces of a copy handed out in order of offset to several readers, so
// that the device sees enough requests in flight to run at its own speed
// (each read waits for the device, and the output's write for the host).
// A failure stops the handing out; the one of the lowest offset is thrown.
class piece_copier {
  public:
    // With hashes, every piece is a whole chunk and its hash is kept there.
    piece_copier(const device_reader &in, const output_file &out, bool skip_zeros, progress &prog,
                 std::function<bool(piece &)> next, std::vector<chunk_hash> *hashes = nullptr)
        : in_(in), out_(out), skip_zeros_(skip_zeros), prog_(prog), next_(std::move(next)),
          hashes_(hashes) {}

    // Runs the copy on `readers` threads, the calling one among them; the
    // bytes read.
    uint64_t run(int readers) {
        std::vector<std::unique_ptr<joinable_thread>> threads;
        // Starts at 1 because the calling thread serves as well: 4 readers means 3 new threads.
        for (int i = 1; i < readers; i++)
            threads.push_back(in_.sys.start_thread([this] { serve(); }));
        serve();
        for (auto &t : threads)
            t->join();
        // Read without the lock, which is fine only after every thread has been joined.
        if (error_)
            std::rethrow_exception(error_);
        return done_;
    }

  private:
    bool take(piece &p) {
        std::lock_guard<std::mutex> g(lock_);
        return !error_ && next_(p);
    }
    void copy(const piece &p, std::vector<char> &buf) {
        check_interrupt();
        in_.read(buf.data(), p.len, p.off);
        if (hashes_)
            (*hashes_)[p.off / chunk_bytes] = hash_chunk(buf.data(), p.len);
        if (!skip_zeros_ || !all_zero(buf.data(), p.len))
            out_.write(buf.data(), p.len, p.off);
        std::lock_guard<std::mutex> g(lock_);
        done_ += p.len;
        prog_.update(done_);
    }
    void serve() {
        std::vector<char> buf(chunk_bytes);
        piece p{};
        while (take(p)) {
            try {
                copy(p, buf);
            } catch (...) {
                std::lock_guard<std::mutex> g(lock_);
                if (!error_ || p.off < error_off_) {
                    error_ = std::current_exception();
                    error_off_ = p.off;
                }
            }
        }
    }

    const device_reader &in_;
    const output_file &out_;
    bool skip_zeros_;
    progress &prog_;
    std::function<bool(piece &)> next_; // called under lock_
    std::vector<chunk_hash> *hashes_;   // each entry written by the one reader of its chunk
    std::mutex lock_;
    uint64_t done_ = 0;
    std::exception_ptr error_;
    uint64_t error_off_ = 0;
};

} // namespace

bool all_zero(const void *p, size_t len) {
    auto *b = static_cast<const char *>(p);
    // Comparing the buffer with itself shifted by one byte shows that each byte equals the next;
    // with the first one 0, all are 0. The length test comes first, since len - 1 would wrap
    // around for an empty buffer.
    return len == 0 || (b[0] == 0 && memcmp(b, b + 1, len - 1) == 0);
}

copy_result copy_device(const system_calls &sys, const std::string &node, uint64_t bytes,
                        const std::string &out_path, progress &prog,
                        std::vector<chunk_hash> *hashes) {
    auto t0 = std::chrono::steady_clock::now();
    device_reader in(sys, node);
    output_file out(out_path, O_TRUNC);
    if (hashes)
        hashes->assign((bytes + chunk_bytes - 1) / chunk_bytes, {});
    struct stat st {};
    // A block device keeps what it held where the copy skips: it gets every byte.
    bool holes = fstat(out.fd, &st) == 0 && !S_ISBLK(st.st_mode);
    uint64_t next = 0;
    prog.start("copying " + node, bytes);
    piece_copier copier(
        in, out, holes, prog,
        [&next, bytes](piece &p) {
            if (next >= bytes)
                return false;
            p = {next, (size_t)std::min<uint64_t>(chunk_bytes, bytes - next)};
            next += p.len;
            return true;
        },
        hashes);
    copier.run(copy_readers);
    if (holes && ftruncate(out.fd, (off_t)bytes) != 0)
        throw run_error("cannot size " + out_path + ": " + strerror(errno));
    if (!holes && fsync(out.fd) != 0)
        throw run_error("cannot sync " + out_path + ": " + strerror(errno));
    prog.finish();
    return {bytes, since(t0)};
}

copy_result copy_ranges(const system_calls &sys, const std::string &node,
                        const std::vector<sector_range> &ranges, const std::string &out_path,
                        progress &prog) {
    auto t0 = std::chrono::steady_clock::now();
    device_reader in(sys, node);
    // Opened without truncation, because the bytes outside the ranges have to keep what the output
    // already holds.
    output_file out(out_path, 0);
    size_t range = 0;
    uint64_t off = ranges.empty() ? 0 : ranges[0].start * 512;
    // Zeros are written here, not skipped: the output may hold older data at that place, which a
    // skipped piece would leave standing.
    prog.start("copying changed ranges of " + node, total_sectors(ranges) * 512);
    // Each range from its own start, in the order given.
    piece_copier copier(in, out, false, prog, [&](piece &p) {
        // off is the position within the current range and moves to the next range's start with
        // the step. Start 8 and count 8 give off 4096 and end 8192: one piece of 4096 bytes, and
        // the next call moves on. Empty ranges are passed over.
        for (; range < ranges.size();
             range++, off = range < ranges.size() ? ranges[range].start * 512 : 0) {
            uint64_t end = (ranges[range].start + ranges[range].count) * 512;
            if (off >= end)
                continue;
            p = {off, (size_t)std::min<uint64_t>(chunk_bytes, end - off)};
            off += p.len;
            return true;
        }
        return false;
    });
    uint64_t done = copier.run(copy_readers);
    prog.finish();
    return {done, since(t0)};
}

std::vector<uint64_t> chunks_of(const std::vector<sector_range> &ranges, uint64_t device_bytes) {
    std::vector<uint64_t> chunks;
    uint64_t count = (device_bytes + chunk_bytes - 1) / chunk_bytes;
    for (const sector_range &r : ranges) {
        if (!r.count)
            continue;
        uint64_t first = r.start * 512 / chunk_bytes,
                 last = ((r.start + r.count) * 512 - 1) / chunk_bytes;
        for (uint64_t c = first; c <= last && c < count; c++)
            chunks.push_back(c);
    }
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    return chunks;
}

copy_result copy_chunks(const system_calls &sys, const std::string &node,
                        const std::vector<uint64_t> &chunks, uint64_t device_bytes,
                        const std::string &out_path, std::vector<chunk_hash> &hashes,
                        progress &prog) {
    auto t0 = std::chrono::steady_clock::now();
    device_reader in(sys, node);
    output_file out(out_path, 0);
    size_t next = 0;
    uint64_t total = 0;
    for (uint64_t c : chunks)
        total += std::min<uint64_t>(chunk_bytes, device_bytes - c * chunk_bytes);
    prog.start("copying the changed chunks of " + node, total);
    piece_copier copier(
        in, out, false, prog,
        [&](piece &p) {
            if (next >= chunks.size())
                return false;
            uint64_t off = chunks[next++] * chunk_bytes;
            p = {off, (size_t)std::min<uint64_t>(chunk_bytes, device_bytes - off)};
            return true;
        },
        &hashes);
    uint64_t done = copier.run(copy_readers);
    prog.finish();
    return {done, since(t0)};
}

} // namespace vsk
