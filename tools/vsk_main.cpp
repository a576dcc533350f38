// vsk: starts a platform machine with the driver loaded and drives it the way
// the backup tool does.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/model/devnodes.h"
#include "platform/model/modules.h"
#include "platform/model/printk.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

#include "driver/control/commands.h"
#include "driver/control/globals.h"

extern struct module __this_module;

namespace {

struct version_result {
    long status = -1;
    version_reply reply{};
};

// The backup tool's side: open the control device and ask for the version.
version_result query_version() {
    version_result result;
    platform_run_process("vsk", nullptr, [&result] {
        int fd = sys_open("/dev/vskctl", O_RDWR);
        if (fd < 0) {
            result.status = fd;
            return;
        }
        result.status = sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)&result.reply);
        sys_close(fd);
    });
    return result;
}

void print_log(uint64_t since) {
    for (const printk_line &line : printk_lines_since(since))
        std::cout << "[" << line.level << "] " << line.text << "\n";
}

int run_version(bool json) {
    uint64_t start = printk_seq();
    mknod_chr("/dev/vskctl", MKDEV(COW_MAJOR, 0));
    if (load_module(&__this_module) != 0) {
        print_log(start);
        std::cerr << "vsk: the driver did not load\n";
        return 1;
    }
    version_result version = query_version();
    unload_module(&__this_module);

    if (json) {
        nlohmann::json out = {
            {"status", version.status},
            {"version",
             {version.reply.major, version.reply.minor, version.reply.patch, version.reply.build}},
        };
        std::cout << out.dump(2) << "\n";
    } else {
        print_log(start);
        std::cout << "version reply: " << version.reply.major << "." << version.reply.minor << "."
                  << version.reply.patch << " build " << version.reply.build << "\n";
    }
    return version.status == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"vsk: snapshot driver on the platform model"};
    bool json = false;
    app.add_flag("--json", json, "print results as JSON");
    app.require_subcommand(0, 1);
    app.add_subcommand("version", "load the driver and ask for its version");
    CLI11_PARSE(app, argc, argv);
    return run_version(json);
}
