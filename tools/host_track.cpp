// vsk track: the change-tracking agent of a host as a long-lived process of
// its own, named "tkr-agent" (the driver tells the agent's handles apart by
// that name), that fetches the change records and appends them to the
// journal; and the start, stop and status of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/control.h"
#include "tools/errors.h"
#include "tools/host.h"
#include "tools/journal.h"
#include "tools/report.h"

namespace vsk {

namespace {

// Built from the same four values as in a backup's journal check, so a journal made here is
// accepted there for the same device.
std::string identity_of(const host_device &d) {
    return device_identity(major(d.devt), minor(d.devt), d.bytes, d.path);
}

// The journal for dev: made with its header, or an existing one of dev
// whose agent is not running.
void prepare_journal(const std::string &path, const host_device &dev) {
    if (access(path.c_str(), F_OK) != 0) {
        journal_file::create(path, identity_of(dev));
        return;
    }
    journal_state st = read_journal(path);
    // Checked before the agent, so a journal of another device is reported as such even while its
    // own agent runs.
    check_journal_device(st, path, identity_of(dev));
    if (agent_alive(st.agent_pid))
        throw usage_error("--journal " + path + ": its agent runs already (pid " +
                          std::to_string(st.agent_pid) + ")");
    // Reached only when no live agent owns the journal, so this process can write to it without
    // mixing with another writer.
    mark_unstopped_agent(path, st);
}

// Works only while the signals are blocked: they then stay pending and can be looked at without
// being taken. Since nothing takes them, the answer stays true once it has been true.
bool stop_asked() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
}

// The agent's body, in the forked process; never returns. SIGTERM and SIGINT
// stay blocked: vsk track stop sends one and then unblocks the retrieval.
[[noreturn]] void agent_main(const std::string &journal) {
    // Set before the control device is opened below, since the driver goes by this name.
    prctl(PR_SET_NAME, "tkr-agent", 0, 0, 0);
    // Leaves the starter's session and its terminal, so the agent outlives both.
    setsid();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // SIGHUP is blocked but stop_asked() does not look for it, so a hangup neither kills nor stops
    // the agent.
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int null = open("/dev/null", O_RDWR);
    // Lets go of the starter's input and outputs. Otherwise a pipe reading the output of vsk track
    // start would not see its end while the agent lives.
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    // Declared outside the try block so that the handler can still write to the journal.
    std::unique_ptr<journal_file> j;
    try {
        j = std::make_unique<journal_file>(journal);
        control_device ctl(host_calls());
        std::string pid = std::to_string(getpid());
        // track_start waits for this line. It follows the opening of the control device, so a
        // started agent is one that got that far.
        j->append("agent " + pid + " started " + module_identity() + "\n");
        bool reported = false;
        // The request is looked at only between rounds, so a round waiting in the driver has to be
        // woken by track_stop.
        while (!stop_asked())
            journal_agent_round(ctl, *j, reported);
        j->append("agent " + pid + " stopped\n");
        // _exit, not exit: the process is a fork, and exit would run the starter's exit handlers
        // and flush its buffered output a second time.
        _exit(0);
    } catch (const std::exception &e) {
        try {
            // Null when the journal itself could not be opened. Otherwise the line records the
            // gap, so that later incrementals do not rely on changes nobody fetched.
            if (j)
                j->append(std::string("broken the agent failed: ") + e.what() + "\n");
        } catch (...) {
        }
        _exit(1);
    }
}

// Needs only the journal, so it works whether or not the agent is running.
int track_status(const track_options &o, std::ostream &out) {
    journal_state st = read_journal(o.journal);
    if (o.json) {
        nlohmann::json j = report_head("track");
        j.update(journal_json(o.journal, st));
        j["exit_status"] = exit_ok;
        out << j.dump(2) << "\n";
        return exit_ok;
    }
    print_journal(o.journal, st, out);
    return exit_ok;
}

int track_stop(const track_options &o, std::ostream &out) {
    journal_state st = read_journal(o.journal);
    if (!agent_alive(st.agent_pid))
        throw run_error("no agent of " + o.journal + " runs");
    // Sent before the first unblock: woken without a pending signal, the agent would just begin
    // another round and wait again.
    kill(st.agent_pid, SIGTERM);
    control_device ctl(host_calls());
    // Unblocks on every pass, because one call may come while the agent is between retrievals and
    // wake nothing. 3000 passes of 10 ms make the 30 s of the message.
    for (int i = 0; i < 3000 && agent_alive(st.agent_pid); i++) {
        ctl.unblock_records(); // ends its waiting retrieval
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (agent_alive(st.agent_pid))
        throw run_error("the agent (pid " + std::to_string(st.agent_pid) +
                        ") did not end within 30 s");
    out << "agent " << st.agent_pid << " stopped\n";
    return exit_ok;
}

int track_start(const track_options &o, std::ostream &out) {
    host_device dev = open_host_device(o.device);
    // Done before the fork, so that a wrong device or journal is reported to the user by this
    // process.
    prepare_journal(o.journal, dev);
    pid_t pid = fork();
    if (pid < 0)
        throw run_error(std::string("cannot start the agent: ") + strerror(errno));
    // The child never comes back from agent_main, so the loop below runs in the starter alone.
    if (pid == 0)
        agent_main(o.journal);
    for (int i = 0; i < 3000; i++) { // until its start line is in the journal
        journal_state st = read_journal(o.journal);
        // Compared with the new pid because an existing journal may still name an earlier agent.
        if (st.agent_pid == pid) {
            out << "agent " << pid << " started, journal " << o.journal << "\n";
            return exit_ok;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw run_error("the agent (pid " + std::to_string(pid) + ") did not start within 30 s");
}

} // namespace

// Shared with vsk status. The journal keeps the pid of an agent that has died, so the pid is given
// only while that agent is alive and is null otherwise.
nlohmann::json journal_json(const std::string &path, const journal_state &st) {
    bool alive = agent_alive(st.agent_pid);
    return {{"journal", path},
            {"device", st.device},
            {"agent_pid", alive ? nlohmann::json(st.agent_pid) : nlohmann::json()},
            {"records", st.records},
            {"retrievals", st.fetches},
            {"images", st.images.size()},
            {"broken", st.broken}};
}

void print_journal(const std::string &path, const journal_state &st, std::ostream &out) {
    bool alive = agent_alive(st.agent_pid);
    text_table t;
    t.row({"journal", path});
    t.row({"device", st.device});
    t.row({"agent", alive ? "running, pid " + std::to_string(st.agent_pid) : "not running"});
    t.row({"records",
           std::to_string(st.records) + " in " + std::to_string(st.fetches) + " retrievals"});
    t.row({"images", std::to_string(st.images.size())});
    // Shows the latest break only; the JSON form carries the whole list.
    t.row({"state", st.broken.empty() ? "whole"
                                      : "BROKEN: " + st.broken.back() +
                                            " (an incremental on an image older than this "
                                            "needs a full backup first)"});
    t.print(out);
}

// Finds agents through /proc and not through a list kept somewhere, so one that was killed simply
// no longer appears.
std::vector<running_agent> running_agents() {
    namespace fs = std::filesystem;
    std::vector<running_agent> list;
    std::error_code ec;
    // With ec, a /proc that cannot be opened gives an empty list and no exception.
    for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        // Only all-digit names are processes; entries such as "self" or "modules" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        int pid = std::atoi(name.c_str());
        if (!agent_alive(pid))
            continue;
        // Forked by vsk track start: its command line and folder are the starter's.
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::vector<std::string> args;
        // Arguments in cmdline are separated by zero bytes, so a path with spaces stays in one
        // piece.
        for (std::string a; std::getline(in, a, '\0');)
            args.push_back(a);
        // Stops one short of the end, so a trailing --journal without a value is not read past.
        for (size_t i = 0; i + 1 < args.size(); i++)
            if (args[i] == "--journal") {
                fs::path j(args[i + 1]);
                // The path is relative to the folder the agent was started in, which its cwd link
                // still names: "logs/../a.j" started in /srv becomes "/srv/a.j".
                if (j.is_relative())
                    j = fs::read_symlink(e.path() / "cwd", ec) / j;
                list.push_back({pid, j.lexically_normal().string()});
            }
    }
    return list;
}

// Any action but status and stop means start, so the action has to be validated before this call.
// All three need root and the loaded module, even status, which only reads the journal.
int run_track(const track_options &o, std::ostream &out, std::ostream &) {
    prepare_host_control();
    if (o.action == "status")
        return track_status(o, out);
    if (o.action == "stop")
        return track_stop(o, out);
    return track_start(o, out);
}

} // namespace vsk
