#include "tools/failure.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tools/control.h"
#include "tools/errors.h"
#include "tools/host.h"
#include "tools/report.h"

namespace vsk {

failure explain_failure(const failure_facts &f) {
    std::string cause;
    std::string advice;
    bool full = f.store_free && *f.store_free < store_full_below;
    if (!f.device_present) {
        cause = "the device " + f.device + " is gone";
        advice =
            "reconnect it" +
            (f.session_id > 0 ? ", end the session with vsk stop " + std::to_string(f.session_id) +
                                    " if vsk status still lists it,"
                              : std::string(",")) +
            " and run the backup again";
    } else if (full) {
        cause = "the store " + f.store + " is full (" + human_bytes(*f.store_free) + " free)";
        advice = "give --store a folder on another device with up to " + human_bytes(f.store_need) +
                 " free, and run the backup again";
    }
    std::string logged = f.driver_log.empty() ? "" : "it logged \"" + f.driver_log + "\"";
    if (f.session_failed || !f.session_error.empty()) {
        std::string why = f.session_error;
        if (!logged.empty())
            why += (why.empty() ? "" : "; ") + logged;
        std::string ended = "the driver ended the snapshot (session " +
                            std::to_string(f.session_id) + (why.empty() ? "" : ": " + why) + ")";
        cause += (cause.empty() ? "" : " and ") + ended;
        if (advice.empty())
            advice = "the kernel log (dmesg) has the driver's lines on it; run the backup again";
    } else if (!logged.empty()) {
        cause += (cause.empty() ? "the driver " : " and the driver ") + logged.substr(3);
        if (advice.empty())
            advice = "mend what the driver names and run the backup again";
    }
    if (advice.empty())
        advice = "run the backup again once that is mended";
    failure out;
    out.error = cause.empty() ? f.what : cause + ", so " + f.what;
    out.advice = advice;
    return out;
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
    struct statvfs vfs {};
    if (!store.empty() && statvfs(store.c_str(), &vfs) == 0)
        f.store_free = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    struct stat st {};
    f.device_present =
        stat(dev.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev.devt;
    return f;
}

std::string failure_line(const std::string &command, const std::string &target, const failure &f) {
    return "vsk: " + command + " of " + target + " failed: " + f.error + ": " + f.advice;
}

nlohmann::json failure_json(const char *command, nlohmann::json fields, const failure &f) {
    nlohmann::json j = report_head(command);
    j.update(fields);
    j.update({{"error", f.error}, {"advice", f.advice}, {"exit_status", exit_failed}});
    return j;
}

} // namespace vsk
