/*
 * Takes a session from the start command to the stop, with a thread of the tool sitting inside the
 * driver's IO command in between. That command returns only when the session ends, so each join
 * comes after a stop. The driver's commands write their answers into the record they are given, so
 * each later command works on a copy of reply_.
 */
#include "tools/session.h"

#include <cstdlib>

#include "tools/errors.h"

namespace vsk {

namespace {

constexpr int io_buffer_extra = 1 << 20; // write window beyond the one-block read window

void copy_text(char *field, size_t width, const std::string &text) {
    // Equal length is refused too, since the terminating zero needs a byte: a 64-byte field takes
    // 63 characters.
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

snapshot_session::snapshot_session(const control_device &ctl, const session_params &params)
    : ctl_(ctl), params_(params) {
    snapshot_request req = start_request(params);
    long ret = ctl_.start(req);
    if (ret != 0 || req.session_id <= 0)
        throw run_error("the driver did not start a session for " + params.device_path +
                        " (start command: " + std::to_string(ret) + ")");
    reply_ = req;

    backing_file_ = ctl_.session_text(IOCTL_GET_BACKING_FILE, id());
    if (backing_file_.empty())
        backing_file_ = params.backing_base + ".cow_vsk" + std::to_string(id());

    int fd = ctl_.sys().create_backing_file(backing_file_, &counters_);
    if (fd >= 0)
        io_thread_ = ctl_.sys().start_thread([this, fd] { serve(fd); });
    snapshot_request wait = reply_;
    if (fd < 0 || ctl_.wait_for_io_thread(wait) != 0) {
        // A constructor that throws never gets its destructor run, so the session has to be ended
        // and the thread joined here.
        snapshot_request shut = reply_, stop = reply_;
        ctl_.no_thread_shutdown(shut); // ends a session whose thread never registered
        ctl_.stop(stop);               // and one whose thread came after all
        if (io_thread_)
            io_thread_->join();
        stopped_ = true;
        throw run_error(
            fd < 0 ? "cannot create the backing file " + backing_file_ + ": " + strerror(-fd)
                   : "the IO thread of session " + std::to_string(id()) + " did not start");
    }
}

snapshot_session::~snapshot_session() {
    if (stopped_)
        return;
    snapshot_request req = reply_;
    ctl_.stop(req);
    if (io_thread_)
        io_thread_->join();
}

void snapshot_session::serve(int fd) {
    int size = (int)params_.block_size + io_buffer_extra;
    // aligned_alloc wants a multiple of the alignment: a block size of 1024 makes size 1049600,
    // rounded up to 1052672. The driver is told the unrounded size.
    void *buffer = aligned_alloc(4096, ((size_t)size + 4095) / 4096 * 4096);
    io_thread_request req{1, id(), fd, size, (u64)(uintptr_t)buffer};
    // Blocks for the session's whole life; the descriptor and the buffer are in use until it
    // returns, so both are released only afterwards.
    io_result_ = ctl_.run_io_thread(req);
    ctl_.sys().close(fd);
    free(buffer);
}

void snapshot_session::stop() {
    snapshot_request req = reply_;
    long ret = ctl_.stop(req);
    // Throwing before stopped_ is set leaves the thread unjoined, so a later stop() or the
    // destructor still ends both.
    if (ret != 0)
        throw run_error("the driver refused to stop session " + std::to_string(id()) + ": " +
                        std::to_string(ret));
    stop_reply_ = req;
    stopped_ = true;
    // The join also makes io_result_ readable here, as the thread writes it without a lock.
    io_thread_->join();
}

} // namespace vsk
