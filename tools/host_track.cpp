// SPDX-License-Identifier: GPL-2.0
// vsk track: the change-tracking agent of a host, one long-lived process named
// "tkr-agent" (the driver tells the agent's handles apart by that name) that
// fetches every change record and appends it to the journal of its device;
// and the start (or join), stop and status of a device's tracking.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/control.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "tools/host.h"
#include "tools/journal.h"
#include "tools/report.h"

namespace vsk {

namespace {

namespace fs = std::filesystem;

// Where the host's agent keeps its state: agent.pid (the running agent holds
// a lock on it and writes its pid there), tracked/MAJOR:MINOR (the journal of
// each tracked device, one absolute path) and agent.log (what a forked agent
// logs). It survives a reboot: the systemd unit's agent keeps the same
// journals again (each reads broken for the images taken before).
std::string state_dir() {
    const char *dir = getenv("VSK_STATE_DIR");
    return dir && *dir ? dir : "/var/lib/vsk";
}
std::string lock_path() {
    return state_dir() + "/agent.pid";
}
std::string tracked_dir() {
    return state_dir() + "/tracked";
}

// Built from the same four values as in a backup's journal check, so a journal made here is
// accepted there for the same device.
std::string identity_of(const host_device &d) {
    return device_identity(major(d.devt), minor(d.devt), d.bytes, d.path);
}

std::string absolute(const std::string &path) {
    return fs::absolute(path).lexically_normal().string();
}

std::string text_of(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The pid of the agent that holds the lock; 0 when none runs.
int locked_agent_pid() {
    int fd = open(lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int pid = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        pid = std::atoi(text_of(lock_path()).c_str());
    close(fd);
    return pid;
}

// Takes the agent's lock for this process (kept until it exits); throws
// run_error naming the agent that holds it.
void take_agent_lock() {
    fs::create_directories(tracked_dir());
    int fd = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw run_error("cannot open " + lock_path() + ": " + strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int pid = std::atoi(text_of(lock_path()).c_str());
        close(fd);
        throw run_error("an agent runs already (pid " + std::to_string(pid) +
                        "): the host has one, vsk track start joins it");
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size())
        throw run_error("cannot write " + lock_path() + ": " + strerror(errno));
    fsync(fd);
}

// The tracked devices: entry file name ("MAJOR:MINOR") to journal path.
std::map<std::string, std::string> tracked_journals() {
    std::map<std::string, std::string> list;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(tracked_dir(), ec))
        if (e.path().filename().string().find(':') != std::string::npos)
            list[e.path().filename().string()] = text_of(e.path().string());
    return list;
}

std::string entry_name(uint64_t maj, uint64_t min) {
    return std::to_string(maj) + ":" + std::to_string(min);
}

// Makes journal the one of maj:min in the tracked list, atomically.
void set_tracked(uint64_t maj, uint64_t min, const std::string &journal) {
    fs::create_directories(tracked_dir());
    std::string entry = tracked_dir() + "/" + entry_name(maj, min);
    {
        std::ofstream out(entry + ".new", std::ios::trunc);
        out << journal << "\n";
        if (!out.flush())
            throw run_error("cannot write " + entry + ".new");
    }
    fs::rename(entry + ".new", entry);
    sync_dir(tracked_dir());
}

// The journal for dev: made with its header, or an existing one of dev.
void prepare_journal(const std::string &path, const host_device &dev) {
    if (access(path.c_str(), F_OK) != 0) {
        journal_file::create(path, identity_of(dev));
        return;
    }
    check_journal_device(read_journal(path), path, identity_of(dev));
}

bool signal_pending(int sig) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig);
}

void log_line(const std::string &line) {
    std::string text = "tkr-agent: " + line + "\n";
    (void)!write(2, text.data(), text.size());
}

// Takes sig when it is pending (blocked, so it waits for this).
bool take_signal(int sig) {
    if (!signal_pending(sig))
        return false;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    int got = 0;
    sigwait(&one, &got);
    return true;
}

// After a backup: each journal rewritten to what its images still need.
void compact_journals(journal_router &r) {
    for (routed_journal &j : r.journals) {
        try {
            if (!compact_journal(j.path))
                continue;
            j.file->reopen();
            j.own_size = j.file->size();
        } catch (const std::exception &e) {
            log_line("cannot rewrite " + j.path + ": " + e.what());
        }
    }
}

// Makes the router keep exactly the tracked list's journals: the ones left
// get their "stopped" line, the new ones join.
void follow_tracked_list(journal_router &r, const std::string &module) {
    std::map<std::string, std::string> want = tracked_journals();
    std::string pid = std::to_string(getpid());
    for (size_t i = 0; i < r.journals.size();) {
        auto it = want.find(entry_name(r.journals[i].major, r.journals[i].minor));
        if (it != want.end() && it->second == r.journals[i].path) {
            i++;
            continue;
        }
        r.journals[i].file->append("agent " + pid + " stopped\n");
        log_line("no longer keeps " + r.journals[i].path);
        r.journals.erase(r.journals.begin() + (long)i);
    }
    for (const auto &[entry, path] : want) {
        bool kept = false;
        for (const routed_journal &j : r.journals)
            kept |= j.path == path;
        if (kept)
            continue;
        try {
            join_journal(r, path, getpid(), module);
            log_line("keeps " + path + " for device " + entry);
        } catch (const std::exception &e) {
            log_line("cannot keep " + path + " (device " + entry + "): " + e.what());
            unlink((tracked_dir() + "/" + entry).c_str());
        }
    }
}

// A journal deleted or replaced under the agent: its device is no longer
// kept, and the log says so (its records are dropped from now on).
void drop_lost_journals(journal_router &r) {
    for (size_t i = 0; i < r.journals.size();) {
        routed_journal &j = r.journals[i];
        if (j.file->still_at(j.path)) {
            i++;
            continue;
        }
        std::string entry = entry_name(j.major, j.minor);
        log_line("the journal " + j.path + " of device " + entry +
                 " was deleted or replaced: the agent no longer keeps it and drops the device's "
                 "records; vsk track start --device DEV --journal FILE and a full backup begin "
                 "again");
        unlink((tracked_dir() + "/" + entry).c_str());
        r.journals.erase(r.journals.begin() + (long)i);
    }
}

// The agent: takes every change record and routes it to its device's
// journal until SIGTERM or SIGINT, or until it keeps no journal. SIGHUP says
// the tracked list changed, SIGUSR1 that a backup noted an image (the
// journals are rewritten). They stay blocked and are looked for between
// retrievals; who sends one then unblocks the retrieval. Returns the exit
// status.
int agent_loop() {
    prctl(PR_SET_NAME, "tkr-agent", 0, 0, 0);
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    take_agent_lock();
    journal_router r;
    r.log = log_line;
    std::string module = module_identity();
    std::string pid = std::to_string(getpid());
    // A journal deleted or replaced while no write comes is noticed within
    // seconds: the waiting retrieval is unblocked then (also, once, after
    // the agent's own rewrite).
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        control_device wctl(host_calls());
        std::map<std::string, ino_t> seen;
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            for (const auto &[entry, path] : tracked_journals()) {
                struct stat st {};
                ino_t now = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
                auto it = seen.find(path);
                if (now == 0 || (it != seen.end() && it->second != now))
                    wctl.unblock_records();
                seen[path] = now;
            }
        }
    });
    struct joiner {
        std::atomic<bool> &done;
        std::thread &t;
        ~joiner() {
            done.store(true);
            t.join();
        }
    } join_watcher{done, watcher};
    try {
        control_device ctl(host_calls());
        log_line("agent " + pid + " started on module load " + module);
        follow_tracked_list(r, module);
        while (!signal_pending(SIGTERM) && !signal_pending(SIGINT)) {
            if (take_signal(SIGHUP))
                follow_tracked_list(r, module);
            drop_lost_journals(r);
            if (take_signal(SIGUSR1))
                compact_journals(r);
            if (r.journals.empty()) {
                log_line("agent " + pid + " ends: it keeps no journal");
                return exit_ok;
            }
            journal_agent_round(ctl, r);
        }
        for (routed_journal &j : r.journals)
            j.file->append("agent " + pid + " stopped\n");
        log_line("agent " + pid + " stopped");
        return exit_ok;
    } catch (const std::exception &e) {
        log_line(std::string("failed: ") + e.what());
        for (routed_journal &j : r.journals) {
            try {
                j.file->append(std::string("broken the agent failed: ") + e.what() + "\n");
            } catch (...) {
            }
        }
        return exit_failed;
    }
}

