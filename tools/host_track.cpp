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

constexpr int batch = 4096;

std::string device_line(const host_device &d) {
    return std::to_string(major(d.devt)) + ":" + std::to_string(minor(d.devt)) + " " +
           std::to_string(d.bytes) + " " + d.path;
}

// The journal for dev: made with its header, or an existing one of dev.
void prepare_journal(const std::string &path, const host_device &dev) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        journal_append(fd, std::string(journal_magic) + "\ndevice " + device_line(dev) + "\n");
        close(fd);
        return;
    }
    if (errno != EEXIST)
        throw usage_error("--journal " + path + ": " + strerror(errno));
    journal_state st = read_journal(path);
    if (st.device != device_line(dev))
        throw usage_error("--journal " + path + " is the journal of " + st.device + ", not of " +
                          device_line(dev));
    if (agent_alive(st.agent_pid))
        throw usage_error("--journal " + path + ": its agent runs already (pid " +
                          std::to_string(st.agent_pid) + ")");
}

bool stop_asked() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
}

// The agent's body, in the forked process; never returns.
[[noreturn]] void agent_main(const std::string &journal) {
    prctl(PR_SET_NAME, "tkr-agent", 0, 0, 0);
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    int fd = -1;
    try {
        fd = journal_open_append(journal);
        control_device ctl(host_calls());
        journal_append(fd, "agent " + std::to_string(getpid()) + " started " + module_identity() +
                               "\n");
        bool reported = false;
        while (!stop_asked()) {
            std::vector<cru_entry_v2> got;
            crr reply = ctl.changed_records(batch, got);
            std::string text;
            for (const cru_entry_v2 &e : got)
                text += "r " + std::to_string(e.major) + " " + std::to_string(e.minor) + " " +
                        std::to_string(e.sector) + " " + std::to_string(e.sectors) + "\n";
            if (!reply.tracking_ok && !reported) {
                text += "broken the tracking session reported an error\n";
                reported = true;
            }
            journal_append(fd, text + "fetched\n");
        }
        journal_append(fd, "agent " + std::to_string(getpid()) + " stopped\n");
        _exit(0);
    } catch (const std::exception &e) {
        if (fd >= 0) {
            try {
                journal_append(fd, std::string("broken the agent failed: ") + e.what() + "\n");
            } catch (...) {
            }
        }
        _exit(1);
    }
}

} // namespace

int run_track(const track_options &o, std::ostream &out, std::ostream &) {
    prepare_host_control();
    if (o.action == "status") {
        journal_state st = read_journal(o.journal);
        bool alive = agent_alive(st.agent_pid);
        if (o.json) {
            nlohmann::json j = report_head("track");
            j.update({{"journal", o.journal},
                      {"device", st.device},
                      {"agent_pid", alive ? nlohmann::json(st.agent_pid) : nlohmann::json()},
                      {"records", st.records},
                      {"retrievals", st.fetches},
                      {"images", st.images.size()},
                      {"broken", st.broken},
                      {"exit_status", exit_ok}});
            out << j.dump(2) << "\n";
            return exit_ok;
        }
        text_table t;
        t.row({"journal", o.journal});
        t.row({"device", st.device});
        t.row({"agent", alive ? "running, pid " + std::to_string(st.agent_pid) : "not running"});
        t.row({"records",
               std::to_string(st.records) + " in " + std::to_string(st.fetches) + " retrievals"});
        t.row({"images", std::to_string(st.images.size())});
        t.row({"state", st.broken.empty() ? "whole"
                                          : "BROKEN: " + st.broken.front() +
                                                " (the next backup must be a full one)"});
        t.print(out);
        return exit_ok;
    }
    if (o.action == "stop") {
        journal_state st = read_journal(o.journal);
        if (!agent_alive(st.agent_pid))
            throw run_error("no agent of " + o.journal + " runs");
        kill(st.agent_pid, SIGTERM);
        control_device ctl(host_calls());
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
    host_device dev = open_host_device(o.device);
    prepare_journal(o.journal, dev);
    pid_t pid = fork();
    if (pid < 0)
        throw run_error(std::string("cannot start the agent: ") + strerror(errno));
    if (pid == 0)
        agent_main(o.journal);
    for (int i = 0; i < 3000; i++) { // until its start line is in the journal
        journal_state st = read_journal(o.journal);
        if (st.agent_pid == pid) {
            out << "agent " << pid << " started, journal " << o.journal << "\n";
            return exit_ok;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw run_error("the agent (pid " + std::to_string(pid) + ") did not start within 30 s");
}

} // namespace vsk
