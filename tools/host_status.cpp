// SPDX-License-Identifier: GPL-2.0
// vsk status and vsk stop on a host: the driver's sessions through its query
// commands, and the stop of one a tool left behind (a tool killed with its IO
// thread leaves a session only these commands can end).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/control.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "tools/host.h"
#include "tools/journal.h"
#include "tools/report.h"
#include "tools/session.h"

namespace vsk {

namespace {

// Lists the driver's sessions and the tracking agent's journals, as a table or as JSON, and stops
// one session by its id. The status path first collects everything into session_status and
// tracking_status values and only then prints, so both output forms render the same data. The stop
// path notes the backing file's path while the session exists, asks the driver to stop it, tries a
// shutdown and a second stop if that is refused, and deletes the file only after a stop succeeded.
// When both stops fail, the error text names who holds the snapshot device.
struct session_status {
    session_info info{};
    std::string device, backing_file, error_text;
};

std::vector<session_status> query_sessions(const control_device &ctl) {
    std::vector<session_status> list;
    for (const session_info &i : ctl.sessions()) {
        session_status s;
        s.info = i;
        s.device = ctl.session_text(IOCTL_GET_DEV_PATH, i.session_id);
        s.backing_file = ctl.session_text(IOCTL_GET_BACKING_FILE, i.session_id);
        s.error_text = ctl.session_text(IOCTL_GET_SESSION_ERROR, i.session_id);
        list.push_back(s);
    }
    return list;
}

// The error alone picks the first word and the flags only add to it: error -5 with CHANGE_TRACKING
// gives "failed, tracked", error 0 without flags gives "live". The JSON and the table both take
// their state from here.
std::string flags_text(u32 flags, s32 error) {
    std::string t = error ? "failed" : "live";
    if (flags & CHANGE_TRACKING)
        t += ", tracked";
    if (flags & USER_SPACE_FILE)
        t += ", IO thread in user space";
    return t;
}

// A running agent of vsk track and its journal as read now.
struct tracking_status {
    running_agent agent;
    journal_state journal;
    std::string error; // the journal could not be read
};

std::vector<tracking_status> query_tracking() {
    std::vector<tracking_status> list;
    for (const running_agent &a : running_agents()) {
        tracking_status t{a, {}, {}};
        // Caught per journal, so one that cannot be read does not end the whole status. Its
        // tracking_status keeps an empty journal state, which is why the printers test error
        // before they use journal.
        try {
            t.journal = read_journal(a.journal);
        } catch (const std::exception &e) {
            t.error = e.what();
        }
        list.push_back(t);
    }
    return list;
}

nlohmann::json status_json(const std::vector<session_status> &list,
                           const std::vector<tracking_status> &agents) {
    // Made an array explicitly: a default json value is null, so a host without sessions would
    // otherwise report null instead of [].
    nlohmann::json sessions = nlohmann::json::array();
    for (const session_status &s : list)
        sessions.push_back({
            {"session_id", s.info.session_id},
            {"device", s.device},
            {"backing_file", text_or_null(s.backing_file)},
            {"state", flags_text(s.info.flags, s.info.error)},
            {"flags", s.info.flags},
            {"error", s.info.error},
            {"error_text", text_or_null(s.error_text)},
            {"snapshot_time", s.info.snapshot_time},
            {"freeze_seconds", seconds_of(s.info.freeze_sec, s.info.freeze_nsec)},
            {"frozen_seconds", seconds_of(s.info.frozen_sec, s.info.frozen_nsec)},
            {"block_size", s.info.block_size},
            {"io_thread", s.info.flags & USER_SPACE_FILE ? "user space" : "none"},
        });
    nlohmann::json tracking = nlohmann::json::array();
    // An unreadable journal becomes a shorter object with an "error" key. journal_json writes no
    // such key, so its presence tells the two forms apart.
    for (const tracking_status &t : agents)
        tracking.push_back(t.error.empty() ? journal_json(t.agent.journal, t.journal)
                                           : nlohmann::json{{"journal", t.agent.journal},
                                                            {"agent_pid", t.agent.pid},
                                                            {"error", t.error}});
    nlohmann::json j = report_head("status");
    j.update({{"sessions", sessions}, {"tracking", tracking}, {"exit_status", exit_ok}});
    return j;
}

// The backing file of a stopped session, and the folder vsk backup made for
// it when nothing else is left in it.
void remove_backing_file(const std::string &backing_file, int session_id) {
    namespace fs = std::filesystem;
    fs::path file(backing_file);
    // Only a file named for this very session is deleted. For session 3 the suffix is ".cow_vsk3":
    // "sda1.cow_vsk3" matches, while "sda1.cow_vsk13" and a file that has some other name stay.
    std::string suffix = ".cow_vsk" + std::to_string(session_id);
    std::string name = file.filename().string();
    // The length test comes first because name.size() - suffix.size() is unsigned and would wrap
    // for a shorter name. A name that is nothing but the suffix is kept too.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return;
    // The session is already stopped here, so a failed removal is ignored and does not turn the
    // stop into an error.
    std::error_code ec;
    fs::remove(file, ec);
    if (file.parent_path().filename().string().rfind("vsk-store-", 0) == 0)
        fs::remove(file.parent_path(), ec); // only when empty
}

// Who keeps a snapshot device open: its mounts and the processes with a
// descriptor of it.
std::string holders_of(const std::string &node) {
    namespace fs = std::filesystem;
    struct stat st {};
    // No block device at the node means there is nothing to compare with; the empty result makes
    // busy_session_text fall back to its general wording.
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    std::string found;
    host_device dev;
    dev.path = node;
    dev.devt = st.st_rdev;
    for (const mount_entry &m : mounts_of(dev, host_mounts()))
        found += (found.empty() ? "" : ", ") + std::string("mounted on ") + m.mount_point;
    std::error_code ec;
    // The error_code form gives an empty walk instead of an exception when the directory cannot be
    // opened. The same holds for the fd folder below, for instance of a process that ended
    // meanwhile.
    for (const auto &proc : fs::directory_iterator("/proc", ec)) {
        std::string pid = proc.path().filename().string();
        // Process folders have purely numeric names; entries such as "self" or "meminfo" are
        // skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fd_ec;
        for (const auto &fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
            struct stat target {};
            // stat follows the descriptor's link to what is open, and the comparison is by device
            // number, so a process that opened the device under another path is found too.
            if (stat(fd.path().c_str(), &target) != 0 || !S_ISBLK(target.st_mode) ||
                target.st_rdev != st.st_rdev)
                continue;
            std::string comm;
            std::ifstream(proc.path() / "comm") >> comm;
            found +=
                (found.empty() ? "" : ", ") + std::string("open in pid ") + pid + " (" + comm + ")";
            // One matching descriptor is enough, so a process is named once however many it has
            // open.
            break;
        }
    }
    return found;
}

std::string busy_session_text(int id) {
    std::string node = "/dev/vsk" + std::to_string(id);
    std::string holders = holders_of(node);
    return "session " + std::to_string(id) + " is busy: the driver stops it only once its " +
           "snapshot device " + node + " is closed, and it is " +
           (holders.empty() ? "still open (a vsk backup copying from it, a mount or a reader)"
                            : holders) +
           "; let the backup finish, or unmount it or end that process, then vsk stop " +
           std::to_string(id) + " again";
}

} // namespace

int run_status(const status_options &o, std::ostream &out, std::ostream &err) {
    prepare_host_control();
    std::vector<std::string> dirs = remembered_folders();
    dirs.push_back(default_scratch_parent());
    // Runs before the sessions are queried. Messages go to err, so that out carries nothing but
    // the document when JSON is asked for.
    for (const std::string &dir : dirs)
        remove_leftovers(dir, err);
    control_device ctl(host_calls());
    std::vector<session_status> list = query_sessions(ctl);
    std::vector<tracking_status> agents = query_tracking();
    if (o.json) {
        out << status_json(list, agents).dump(2) << "\n";
        return exit_ok;
    }
    if (list.empty())
        out << "no sessions\n";
    text_table t;
    // The header is added only when rows follow; without sessions the line above stands in for the
    // table.
    if (!list.empty())
        t.row({"id", "device", "state", "error", "frozen", "backing file"});
    for (const session_status &s : list)
        t.row({std::to_string(s.info.session_id), s.device, flags_text(s.info.flags, s.info.error),
               s.info.error ? std::to_string(s.info.error) + " " + s.error_text : "none",
               coarse_seconds(seconds_of(s.info.frozen_sec, s.info.frozen_nsec)), s.backing_file});
    t.print(out);
    if (agents.empty())
        out << "no change-tracking agents\n";
    for (const tracking_status &a : agents) {
        out << "\nchange-tracking agent, pid " << a.agent.pid << "\n";
        if (!a.error.empty())
            out << "journal " << a.agent.journal << ": " << a.error << "\n";
        else
            print_journal(a.agent.journal, a.journal, out);
    }
    return exit_ok;
}

int run_stop(const stop_options &o, std::ostream &out, std::ostream &) {
    prepare_host_control();
    control_device ctl(host_calls());
    const std::vector<session_info> list = ctl.sessions();
    // Checked against the driver's list first, so an unknown id gets a message of its own and not
    // the busy text that a failed stop leads to.
    if (std::none_of(list.begin(), list.end(),
                     [&](const session_info &i) { return i.session_id == o.session_id; }))
        throw run_error("no session " + std::to_string(o.session_id) +
                        " (vsk status lists the sessions there are)");
    // Has to be read before the stop: the query goes by session id, and afterwards there is no
    // session to ask about.
    std::string backing = ctl.session_text(IOCTL_GET_BACKING_FILE, o.session_id);
    snapshot_request req{};
    req.session_id = o.session_id;
    long ret = ctl.stop(req);
    if (ret != 0) {
        // A session whose IO thread is gone (its tool was killed) ends by the
        // no-thread shutdown; the stop then removes it.
        snapshot_request shut{};
        shut.session_id = o.session_id;
        // The result is not looked at; whether the second stop returns 0 decides.
        ctl.no_thread_shutdown(shut);
        // The retry starts from a zeroed request, so nothing from the first call is carried into
        // it.
        req = snapshot_request{};
        req.session_id = o.session_id;
        ret = ctl.stop(req);
    }
    // Thrown before the removal below, so a session that is still there keeps its backing file.
    if (ret != 0)
        throw run_error(busy_session_text(o.session_id));
    if (!backing.empty())
        remove_backing_file(backing, o.session_id);
    out << "session " << o.session_id << " stopped\n";
    return exit_ok;
}

} // namespace vsk
