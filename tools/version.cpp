// SPDX-License-Identifier: GPL-2.0
// vsk version: the version command of the module loaded on this host, or,
// without one, of the driver loaded on the model machine (and unloaded).
#include <nlohmann/json.hpp>

#include "machine/machine.h"
#include "machine/process.h"
#include "tools/commands.h"
#include "tools/control.h"
#include "tools/errors.h"
#include "tools/host.h"
#include "tools/report.h"
#include "tools/syscalls.h"

namespace vsk {

namespace {

std::string version_text(const version_reply &v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) +
           " build " + std::to_string(v.build);
}

} // namespace

int run_version(const version_options &opts, std::ostream &out, std::ostream &err) {
    version_reply v{};
    std::vector<printk_line> log;
    // A host with the module loaded: its version, as the version command answers.
    bool host = host_module_loaded();
    if (host) {
        prepare_host_control();
        v = control_device(host_calls()).version();
    } else {
        machine::platform_machine m;
        m.load_driver();
        machine::run_user_process("vsk", [&v] { v = control_device().version(); });
        m.unload_driver();
        log = m.log();
    }
    const char *source = host ? "loaded module" : "model";
    if (opts.json) {
        nlohmann::json j = report_head("version");
        j.update({{"version", {v.major, v.minor, v.patch, v.build}},
                  {"version_text", version_text(v)},
                  {"source", source},
                  {"exit_status", exit_ok}});
        out << j.dump(2) << "\n";
        return exit_ok;
    }
    (void)err;
    if (host) {
        out << "vskdriver module (loaded): " << version_text(v) << "\nvsk tool: " << tool_version
            << "\n";
        return exit_ok;
    }
    for (const printk_line &line : log)
        out << "[" << line.level << "] " << line.text << "\n";
    out << "version reply: " << version_text(v) << "\n";
    return exit_ok;
}

} // namespace vsk
