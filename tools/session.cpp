// SPDX-License-Identifier: GPL-2.0
#include "tools/session.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "tools/errors.h"

namespace vsk {

namespace {

// Runs a snapshot session from start to stop. The constructor optionally writes a store under a
// temporary name, starts the session, learns its id and file name, then either maps that store or
// creates a growing file, and hands the descriptor to a thread running serve. From then on that
// thread owns the descriptor and closes it through release_store; without a thread the constructor
// does so itself. pending_ and immutable_ record what release_store still has to undo. reply_
// keeps the start command's answer, from which id() and every later command are made.
constexpr int io_buffer_extra = 1 << 20; // write window beyond the one-block read window

// The text must be shorter than the field, because its terminating zero is copied too: a field of
// 8 bytes takes at most 7 characters.
void copy_text(char *field, size_t width, const std::string &text) {
    if (text.size() >= width)
        throw usage_error("text too long for the driver's " + std::to_string(width) +
                          "-byte field: " + text);
    memcpy(field, text.c_str(), text.size() + 1);
}

} // namespace

double seconds_of(s64 sec, s64 nsec) {
    return (double)sec + (double)nsec / 1e9;
}

snapshot_request start_request(const session_params &params) {
    snapshot_request req{};
    req.major = (s32)params.major;
    req.minor = (s32)params.minor;
    req.flags = USER_SPACE_FILE | (params.change_tracking ? CHANGE_TRACKING : 0);
    copy_text(req.label, sizeof(req.label), "vsk");
    copy_text(req.real_device_path, sizeof(req.real_device_path), params.device_path);
    copy_text(req.backing_file, sizeof(req.backing_file), params.backing_base);
    return req;
}

// The name carries the process id because the session id is not known before the start. Each
// failure after the file is created closes and unlinks it before throwing, so the caller has
// nothing to undo.
int snapshot_session::allocate_store() {
    const system_calls &sys = ctl_.sys();
    pending_ = params_.backing_base + ".cow_vsk-new." + std::to_string(getpid());
    int fd = sys.create_backing_file(pending_, &counters_);
    if (fd < 0)
        throw run_error("cannot create the store " + pending_ + ": " + strerror(-fd));
    // Written, not only allocated: an unwritten extent would be converted by
    // the file system at the first write, inside the session.
    std::vector<char> zeros(1 << 20, 0);
    for (uint64_t done = 0; done < params_.store_bytes;) {
        size_t len = (size_t)std::min<uint64_t>(zeros.size(), params_.store_bytes - done);
        ssize_t n = sys.pwrite(fd, zeros.data(), len, done);
        if (n <= 0) {
            // A write that returns 0 carries no error code, so it is reported as a full disk;
            // without this the loop would never end.
            int err = n < 0 ? (int)-n : ENOSPC;
            sys.close(fd);
            sys.unlink(pending_);
            throw run_error("cannot allocate the store of " + std::to_string(params_.store_bytes) +
                            " bytes at " + pending_ + " (" + std::to_string(done) +
                            " written): " + strerror(err) + "; pass a smaller --store-size");
        }
        // A short write just moves the offset on, and the next round writes the rest.
        done += (uint64_t)n;
    }
    if (int rc = sys.fsync(fd); rc < 0) {
        sys.close(fd);
        sys.unlink(pending_);
        throw run_error("cannot sync the store " + pending_ + ": " + strerror(-rc));
    }
    return fd;
}

std::string snapshot_session::map_store(int fd) {
    const system_calls &sys = ctl_.sys();
    if (int rc = sys.rename(pending_, backing_file_); rc < 0)
        return "cannot rename the store " + pending_ + " to " + backing_file_ + ": " +
               strerror(-rc);
    // From here the file belongs to the session under its final name, and release_store must no
    // longer unlink it. After a failed rename pending_ stays set, so the temporary file is
    // removed.
    pending_.clear();
    std::vector<system_calls::extent> extents;
    std::string why;
    // An empty list counts as a failure even when the call succeeds; with no reason given it is
    // reported as EINVAL.
    if (int rc = sys.file_extents(fd, extents, why); rc < 0 || extents.empty())
        return "the store's file system does not give its extents (FIEMAP): " +
               (why.empty() ? std::string(strerror(rc < 0 ? -rc : EINVAL)) : why);
    if (int rc = sys.set_immutable(fd, true); rc < 0)
        return "cannot make the store immutable: " + std::string(strerror(-rc));
    // Set as soon as the flag is on the file, so that release_store takes it off again even when a
    // later step here fails.
    immutable_ = true;
    std::vector<store_extent> records;
    for (const auto &e : extents)
        records.push_back({e.file_offset, e.device_offset, e.length});
    // FIEMAP reports whole blocks: the last one may reach past the size.
    uint64_t end = 0;
    // For a store of 10000 bytes, an extent at 8192 of length 4096 is cut to 1808, and one at
    // 12288 gets length 0 and is dropped below.
    for (auto &r : records) {
        if (r.file_offset >= params_.store_bytes)
            r.length = 0;
        else if (r.file_offset + r.length > params_.store_bytes)
            r.length = params_.store_bytes - r.file_offset;
        end = std::max(end, r.file_offset + r.length);
    }
    std::erase_if(records, [](const store_extent &r) { return r.length == 0; });
    store_extents_request req{};
    req.session_id = id();
    req.count = (u32)records.size();
    req.store_bytes = params_.store_bytes;
    // The request carries the address of records, so the vector must not change or go away before
    // the call returns; that is why empty records are erased first.
    req.extents = (u64)(uintptr_t)records.data();
    if (end != params_.store_bytes)
        return "the store's extents cover " + std::to_string(end) + " of its " +
               std::to_string(params_.store_bytes) + " bytes";
    if (long rc = ctl_.call(IOCTL_SET_STORE_EXTENTS, &req); rc != 0)
        return "the driver refused the store's " + std::to_string(records.size()) +
               " extents: " + std::to_string(rc);
    return "";
}

snapshot_session::snapshot_session(const control_device &ctl, const session_params &params)
    : ctl_(ctl), params_(params) {
    // A store on the snapshotted device exists before the freeze: its blocks
    // are then the only ones the snapshot lets it write uncopied.
    int fd = params.store_bytes ? allocate_store() : -1;
    snapshot_request req = start_request(params);
    long ret = ctl_.start(req);
    // A session exists only when the command returns 0 and the id is positive. Otherwise the store
    // still has its temporary name and is removed here.
    if (ret != 0 || req.session_id <= 0) {
        if (fd >= 0) {
            ctl_.sys().close(fd);
            ctl_.sys().unlink(pending_);
        }
        throw run_error("the driver did not start a session for " + params.device_path +
                        " (start command: " + std::to_string(ret) + ")");
    }
    // id() reads reply_, so this comes before the file name, map_store and the thread, which all
    // need the id.
    reply_ = req;

    backing_file_ = ctl_.session_text(IOCTL_GET_BACKING_FILE, id());
    if (backing_file_.empty())
        backing_file_ = params.backing_base + ".cow_vsk" + std::to_string(id());

    std::string failed;
    if (fd >= 0)
        failed = map_store(fd);
    else
        fd = ctl_.sys().create_backing_file(backing_file_, &counters_);
    // The thread starts after map_store has settled pending_ and immutable_, which it reads
    // without a lock in release_store.
    if (fd >= 0 && failed.empty())
        io_thread_ = ctl_.sys().start_thread([this, fd] { serve(fd); });
    // The commands work on copies, so that reply_ stays as the start command left it.
    snapshot_request wait = reply_;
    if (!failed.empty() || fd < 0 || ctl_.wait_for_io_thread(wait) != 0) {
        snapshot_request shut = reply_, stop = reply_;
        ctl_.no_thread_shutdown(shut); // ends a session whose thread never registered
        ctl_.stop(stop);               // and one whose thread came after all
        // A thread that was started releases the store itself, so it is joined; closing fd here as
        // well would close it twice.
        if (io_thread_)
            io_thread_->join();
        else if (fd >= 0)
            release_store(fd);
        stopped_ = true;
        throw run_error(
            !failed.empty() ? failed
            : fd < 0 ? "cannot create the backing file " + backing_file_ + ": " + strerror(-fd)
                     : "the IO thread of session " + std::to_string(id()) + " did not start");
    }
}

snapshot_session::~snapshot_session() {
    // stop() has already joined the thread, and the session must not be stopped a second time.
    if (stopped_)
        return;
    snapshot_request req = reply_;
    ctl_.stop(req);
    if (io_thread_)
        io_thread_->join();
}

void snapshot_session::serve(int fd) {
    int size = (int)params_.block_size + io_buffer_extra;
    // aligned_alloc is given a multiple of the alignment: a block size of 1024 makes size 1049600,
    // rounded up to 1052672. The driver is told the unrounded size.
    void *buffer = aligned_alloc(4096, ((size_t)size + 4095) / 4096 * 4096);
    io_thread_request req{1, id(), fd, size, (u64)(uintptr_t)buffer};
    io_result_ = ctl_.run_io_thread(req);
    // Only after the command has returned are the descriptor and the buffer out of use, so both
    // are given up here and not earlier.
    release_store(fd);
    free(buffer);
}

void snapshot_session::release_store(int fd) {
    // Mutable again, so that the caller can remove it.
    if (immutable_)
        ctl_.sys().set_immutable(fd, false);
    immutable_ = false;
    ctl_.sys().close(fd);
    if (!pending_.empty())
        ctl_.sys().unlink(pending_);
    pending_.clear();
}

void snapshot_session::stop() {
    snapshot_request req = reply_;
    long ret = ctl_.stop(req);
    // Thrown before stopped_ is set and before the join, so the object is unchanged and the
    // destructor still tries to stop the session.
    if (ret != 0)
        throw run_error("the driver refused to stop session " + std::to_string(id()) + ": " +
                        std::to_string(ret));
    stop_reply_ = req;
    stopped_ = true;
    // The thread stores io_result_ before it ends, so the value is final once the join returns.
    io_thread_->join();
}

} // namespace vsk
