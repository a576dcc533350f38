// SPDX-License-Identifier: GPL-2.0
// vsk shutdown on a host: the driver's unload command, which ends every
// session and the change tracking, then the module's removal where nothing
// holds it, and otherwise what stays until the host reboots.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "tools/commands.h"
#include "tools/control.h"
#include "tools/errors.h"
#include "tools/host.h"
#include "tools/journal.h"

namespace vsk {

namespace {

constexpr const char *module_name = "vskdriver";

// Ends every session and the change tracking; the control device is closed
// again on return, so that it holds the module no more. The number of
// sessions ended.
size_t unload_command() {
    control_device ctl(host_calls());
    size_t sessions = ctl.sessions().size();
    if (ctl.unload() != 0)
        throw run_error("the driver could not end every session: a snapshot device is still open "
                        "(the kernel log names who holds it); close it and run vsk shutdown again");
    return sessions;
}

// The module's reference count as the kernel shows it; -1 when unreadable.
long module_references() {
    std::ifstream in(std::string("/sys/module/") + module_name + "/refcnt");
    long n = -1;
    in >> n;
    return in ? n : -1;
}

} // namespace

int run_shutdown(const shutdown_options &, std::ostream &out, std::ostream &) {
    prepare_host_control();
    std::vector<running_agent> agents = running_agents();
    if (!agents.empty())
        throw run_error("a change-tracking agent is running (pid " + std::to_string(agents[0].pid) +
                        ", journal " + agents[0].journal +
                        "): the shutdown would end its "
                        "tracking; vsk track stop --journal " +
                        agents[0].journal + " first");
    size_t sessions = unload_command();
    out << "every session (" << sessions << ") and the change tracking ended\n";
    if (syscall(SYS_delete_module, module_name, O_NONBLOCK) == 0) {
        out << "module " << module_name << " removed\n";
        return exit_ok;
    }
    if (errno != EWOULDBLOCK && errno != EBUSY)
        throw run_error(std::string("cannot remove module ") + module_name + ": " +
                        strerror(errno));
    long refs = module_references();
    out << "module " << module_name << " stays loaded until reboot: a disk once snapshotted "
        << "keeps the driver's resting table"
        << (refs > 0 ? " (module references: " + std::to_string(refs) + ")" : std::string())
        << "; new sessions are accepted (a process that still has " << host_calls().control_node()
        << " open holds it too: run vsk shutdown again once it has ended)\n"
        << "until reboot: the module's code and one small table per such disk stay in memory, "
           "and those disks' requests pass through the module to the block layer; never force "
           "the removal (rmmod -f): the disk's next write would crash the kernel\n";
    return exit_ok;
}

} // namespace vsk
