// vsk version: loads the driver, asks it for its version and unloads it.
#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/machine/process.h"
#include "tools/commands.h"
#include "tools/control.h"
#include "tools/errors.h"
#include "tools/report.h"

namespace vsk {

int run_version(const version_options &opts, std::ostream &out, std::ostream &err) {
    (void)err;
    machine::platform_machine m;
    m.load_driver();
    version_reply v{};
    // The lambda fills v by reference, so the process must have ended before v is read below.
    machine::run_user_process("vsk", [&v] { v = control_device().version(); });
    // Unloading comes before the log is printed, so lines logged during the unload can show up in
    // the text output.
    m.unload_driver();

    if (opts.json) {
        nlohmann::json j = report_head("version");
        // The version goes in twice, as numbers and as text: 1, 2, 3, 4 gives [1, 2, 3, 4] and
        // "1.2.3 build 4".
        j.update(
            {{"version", {v.major, v.minor, v.patch, v.build}},
             {"version_text", std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                  std::to_string(v.patch) + " build " + std::to_string(v.build)},
             {"exit_status", exit_ok}});
        out << j.dump(2) << "\n";
        return exit_ok;
    }
    for (const printk_line &line : m.log())
        out << "[" << line.level << "] " << line.text << "\n";
    out << "version reply: " << v.major << "." << v.minor << "." << v.patch << " build " << v.build
        << "\n";
    return exit_ok;
}

} // namespace vsk
