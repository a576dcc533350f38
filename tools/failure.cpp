// SPDX-License-Identifier: GPL-2.0
#include "tools/failure.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tools/control.h"
#include "tools/errors.h"
#include "tools/host.h"
#include "tools/report.h"

namespace vsk {

namespace {

// What the host shows: a device that is gone, a store that is full.
void host_cause(const failure_facts &f, failure &out) {
    // A missing device is tested first and hides the state of the store. With session 3 the advice
    // reads "reconnect it, end the session with vsk stop 3 if vsk status still lists it, and run
    // the backup again"; without a session the middle part drops out.
    if (!f.device_present) {
        std::string stop = f.session_id > 0
                               ? ", end the session with vsk stop " + std::to_string(f.session_id) +
                                     " if vsk status still lists it,"
                               : ",";
        out.error = "the device " + f.device + " is gone";
        out.advice = "reconnect it" + stop + " and run the backup again";
    } else if (f.store_free && *f.store_free < store_full_below) {
        // Reached only when the free space is known and under store_full_below (1 MiB). An unknown
        // value makes no claim about the store.
        out.error = "the store " + f.store + " is full (" + human_bytes(*f.store_free) + " free)";
        out.advice = "give --store a folder on another device with up to " +
                     human_bytes(f.store_need) + " free, and run the backup again";
    }
}

// What the driver knows: the session's error and the line it logged.
void driver_cause(const failure_facts &f, failure &out) {
    std::string logged = f.driver_log.empty() ? "" : "logged \"" + f.driver_log + "\"";
    std::string text;
    // Either sign is enough: an error counted on the session, or an error text for it. With error
    // E and log line L on session 3, the text becomes: the driver ended the snapshot (session 3:
    // E; it logged "L").
    if (f.session_failed || !f.session_error.empty()) {
        std::string why = f.session_error;
        if (!logged.empty())
            why += (why.empty() ? "it " : "; it ") + logged;
        text = "the driver ended the snapshot (session " + std::to_string(f.session_id) +
               (why.empty() ? "" : ": " + why) + ")";
        // Advice already set by host_cause stays, since a device that is gone or a full store is
        // the more direct thing to act on.
        if (out.advice.empty())
            out.advice =
                "the kernel log (dmesg) has the driver's lines on it; run the backup again";
    } else if (!logged.empty()) {
        // The session shows no error, but the driver logged one, so that line alone is named as
        // the cause.
        text = "the driver " + logged;
        if (out.advice.empty())
            out.advice = "mend what the driver names and run the backup again";
    }
    // host_cause has run before, so its clause comes first and the driver's is joined to it with
    // "and".
    if (!text.empty())
        out.error += (out.error.empty() ? "" : " and ") + text;
}

} // namespace

// Puts the causes before the effect: "the device /dev/sdb is gone, so " and then f.what. The host
// is asked before the driver because driver_cause adds to the error and fills in only missing
// advice. With no cause found, the error is f.what alone and the advice stays empty.
failure explain_failure(const failure_facts &f) {
    failure out;
    host_cause(f, out);
    driver_cause(f, out);
    out.error = out.error.empty() ? f.what : out.error + ", so " + f.what;
    return out; // without a cause of its own, what failed says what to do
}

failure_facts gather_failure(const control_device *ctl, int session_id, const std::string &what,
                             const std::string &store, uint64_t store_need,
                             const host_device &dev) {
    failure_facts f;
    f.what = what;
    f.session_id = session_id;
    f.store = store;
    f.store_need = store_need;
    f.device = dev.path;
    // Session 0 means none was started, so there is nothing to ask the driver. A session that is
    // no longer listed leaves session_failed false.
    if (ctl && session_id > 0) {
        try {
            for (const session_info &i : ctl->sessions())
                if (i.session_id == session_id)
                    f.session_failed = i.error != 0;
        } catch (const std::exception &) {
            // the list is a help here, not a need
        }
        f.session_error = ctl->session_text(IOCTL_GET_SESSION_ERROR, session_id);
    }
    // If statvfs fails, store_free stays unset, which explain_failure takes as unknown and not as
    // zero.
    struct statvfs vfs {};
    if (!store.empty() && statvfs(store.c_str(), &vfs) == 0)
        f.store_free = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    struct stat st {};
    // The path alone is not enough: after a reconnect the same name can belong to another device,
    // so the device number must still equal the one that was opened.
    f.device_present =
        stat(dev.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev.devt;
    return f;
}

std::string failure_line(const std::string &command, const std::string &target, const failure &f) {
    return "vsk: " + command + " of " + target + " failed: " + f.error +
           (f.advice.empty() ? "" : ": " + f.advice);
}

nlohmann::json failure_json(const char *command, nlohmann::json fields, const failure &f) {
    // Later updates win on equal keys, so error, advice and exit_status cannot be replaced by an
    // entry in fields.
    nlohmann::json j = report_head(command);
    j.update(fields);
    j.update(
        {{"error", f.error}, {"advice", text_or_null(f.advice)}, {"exit_status", exit_failed}});
    return j;
}

} // namespace vsk
