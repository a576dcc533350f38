#include "tools/cli.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <limits>

#include "tools/commands.h"
#include "tools/errors.h"

namespace vsk {

const command default_command = command::demo;

namespace {

constexpr uint64_t min_demo_disk = 8ULL << 20;
constexpr uint64_t max_demo_disk = 4ULL << 30;
constexpr int max_writers = 64;
constexpr double max_seconds = 3600;
constexpr int max_partition = 15; // partitions a disk of the machine can have

void check_range(const char *name, double value, double lo, double hi) {
    if (value < lo || value > hi)
        throw usage_error(std::string(name) + ": " + CLI::detail::to_string(value) +
                          " is outside " + CLI::detail::to_string(lo) + " .. " +
                          CLI::detail::to_string(hi));
}

void check_demo(demo_options &d, const std::string &disk_size) {
    if (!disk_size.empty())
        d.disk_size = parse_size(disk_size);
    if (d.disk_size < min_demo_disk || d.disk_size > max_demo_disk)
        throw usage_error("--disk-size: " + disk_size + " is outside 8M .. 4G");
    check_range("--writers", d.writers, 1, max_writers);
    if (!(d.seconds > 0) || d.seconds > max_seconds)
        throw usage_error("--seconds: must be above 0 and at most 3600");
}

void check_backup(const backup_options &b) {
    check_range("--writers", b.writers, 0, max_writers);
    check_range("--seconds", b.seconds, 0, max_seconds);
    check_range("--partition", b.partition, 0, max_partition);
    uint32_t bs = b.block_size;
    if (bs && (bs < 512 || bs > 4096 || (bs & (bs - 1))))
        throw usage_error("--block-size: " + std::to_string(bs) +
                          " is not one of 512, 1024, 2048, 4096");
}

} // namespace

uint64_t parse_size(const std::string &text) {
    size_t i = 0;
    uint64_t value = 0;
    for (; i < text.size() && isdigit((unsigned char)text[i]); i++) {
        if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
            throw usage_error("size too large: " + text);
        value = value * 10 + (uint64_t)(text[i] - '0');
    }
    if (i == 0)
        throw usage_error("not a size: '" + text + "' (say 64M, 1G or a number of bytes)");
    std::string unit = text.substr(i);
    for (char &c : unit)
        c = (char)toupper((unsigned char)c);
    static const std::pair<const char *, int> units[] = {
        {"", 0},     {"B", 0},  {"K", 10},   {"KIB", 10}, {"M", 20},
        {"MIB", 20}, {"G", 30}, {"GIB", 30}, {"T", 40},   {"TIB", 40},
    };
    for (const auto &[name, shift] : units) {
        if (unit != name)
            continue;
        if (shift && value > (std::numeric_limits<uint64_t>::max() >> shift))
            throw usage_error("size too large: " + text);
        return value << shift;
    }
    throw usage_error("not a size: '" + text + "' (units are K, M, G and T)");
}

command_line parse_command_line(int argc, const char *const *argv, std::ostream &out) {
    command_line cl;
    std::string disk_size;
    bool json = false;

    CLI::App app{"vsk: snapshots and incremental backups of block devices, on a platform machine "
                 "with the vskdriver module loaded"};
    app.name("vsk");
    app.add_flag("--json", json, "print the report as one JSON object");
    app.require_subcommand(0, 1);

    CLI::App *demo = app.add_subcommand(
        "demo", "full and incremental backup of a RAM disk while writers keep writing (default)");
    demo->add_option("--disk-size", disk_size, "size of the RAM disk (default 64M)")
        ->type_name("SIZE");
    demo->add_option("--writers", cl.demo.writers, "writer processes (default 2)")->type_name("N");
    demo->add_option("--seconds", cl.demo.seconds, "how long the writers write (default 2)")
        ->type_name("S");
    demo->add_option("--keep", cl.demo.keep_dir, "keep the images and backing files in DIR")
        ->type_name("DIR");
    demo->add_flag("--json", cl.demo.json, "print the report as one JSON object");

    CLI::App *backup = app.add_subcommand(
        "backup", "snapshot a disk image while writers overwrite it; the image is never modified");
    backup->add_option("--image", cl.backup.image, "disk image to back up")
        ->required()
        ->type_name("FILE");
    backup->add_option("--out", cl.backup.out, "file that receives the snapshot")
        ->required()
        ->type_name("FILE");
    backup
        ->add_option("--partition", cl.backup.partition,
                     "back up partition N of the image's partition table")
        ->type_name("N");
    backup
        ->add_option("--block-size", cl.backup.block_size,
                     "file-system block size when the image has no ext superblock (default 4096)")
        ->type_name("B");
    backup->add_option("--writers", cl.backup.writers, "writer processes (default 2)")
        ->type_name("N");
    backup->add_option("--seconds", cl.backup.seconds, "how long the writers write (default 1)")
        ->type_name("S");
    backup->add_flag("--json", cl.backup.json, "print the report as one JSON object");

    CLI::App *version = app.add_subcommand("version", "load the driver and print its version");
    version->add_flag("--json", cl.version.json, "print the reply as JSON");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        cl.cmd = command::help;
        return cl;
    } catch (const CLI::ParseError &e) {
        throw usage_error(e.what());
    }

    cl.cmd = *demo      ? command::demo
             : *backup  ? command::backup
             : *version ? command::version
                        : default_command;
    cl.demo.json |= json;
    cl.backup.json |= json;
    cl.version.json |= json;
    if (cl.cmd == command::demo)
        check_demo(cl.demo, disk_size);
    if (cl.cmd == command::backup)
        check_backup(cl.backup);
    return cl;
}

int run_vsk(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
    try {
        command_line cl = parse_command_line(argc, argv, out);
        switch (cl.cmd) {
        case command::help:
            return exit_ok;
        case command::demo:
            return run_demo(cl.demo, out, err);
        case command::backup:
            return run_backup(cl.backup, out, err);
        case command::version:
            return run_version(cl.version, out, err);
        }
    } catch (const usage_error &e) {
        err << "vsk: " << e.what() << "\n(vsk --help lists the subcommands and options)\n";
        return exit_usage;
    } catch (const std::exception &e) {
        err << "vsk: " << e.what() << "\n";
        return exit_failed;
    }
    return exit_failed;
}

} // namespace vsk