// The forked agent of vsk track start; never returns.
[[noreturn]] void forked_agent() {
    setsid();
    int null = open("/dev/null", O_RDWR);
    int log =
        open((state_dir() + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(null, 0), dup2(null, 1), dup2(log >= 0 ? log : null, 2);
    int status = exit_failed;
    try {
        status = agent_loop();
    } catch (const std::exception &e) {
        log_line(e.what());
    }
    _exit(status);
}

// Tells the running agent that the tracked list changed and unblocks its
// retrieval until done() holds or it ended; false when it ended first.
bool nudge_agent(int pid, const std::function<bool()> &done) {
    kill(pid, SIGHUP);
    control_device ctl(host_calls());
    for (int i = 0; i < 3000; i++) {
        if (done())
            return true;
        if (!agent_alive(pid))
            return done();
        ctl.unblock_records();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw run_error("the agent (pid " + std::to_string(pid) + ") did not answer within 30 s");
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

// The last line of the file, without its checksum; read whether or not the
// journal is whole (vsk track stop works on a damaged one too).
std::string last_line_text(const std::string &path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    size_t at = last.rfind(" ~");
    return at == std::string::npos ? last : last.substr(0, at);
}

int track_stop(const track_options &o, std::ostream &out) {
    std::string journal = absolute(o.journal);
    std::string entry;
    for (const auto &[e, path] : tracked_journals())
        if (path == journal)
            entry = e;
    int pid = locked_agent_pid();
    if (entry.empty()) { // nothing to end: stopped already, or lost under the agent
        out << "no agent keeps " << o.journal
            << (pid ? " (the agent, pid " + std::to_string(pid) + ", keeps others)"
                    : " (no agent runs)")
            << ": nothing to stop\n";
        return exit_ok;
    }
    unlink((tracked_dir() + "/" + entry).c_str());
    sync_dir(tracked_dir());
    size_t others = tracked_journals().size();
    if (pid)
        nudge_agent(pid, [&] {
            return last_line_text(o.journal) == "agent " + std::to_string(pid) + " stopped" ||
                   access(o.journal.c_str(), F_OK) != 0;
        });
    out << "agent " << (pid ? std::to_string(pid) : "(none running)") << " no longer keeps "
        << o.journal << " (device " << entry << ")";
    if (others)
        out << "; it goes on for " << others << " other journal" << (others == 1 ? "" : "s")
            << " and drops this device's change records from now on";
    else
        out << "; it ended, keeping no other journal";
    out << ".\nThe module goes on recording the device's writes until it is unloaded (up to "
           "its queue bound, /sys/module/vskdriver/parameters/max_change_records): after vsk "
           "track start again, a backup with this journal is full if any were dropped or the "
           "bound was reached.\n";
    return exit_ok;
}

int track_start(const track_options &o, std::ostream &out) {
    host_device dev = open_host_device(o.device);
    std::string journal = absolute(o.journal);
    prepare_journal(journal, dev);
    std::string entry = entry_name(major(dev.devt), minor(dev.devt));
    std::map<std::string, std::string> tracked = tracked_journals();
    int pid = locked_agent_pid();
    auto it = tracked.find(entry);
    if (it != tracked.end() && pid && it->second == journal &&
        read_journal(journal).agent_pid == pid)
        throw usage_error("--journal " + o.journal + ": the agent (pid " + std::to_string(pid) +
                          ") keeps it already");
    if (it != tracked.end() && it->second != journal && pid)
        throw usage_error("--device " + o.device + ": the agent (pid " + std::to_string(pid) +
                          ") keeps its changes in " + it->second + " (vsk track stop --journal " +
                          it->second + " first)");
    set_tracked(major(dev.devt), minor(dev.devt), journal);
    auto joined = [&] {
        int now = locked_agent_pid();
        return now && read_journal(journal).agent_pid == now;
    };
    if (pid && nudge_agent(pid, joined)) {
        out << "agent " << pid << " (running) keeps " << o.journal << " for " << o.device
            << " too\n";
        return exit_ok;
    }
    pid_t child = fork();
    if (child < 0)
        throw run_error(std::string("cannot start the agent: ") + strerror(errno));
    if (child == 0)
        forked_agent();
    for (int i = 0; i < 3000; i++) { // until its start line is in the journal
        if (joined()) {
            int now = locked_agent_pid();
            out << "agent " << now << " started, journal " << o.journal << " of " << o.device
                << "\n";
            return exit_ok;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child && !joined())
            throw run_error("the agent (pid " + std::to_string(child) +
                            ") ended at its start: " + "see " + state_dir() + "/agent.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw run_error("the agent (pid " + std::to_string(child) + ") did not start within 30 s");
}

} // namespace

nlohmann::json journal_json(const std::string &path, const journal_state &st) {
    bool alive = agent_alive(st.agent_pid);
    return {{"journal", path},
            {"device", st.device},
            {"agent_pid", alive ? nlohmann::json(st.agent_pid) : nlohmann::json()},
            {"records", st.records},
            {"retrievals", st.fetches},
            {"images", st.images.size()},
            {"broken", st.broken},
            {"needs_full_backup", text_or_null(journal_needs_full(st, module_identity()))}};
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
    std::string why = journal_needs_full(st, module_identity());
    t.row({"state", why.empty() ? "whole: an incremental on the newest image can be taken"
                                : (st.images.empty() ? "FULL BACKUP NEEDED: " : "BROKEN: ") + why +
                                      " (the next backup must be full: vsk backup "
                                      "--device DEV --journal " +
                                      path + " --out FILE)"});
    t.print(out);
}

std::vector<running_agent> running_agents() {
    std::vector<running_agent> list;
    int pid = locked_agent_pid();
    if (!agent_alive(pid))
        return list;
    for (const auto &[entry, path] : tracked_journals())
        list.push_back({pid, path});
    return list;
}

int run_track(const track_options &o, std::ostream &out, std::ostream &) {
    prepare_host_control();
    if (o.action == "status")
        return track_status(o, out);
    if (o.action == "stop")
        return track_stop(o, out);
    if (o.action == "agent")
        return agent_loop();
    return track_start(o, out);
}

} // namespace vsk
