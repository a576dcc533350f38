// SPDX-License-Identifier: GPL-2.0
#include "tools/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "tools/files.h"
#include "tools/interrupt.h"
#include "tools/report.h"

namespace vsk {

namespace {

// Reads of a check in flight at once, so that a disk sees a queue as the
// copy gives it.
constexpr int check_readers = 4;

// The file open for reading, synced and its cached pages dropped.
struct uncached_file {
    uncached_file(const std::string &path) : path(path) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw run_error("cannot open " + path + ": " + strerror(errno));
        // Written pages are dropped only once they are clean.
        if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
            fail("cannot sync");
        // Offset 0 with length 0 means the whole file. posix_fadvise returns its error and does
        // not set errno, so it is stored there for fail to read.
        int ret = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (ret != 0) {
            errno = ret;
            fail("cannot drop the cached pages of");
        }
    }
    ~uncached_file() { close(fd); }
    // errno is saved first because close may change it. The constructor calls this, and a
    // constructor that throws gets no destructor call, so the descriptor must be closed here.
    [[noreturn]] void fail(const std::string &what) {
        int err = errno;
        close(fd);
        throw run_error(what + " " + path + ": " + strerror(err));
    }
    // A failed fstat counts as 0 bytes, which check_chunks then reports as a wrong length for any
    // image that is not empty.
    uint64_t size() const {
        struct stat st {};
        return fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    bool read(char *p, size_t len, uint64_t off) const { return pread_full(fd, p, len, off); }
    std::string path;
    int fd;
};

} // namespace

// Four readers, the calling thread among them, run serve: each takes the next position under the
// lock, reads and hashes outside it, and records the outcome under it again. Errors are kept until
// all readers have ended and are thrown from the calling thread. An empty list reads nothing and
// returns zero counts.
chunk_check check_chunks(const std::string &path, uint64_t image_bytes, uint64_t chunk_bytes,
                         const std::vector<chunk_hash> &want, const std::vector<uint64_t> *which,
                         const std::string &label, const std::string &differs, progress &prog) {
    auto t0 = std::chrono::steady_clock::now();
    uncached_file f(path);
    if (uint64_t size = f.size(); size != image_bytes)
        throw run_error(label + ": " + path + " is " + std::to_string(size) + " bytes, not " +
                        std::to_string(image_bytes));
    uint64_t count = which ? which->size() : want.size();
    // Positions in the work list become chunk numbers here: with which = {2, 5}, position 1 is
    // chunk 5.
    auto chunk_at = [&](uint64_t i) { return which ? (*which)[i] : i; };
    uint64_t total = 0;
    // The last chunk may be short: 10 bytes in chunks of 4 add up as 4 + 4 + 2. A listed chunk
    // must start inside the image, as the subtraction is unsigned.
    for (uint64_t i = 0; i < count; i++)
        total += std::min(chunk_bytes, image_bytes - chunk_at(i) * chunk_bytes);
    chunk_check done;
    std::mutex lock; // guards everything below and done
    uint64_t next = 0;
    std::optional<chunk_mismatch> bad; // the lowest offset found
    std::exception_ptr stopped;        // an interrupt
    // Chunks go out in order; once one differs no more go out, and the ones
    // below it still in flight finish, so the lowest bad one is reported.
    auto serve = [&] {
        // Each reader has its own buffer, which lets reading and hashing run in parallel without
        // the lock.
        std::vector<char> buf(chunk_bytes);
        for (;;) {
            uint64_t i = 0;
            {
                std::lock_guard<std::mutex> g(lock);
                if (next >= count || bad || stopped)
                    return;
                i = next++;
            }
            try {
                // An exception that leaves a std::thread's function ends the program, so an
                // interrupt is caught here, stops the handing out, and is rethrown after the
                // joins.
                check_interrupt();
            } catch (...) {
                std::lock_guard<std::mutex> g(lock);
                stopped = std::current_exception();
                return;
            }
            uint64_t c = chunk_at(i), off = c * chunk_bytes;
            size_t len = (size_t)std::min(chunk_bytes, image_bytes - off);
            // Cleared so that a failed read which leaves errno at 0 can be told apart as the end
            // of the file.
            errno = 0;
            bool ok = f.read(buf.data(), len, off);
            bool same = ok && hash_chunk(buf.data(), len) == want.at(c);
            std::string why = same    ? ""
                              : ok    ? differs
                              : errno ? "cannot be read: " + std::string(strerror(errno))
                                      : "cannot be read: the file ends";
            std::lock_guard<std::mutex> g(lock);
            // Readers finish in any order: if chunk 7 fails first and chunk 5 after it, 5 replaces
            // 7. This gives the lowest bad chunk only because positions go out in ascending chunk
            // order.
            if (!same && (!bad || off < bad->offset))
                bad.emplace(label + ": the chunk at byte " + std::to_string(off) + " (" +
                                std::to_string(len) + " bytes) " + why,
                            off);
            // Progress is updated under the lock too, so the byte count it is given never goes
            // backwards.
            if (same) {
                done.chunks++;
                done.bytes += len;
                prog.update(done.bytes);
            }
        }
    };
    prog.start(label, total);
    std::vector<std::thread> readers;
    // Starts at 1 because the calling thread is the remaining reader.
    for (int r = 1; r < check_readers; r++)
        readers.emplace_back(serve);
    serve();
    // After the joins no reader is left, so stopped, bad and done are read without the lock.
    for (std::thread &t : readers)
        t.join();
    if (stopped || bad)
        prog.stop();
    // An interrupt takes precedence over a mismatch found in the same run.
    if (stopped)
        std::rethrow_exception(stopped);
    if (bad)
        throw *bad;
    prog.finish();
    // The time includes the sync and cache drop, since t0 was taken before the file was opened.
    done.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return done;
}

loaded_manifest verify_image_file(const std::string &image, progress &prog) {
    // Read first, so a missing or damaged manifest throws before any of the image is read.
    loaded_manifest lm = read_manifest(manifest_path(image));
    check_chunks(image, lm.m.image_bytes, lm.m.chunk_bytes, lm.m.chunks, nullptr,
                 "verifying " + image, "differs from its manifest", prog);
    return lm;
}

std::string base_image_of(const std::string &image, const image_manifest &m) {
    namespace fs = std::filesystem;
    // For /new/inc.img with base path /old/full.img this tries /new/full.img.
    fs::path beside = fs::path(image).parent_path() / fs::path(m.base_path).filename();
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup counts as absent and falls back to
    // the recorded path.
    return fs::exists(beside, ec) ? beside.string() : m.base_path;
}

std::vector<uint64_t> sample_of(const std::vector<uint64_t> &from, uint64_t count, uint64_t seed) {
    std::vector<uint64_t> pool = from;
    if (count >= pool.size())
        return pool;
    // A partial Fisher-Yates shuffle over a generator the standard fixes, so a
    // seed names one sample on every build.
    std::mt19937_64 rng(seed);
    // Step i picks from the entries not yet chosen: with 10 entries and i = 3, rng() % 7 gives 0
    // to 6, so index 3 to 9. The plain remainder keeps samples repeatable, as the standard does
    // not fix the algorithm of its distributions.
    for (uint64_t i = 0; i < count; i++)
        std::swap(pool[i], pool[i + rng() % (pool.size() - i)]);
    pool.resize(count);
    // check_chunks needs its list in ascending order, which the shuffle has destroyed.
    std::sort(pool.begin(), pool.end());
    return pool;
}

uint64_t random_seed() {
    std::random_device rd;
    // random_device yields 32 bits a call. The cast comes before the shift, because shifting a
    // 32-bit value by 32 is undefined.
    return (uint64_t)rd() << 32 | rd();
}

nlohmann::json backup_verification::json() const {
    return {
        {"read_back_bytes", read_back_bytes},
        {"read_back_chunks", read_back_chunks},
        {"written_chunks", written_chunks},
        {"read_back_seconds", read_back_seconds},
        {"inherited_chunks", inherited_chunks},
        {"inherited_checked", inherited_checked},
        {"inherited_seconds", inherited_seconds},
        {"inherited_check", incremental
                                ? nlohmann::json(level == inherited_check::full ? "full" : "sample")
                                : nlohmann::json()},
        {"seed",
         incremental && level == inherited_check::sample ? nlohmann::json(seed) : nlohmann::json()},
        {"chunk_bytes", manifest_chunk_bytes},
        {"manifest", text_or_null(manifest)},
        {"manifest_sha256", text_or_null(manifest_sha256)},
        {"complete", complete()},
    };
}

std::vector<std::vector<std::string>> backup_verification::rows() const {
    std::vector<std::vector<std::string>> r;
    r.push_back({"read back",
                 human_bytes(read_back_bytes) + " in " + human_seconds(read_back_seconds) + ", " +
                     std::to_string(read_back_chunks) + " of " + std::to_string(written_chunks) +
                     " chunks written, from the disk (page cache dropped), against "
                     "the hashes taken from the snapshot device"});
    if (incremental) {
        std::string how = level == inherited_check::full
                              ? "every one (--verify full)"
                              : "a random sample of at most " +
                                    std::to_string(inherited_sample_chunks) + ", seed " +
                                    std::to_string(seed) + " (--verify-seed replays it)";
        r.push_back({"base's chunks", std::to_string(inherited_checked) + " of " +
                                          std::to_string(inherited_chunks) +
                                          " inherited chunks against the base's manifest in " +
                                          human_seconds(inherited_seconds) + ": " + how});
    }
    if (!manifest.empty())
        r.push_back({"manifest", manifest + " (sha256 " + manifest_sha256 + ")"});
    // complete needs a manifest, so before one is written neither this row nor the unchecked one
    // appears.
    if (complete())
        r.push_back({"verified", "every chunk of the image against its hash"});
    else if (!manifest.empty())
        r.push_back(
            {"unchecked", std::to_string(inherited_chunks - inherited_checked) +
                              " inherited chunks not read (vsk verify " +
                              manifest.substr(0, manifest.size() - strlen(manifest_suffix)) +
                              " reads them all)"});
    return r;
}

} // namespace vsk
