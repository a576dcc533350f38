// SPDX-License-Identifier: GPL-2.0
#include "tools/cli.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "driver/common/version.h"
#include "tools/commands.h"
#include "tools/errors.h"
#include "tools/interrupt.h"

namespace vsk {

// Turns argv into a command_line and runs the subcommand it names. run_vsk calls
// parse_command_line, where build binds each CLI11 option either straight to a field of the result
// or, as text, to raw_options; once the parse is done, the convert functions check that text and
// fill in the typed fields. Options that were not given leave the defaults of the option structs
// alone. Refused input travels as a usage_error up to run_vsk, which turns exceptions into a
// message and an exit status.
const char *const tool_version = VSK_VERSION_TEXT;

namespace {

// The limits from here to max_partition are repeated as words in the messages and help texts
// below, so a changed number has to be changed there too.
constexpr uint64_t min_demo_disk = 8ULL << 20;
constexpr uint64_t max_demo_disk = 4ULL << 30;
constexpr int max_writers = 64;
constexpr double max_seconds = 3600;
constexpr int max_partition = 15;           // partitions a disk of the machine can have
constexpr uint64_t store_chunk = 128 << 10; // a slot of the backing file

// Never returns, so callers go on after it as if the value were good. The quotes make an empty
// value visible as ''.
[[noreturn]] void bad(const std::string &flag, const std::string &text, const std::string &takes) {
    throw usage_error(flag + ": '" + text + "' is not accepted; it takes " + takes);
}

// Accepts plain decimal digits only: a sign, a space or a trailing letter is refused, while
// leading zeros pass, so "007" is 7. The bounds lo and hi are both allowed values.
int parse_int(const std::string &flag, const std::string &text, int lo, int hi,
              const std::string &takes) {
    long value = 0;
    // At most nine digits means at most 999999999, which fits a 32-bit long, so strtol below
    // cannot overflow.
    bool digits = !text.empty() && text.size() <= 9;
    for (char c : text)
        digits &= isdigit((unsigned char)c) != 0;
    if (digits)
        value = strtol(text.c_str(), nullptr, 10);
    // digits has to be tested as well as the range: refused text leaves value at 0, which is in
    // range where lo is 0, as for backup's --writers.
    if (!digits || value < lo || value > hi)
        bad(flag, text, takes);
    return (int)value;
}

// Takes what strtod takes, so "1.5" and "1e2" both work; zero_ok decides whether a run of no
// length is allowed.
double parse_seconds(const std::string &flag, const std::string &text, bool zero_ok) {
    std::string takes = zero_ok ? "seconds from 0 to 3600" : "seconds above 0, at most 3600";
    char *end = nullptr;
    // Empty text becomes NAN without a call to strtod, which leaves end null. isfinite must
    // therefore stay the first test below: it ends the condition before *end is read. It also
    // refuses "inf" and "nan", which strtod accepts, and the *end test refuses "5s".
    double v = text.empty() ? NAN : strtod(text.c_str(), &end);
    if (!std::isfinite(v) || *end != '\0' || v < 0 || (v == 0 && !zero_ok) || v > max_seconds)
        bad(flag, text, takes);
    return v;
}

// Called for its throw; the callers here drop the returned copy. It catches an option given with
// an empty value, such as --out "".
std::string nonempty(const std::string &flag, const std::string &text, const char *takes) {
    if (text.empty())
        bad(flag, text, takes);
    return text;
}

// The options as they were typed; checked and converted once parsing is done.
struct raw_options {
    // Kept as text so that a refusal can quote what was typed. demo and backup share writers and
    // seconds, which works because one run has at most one subcommand, and each converts them by
    // its own limits.
    std::string disk_size, writers, seconds, partition, block_size, session_id, verify, seed,
        store_size;
};

// CLI11 keeps a reference to into and writes to it during the parse, so the string must outlive
// the app's parse. expected(1) makes the option take exactly one value.
CLI::Option *add_text(CLI::App *app, const char *flag, std::string &into, const char *help,
                      const char *type) {
    return app->add_option(flag, into, help)->type_name(type)->expected(1);
}

// Each check is guarded by count, so an option that was not typed keeps its default and is not
// checked.
void convert_demo(CLI::App *app, const raw_options &raw, demo_options &d) {
    const char *sizes = "a size from 8M to 4G (64M, 1G or a number of bytes)";
    if (app->count("--disk-size")) {
        uint64_t v = 0;
        // parse_size does not know which option it reads for. Its error is replaced by one that
        // names --disk-size and the allowed range.
        try {
            v = parse_size(raw.disk_size);
        } catch (const usage_error &) {
            bad("--disk-size", raw.disk_size, sizes);
        }
        // Both ends are allowed: "8M" is 8388608 and passes, "7M" is 7340032 and is refused.
        if (v < min_demo_disk || v > max_demo_disk)
            bad("--disk-size", raw.disk_size, sizes);
        d.disk_size = v;
    }
    if (app->count("--writers"))
        d.writers = parse_int("--writers", raw.writers, 1, max_writers, "a number from 1 to 64");
    // Zero is refused here, whereas backup --image accepts it.
    if (app->count("--seconds"))
        d.seconds = parse_seconds("--seconds", raw.seconds, false);
    if (app->count("--keep"))
        nonempty("--keep", d.keep_dir, "a folder name");
    if (app->count("--scratch"))
        nonempty("--scratch", d.scratch, "a folder name");
}

// --device takes only the options that mean something on a host.
void convert_host_backup(CLI::App *app, const raw_options &raw, backup_options &b) {
    // run_backup picks the host path by a non-empty device name, so an empty one must be stopped
    // here.
    nonempty("--device", b.device, "a block device");
    if (app->count("--store-size")) {
        if (!b.store_on_device)
            throw usage_error("--store-size is for --store-on-device: a store on another "
                              "device grows as it needs");
        // An error of parse_size is passed on as it is. A size of 0 cannot get past the minimum
        // below, so 0 in store_size keeps its meaning of "use the default".
        b.store_size = parse_size(raw.store_size);
        if (b.store_size < store_chunk)
            bad("--store-size", raw.store_size, "a size of at least 128K");
    }
    // Options of the other mode are refused rather than ignored, so nobody believes that a setting
    // took effect when it did not.
    for (const char *flag : {"--partition", "--block-size", "--writers", "--seconds", "--scratch"})
        if (app->count(flag))
            throw usage_error(std::string(flag) + " is for --image; --device backs up the device "
                                                  "as it is");
    if (app->count("--store"))
        nonempty("--store", b.store, "a folder name");
    if (app->count("--journal"))
        nonempty("--journal", b.journal, "a file name");
    // Tests the strings and not the counts, so --base "" is refused the same way as a missing
    // --base.
    if (b.incremental && (b.base.empty() || b.journal.empty()))
        throw usage_error("--incremental needs --base FILE (the image it builds on) and "
                          "--journal FILE (vsk track's)");
    // Runs before the values are looked at, so --verify without --incremental gets this message
    // even when its level is wrong too.
    for (const char *flag : {"--base", "--verify", "--verify-seed"})
        if (!b.incremental && app->count(flag))
            throw usage_error(std::string(flag) + " is for --incremental");
    if (app->count("--verify")) {
        if (raw.verify != "full" && raw.verify != "sample")
            bad("--verify", raw.verify, "full or sample");
        // Has to be set before --verify-seed is handled, which relies on it to refuse a seed
        // together with a full check.
        b.verify_full = raw.verify == "full";
    }
    if (app->count("--verify-seed")) {
        if (b.verify_full)
            throw usage_error("--verify-seed chooses the sample; --verify full checks every chunk");
        // Nineteen digits reach at most 10^19 - 1, below the 64-bit maximum of about 1.8 * 10^19,
        // so stoull cannot throw for range. Testing for digits also keeps out "-1", which stoull
        // would wrap to a huge number.
        bool digits = !raw.seed.empty() && raw.seed.size() <= 19 &&
                      raw.seed.find_first_not_of("0123456789") == std::string::npos;
        if (!digits)
            bad("--verify-seed", raw.seed, "a number from 0 to 10^19 - 1 (a report's seed)");
        b.verify_seed = std::stoull(raw.seed);
    }
}

// Checks what both modes share, then goes one of two ways: the host options are handled by
// convert_host_backup, and the rest of this function is for --image only.
void convert_backup(CLI::App *app, const raw_options &raw, backup_options &b) {
    nonempty("--out", b.out, "a file name");
    // Equal counts mean that neither or both were given; either way there is no single source to
    // back up.
    if (app->count("--image") == app->count("--device"))
        throw usage_error("backup: give one of --image FILE (on the model machine) and "
                          "--device DEV (a block device of this host)");
    if (app->count("--device"))
        return convert_host_backup(app, raw, b);
    nonempty("--image", b.image, "a file name");
    // The counterpart of the list in convert_host_backup: a new option that belongs to one mode
    // has to be added to the list of the other.
    for (const char *flag : {"--store", "--store-on-device", "--store-size", "--out-on-device",
                             "--journal", "--incremental", "--base", "--verify", "--verify-seed"})
        if (app->count(flag))
            throw usage_error(std::string(flag) + " is for --device");
    // The range starts at 1 because 0 in the options means the whole image, which is chosen by
    // leaving the option out.
    if (app->count("--partition"))
        b.partition = parse_int("--partition", raw.partition, 1, max_partition,
                                "a partition number from 1 to 15");
    if (app->count("--block-size")) {
        const char *sizes = "512, 1024, 2048 or 4096";
        int bs = parse_int("--block-size", raw.block_size, 512, 4096, sizes);
        // A power of two shares no bit with the number below it: 1024 & 1023 is 0 and passes, 1536
        // & 1535 is 1024 and is refused. Within 512 to 4096 that leaves just the four sizes named.
        if (bs & (bs - 1))
            bad("--block-size", raw.block_size, sizes);
        b.block_size = (uint32_t)bs;
    }
    // Zero writers is allowed here, for a snapshot of an image that nothing overwrites; demo needs
    // at least one.
    if (app->count("--writers"))
        b.writers = parse_int("--writers", raw.writers, 0, max_writers, "a number from 0 to 64");
    if (app->count("--seconds"))
        b.seconds = parse_seconds("--seconds", raw.seconds, true);
    if (app->count("--scratch"))
        nonempty("--scratch", b.scratch, "a folder name");
}

// The app together with the subcommands it owns. The pointers are set by build, which must run
// before they are read, and are valid as long as app lives.
struct app_parts {
    CLI::App app{"vsk: snapshots and incremental backups of block devices: on a platform "
                 "machine with the vskdriver module loaded (demo, backup --image, version), or "
                 "on this host through the loaded vskdriver kernel module, as root (backup "
                 "--device, track, status, stop, shutdown); verify checks an image against its "
                 "manifest anywhere, restore writes one back onto a device of this host"};
    CLI::App *demo, *backup, *verify, *version, *status, *stop, *track, *shutdown, *restore;
};

// Declares the whole command line but parses nothing. The app keeps references into cl, raw and
// json, so all three must stay in place until the parse is over. Rules that CLI11 is not told of
// here, such as number ranges and options that exclude each other, are checked after the parse.
void build(app_parts &a, command_line &cl, raw_options &raw, bool &json) {
    CLI::App &app = a.app;
    app.name("vsk");
    // A second --json beside those of the subcommands, so that it may stand before the
    // subcommand's name as well. parse_command_line merges the two.
    app.add_flag("--json", json, "print the report as one JSON object");
    app.set_version_flag("--version", std::string("vsk ") + tool_version);
    // Zero is allowed so that a bare vsk parses without error and can be answered with the usage;
    // two subcommands in one call are an error.
    app.require_subcommand(0, 1);
    app.footer("vsk help COMMAND: the options of one subcommand.");

    CLI::App *demo = a.demo = app.add_subcommand(
        "demo", "full and incremental backup of a RAM disk while writers keep writing (default)");
    // The defaults named in the help texts are only words. The values that count are the
    // initializers in demo_options and backup_options, so the two have to be kept in step.
    add_text(demo, "--disk-size", raw.disk_size, "size of the RAM disk, 8M to 4G (default 64M)",
             "SIZE");
    add_text(demo, "--writers", raw.writers, "writer processes, 1 to 64 (default 2)", "N");
    add_text(demo, "--seconds", raw.seconds,
             "how long the writers write at least; they write until both snapshots are copied "
             "(default 2)",
             "S");
    add_text(demo, "--keep", cl.demo.keep_dir, "keep the images and backing files in DIR", "DIR");
    add_text(demo, "--scratch", cl.demo.scratch,
             "folder for the run's temporary files (default: DIR of --keep, else $TMPDIR or /tmp)",
             "DIR");
    demo->add_flag("--json", cl.demo.json, "print the report as one JSON object");

    CLI::App *backup = a.backup = app.add_subcommand(
        "backup", "snapshot a disk image on the machine while writers overwrite it (the image is "
                  "never modified), or a block device of this host through the kernel module");
    // Neither --image nor --device is marked required, since either will do; convert_backup
    // insists on exactly one.
    add_text(backup, "--image", cl.backup.image, "disk image to back up on the machine", "FILE");
    add_text(backup, "--device", cl.backup.device,
             "block device of this host to back up: the one a file system is mounted on (a "
             "partition, not the disk that holds it; root, module loaded)",
             "DEV");
    add_text(backup, "--store", cl.backup.store,
             "with --device: folder for the snapshot's backing file, removed afterwards; not on "
             "the device itself (default $TMPDIR or /tmp)",
             "DIR");
    backup->add_flag("--store-on-device", cl.backup.store_on_device,
                     "with --device: accept a --store on the device being copied: the backing "
                     "file is then allocated in full before the snapshot (--store-size), "
                     "immutable while it lives and written on the device by its extents; "
                     "btrfs is refused");
    add_text(backup, "--store-size", raw.store_size,
             "with --store-on-device: bytes of the backing file (default half the free space "
             "of --store, at most the device's size); a snapshot that overwrites more ends "
             "with a message naming the size to give",
             "SIZE");
    backup->add_flag("--out-on-device", cl.backup.out_on_device,
                     "with --device: accept an --out on the device being copied (every block "
                     "the copy writes is then copied on write into the backing file too)");
    add_text(backup, "--journal", cl.backup.journal,
             "with --device: the change journal of vsk track; the snapshot is tracked and the "
             "image is noted in it",
             "FILE");
    backup->add_flag("--incremental", cl.backup.incremental,
                     "with --device: copy only what the journal says changed since --base was "
                     "taken onto a copy of --base (reflinked where the file system can)");
    add_text(backup, "--base", cl.backup.base,
             "with --incremental: an image made by vsk backup with the same --journal, with its "
             "manifest beside it",
             "FILE");
    add_text(backup, "--verify", raw.verify,
             "with --incremental: how the chunks taken over from --base are checked against its "
             "manifest: sample (64 random chunks, the seed printed; default) or full (every "
             "one: reads the whole image)",
             "LEVEL");
    add_text(backup, "--verify-seed", raw.seed,
             "with --incremental: the seed of the sample of --base's chunks, to check again the "
             "one a report printed",
             "N");
    // required catches a missing --out during the parse; an empty name gets past it and is caught
    // by convert_backup.
    add_text(backup, "--out", cl.backup.out,
             "file that receives the snapshot (written beside it, synced and renamed when "
             "complete)",
             "FILE")
        ->required();
    add_text(backup, "--partition", raw.partition,
             "back up partition N of the image's partition table (1 to 15)", "N");
    add_text(backup, "--block-size", raw.block_size,
             "file-system block size: 512, 1024, 2048 or 4096 (default: the file system's, "
             "else 4096)",
             "B");
    add_text(backup, "--writers", raw.writers, "writer processes, 0 to 64 (default 2)", "N");
    add_text(backup, "--seconds", raw.seconds, "how long the writers write (default 1)", "S");
    add_text(backup, "--scratch", cl.backup.scratch,
             "folder for the run's temporary files (default $TMPDIR or /tmp)", "DIR");
    backup->add_flag("--json", cl.backup.json, "print the report as one JSON object");

    a.verify = app.add_subcommand(
        "verify", "check an image made by vsk backup against the manifest beside it, reading "
                  "every chunk from the disk; exit status 0 when all match, 1 at the first chunk "
                  "that does not (its byte offset named) or a manifest missing or damaged, 2 for "
                  "bad arguments");
    // A name without dashes makes this a positional argument, typed as vsk verify FILE.
    add_text(a.verify, "IMAGE", cl.verify.image, "the image file", "IMAGE")->required();
    a.verify->add_flag("--chain", cl.verify.chain,
                       "and the images an incremental was built on, down to the full one, each "
                       "link checked by its manifest's SHA-256");
    a.verify->add_flag("--json", cl.verify.json, "print the report as one JSON object");

    a.version = app.add_subcommand(
        "version", "the version of the vskdriver module loaded on this host (root), or without "
                   "one, of the driver loaded on the model machine");
    a.version->add_flag("--json", cl.version.json, "print the reply as JSON");

    a.status = app.add_subcommand(
        "status", "the kernel module's sessions on this host (device, id, state, errors, "
                  "timings, IO thread) and the running change-tracking agents of vsk track "
                  "with their journals' state (root)");
    a.status->add_flag("--json", cl.status.json, "print the report as one JSON object");
    a.stop = app.add_subcommand(
        "stop", "stop a session of the kernel module on this host that a tool left behind, and "
                "remove its backing file (root)");
    // Read as text and converted by parse_int later, so a bad id gets the same kind of message as
    // the other numbers.
    add_text(a.stop, "ID", raw.session_id, "the session's id, as vsk status shows it", "ID")
        ->required();

    a.restore = app.add_subcommand(
        "restore", "write an image made by vsk backup back onto a block device of this host "
                   "(the one it was taken of, or a spare at least as large): refuses a target "
                   "that is mounted, has a mounted partition or is held, and an image that "
                   "differs from the manifest beside it; then syncs the target, reads it back "
                   "and compares it with the image");
    add_text(a.restore, "IMAGE", cl.restore.image, "the image file", "IMAGE")->required();
    add_text(a.restore, "--device", cl.restore.device,
             "the block device it is written onto (every byte of it up to the image's size)", "DEV")
        ->required();
    a.restore->add_flag("--json", cl.restore.json, "print the report as one JSON object");
    a.shutdown = app.add_subcommand(
        "shutdown", "end every session and the change tracking of the kernel module on this "
                    "host and remove the module, or say what stays loaded until reboot (root)");

    a.track = app.add_subcommand(
        "track", "the change-tracking agent of this host (root): one process (tkr-agent) takes "
                 "every change record of the module and appends it, synced, to the journal of "
                 "its device; start makes --journal the journal of --device and starts the agent "
                 "or joins the running one; stop ends the agent's keeping of --journal (the "
                 "module goes on recording until it is unloaded, up to its queue bound); status "
                 "shows the journal's state; agent runs the agent in the foreground (the "
                 "systemd unit vsk-track.service runs it)");
    // Checked during the parse, so code that runs later can rely on the action being one of these
    // four words.
    add_text(a.track, "ACTION", cl.track.action, "start, stop, status or agent", "ACTION")
        ->required()
        ->check(CLI::IsMember({"start", "stop", "status", "agent"}));
    // Which of --device and --journal is needed depends on the action, so neither is required
    // here; parse_command_line checks them once the action is known.
    add_text(a.track, "--device", cl.track.device,
             "the block device whose changes it keeps (start)", "DEV");
    add_text(a.track, "--journal", cl.track.journal, "the journal file (start, stop, status)",
             "FILE");
    a.track->add_flag("--json", cl.track.json, "print the status as one JSON object");
}

// "vsk help [COMMAND]": the help of the program or of one subcommand.
bool help_command(app_parts &a, int argc, const char *const *argv, std::ostream &out) {
    // help is not a registered subcommand, so it is recognised here by its word, ahead of the
    // parse that would refuse it. Only the first argument counts: in "vsk --json help" this
    // returns false.
    if (argc < 2 || std::string(argv[1]) != "help")
        return false;
    // argc includes the program's name, so "vsk help backup" has an argc of 3.
    if (argc > 3)
        throw usage_error(
            "help: takes at most one subcommand name (demo, backup, verify, restore, version, "
            "status, stop, shutdown, track)");
    if (argc == 2) {
        out << a.app.help();
        return true;
    }
    // A new subcommand has to be added to this list, and to the two messages around it, before
    // help can find it.
    for (CLI::App *sub :
         {a.demo, a.backup, a.verify, a.version, a.status, a.stop, a.shutdown, a.track, a.restore})
        if (sub->get_name() == argv[2]) {
            // The argument is put before the subcommand's name in the usage line, which then shows
            // how it is really typed.
            out << sub->help("vsk");
            return true;
        }
    throw usage_error(
        std::string("help: '") + argv[2] +
        "' is not a subcommand; they are demo, backup, verify, restore, version, status, stop, "
        "shutdown "
        "and track");
}

} // namespace

// Reads leading digits as the number and takes all that follows as the unit, so "64 M" is refused:
// its unit would be a space and an M.
uint64_t parse_size(const std::string &text) {
    size_t i = 0;
    uint64_t value = 0;
    for (; i < text.size() && isdigit((unsigned char)text[i]); i++) {
        // The bound leaves room for the next step whatever the digit: a value no larger than (max
        // - 9) / 10 can be multiplied by 10 and have 9 added without wrapping round.
        if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
            throw usage_error("size too large: " + text);
        value = value * 10 + (uint64_t)(text[i] - '0');
    }
    // No digit at the start: empty text, "M" and "-5" all end here.
    if (i == 0)
        throw usage_error("not a size: '" + text + "' (say 64M, 1G or a number of bytes)");
    std::string unit = text.substr(i);
    for (char &c : unit)
        c = (char)toupper((unsigned char)c);
    // The number beside each unit is a shift, so units are binary: "64M" is 64 << 20, or 67108864.
    // The names are in capitals to match the upper-cased text, and a unit not listed, such as
    // "KB", is refused.
    static const std::pair<const char *, int> units[] = {
        {"", 0},     {"B", 0},  {"K", 10},   {"KIB", 10}, {"M", 20},
        {"MIB", 20}, {"G", 30}, {"GIB", 30}, {"T", 40},   {"TIB", 40},
    };
    for (const auto &[name, shift] : units) {
        if (unit != name)
            continue;
        // Shifting the maximum down gives the largest number that survives the shift up. For T
        // that is 16777215; 16777216T would be 2^64 and come out as 0.
        if (shift && value > (std::numeric_limits<uint64_t>::max() >> shift))
            throw usage_error("size too large: " + text);
        return value << shift;
    }
    throw usage_error("not a size: '" + text + "' (units are K, M, G and T)");
}

// Works in a fixed order: build, the help word, the parse, the choice of the subcommand, the merge
// of --json, and last the checks for that subcommand alone. The locals bound by build live here,
// so the app never outlasts them.
command_line parse_command_line(int argc, const char *const *argv, std::ostream &out) {
    command_line cl;
    raw_options raw;
    bool json = false;
    app_parts a;
    build(a, cl, raw, json);
    if (help_command(a, argc, argv, out)) {
        cl.cmd = command::help;
        return cl;
    }
    // CLI11 reports help and version by exceptions derived from ParseError. Their handlers must
    // come first, or a request for help would end as a usage error.
    try {
        a.app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << a.app.help();
        cl.cmd = command::help;
        return cl;
    } catch (const CLI::CallForVersion &e) {
        out << e.what() << "\n";
        cl.cmd = command::help;
        return cl;
    } catch (const CLI::ParseError &e) {
        throw usage_error(e.what());
    }

    // An App is true when it was parsed. At most one subcommand can be, so the order of the tests
    // does not matter, and none at all falls through to help.
    cl.cmd = *a.demo       ? command::demo
             : *a.backup   ? command::backup
             : *a.verify   ? command::verify
             : *a.version  ? command::version
             : *a.status   ? command::status
             : *a.stop     ? command::stop
             : *a.track    ? command::track
             : *a.shutdown ? command::shutdown
             : *a.restore  ? command::restore
                           : command::help;
    if (cl.cmd == command::help) {
        out << a.app.help(); // a bare vsk: its usage
        return cl;
    }
    // Or-ing keeps a --json given after the subcommand and adds one given before it. Setting it
    // for subcommands that were not chosen does no harm, as run_vsk reads only the options of the
    // chosen one.
    cl.demo.json |= json;
    cl.backup.json |= json;
    cl.verify.json |= json;
    cl.version.json |= json;
    cl.status.json |= json;
    cl.track.json |= json;
    cl.restore.json |= json;
    // Without a count guard, nonempty also catches an option that was left out, since its string
    // is still empty. start passes through both checks and so needs a device and a journal; stop
    // and status need only the journal, and agent neither.
    if (cl.cmd == command::track && cl.track.action == "start")
        nonempty("--device", cl.track.device, "a block device");
    if (cl.cmd == command::track && cl.track.action != "agent")
        nonempty("--journal", cl.track.journal, "a file name");
    // Only the chosen subcommand is converted: demo and backup read the same raw strings under
    // different limits.
    if (cl.cmd == command::demo)
        convert_demo(a.demo, raw, cl.demo);
    if (cl.cmd == command::backup)
        convert_backup(a.backup, raw, cl.backup);
    if (cl.cmd == command::verify)
        nonempty("IMAGE", cl.verify.image, "an image file");
    // Session ids start at 1 here; 0 is the value that stop_options holds before an id is set.
    if (cl.cmd == command::stop)
        cl.stop.session_id =
            parse_int("ID", raw.session_id, 1, 1 << 30, "a session id (vsk status shows them)");
    return cl;
}

// The one place where exceptions become exit statuses. Parsing is inside the try too, so a refused
// option and a failed run are both reported on err as one message starting with "vsk: ".
int run_vsk(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
    try {
        command_line cl = parse_command_line(argc, argv, out);
        switch (cl.cmd) {
        case command::help:
            // Parsing has already written the help or version text to out, so only the status is
            // left to give.
            return exit_ok;
        case command::demo:
            return run_demo(cl.demo, out, err);
        case command::backup:
            return run_backup(cl.backup, out, err);
        case command::verify:
            return run_verify(cl.verify, out, err);
        case command::version:
            return run_version(cl.version, out, err);
        case command::status:
            return run_status(cl.status, out, err);
        case command::stop:
            return run_stop(cl.stop, out, err);
        case command::track:
            return run_track(cl.track, out, err);
        case command::restore:
            // required in build makes sure that --device was typed, but not that it has a value.
            // The check throws inside the try, so an empty name ends with the usage status before
            // run_restore is called.
            nonempty("--device", cl.restore.device, "a block device");
            return run_restore(cl.restore, out, err);
        case command::shutdown:
            return run_shutdown(cl.shutdown, out, err);
        }
    } catch (const usage_error &e) {
        err << "vsk: " << e.what() << " (vsk --help)\n";
        return exit_usage;
    } catch (const interrupted &e) {
        err << "vsk: " << e.what() << ": session stopped, scratch and partial output removed\n";
        return e.exit_status();
    } catch (const std::exception &e) {
        // Must stay behind the two handlers above, since it would take any exception derived from
        // std::exception and lose their own messages and statuses.
        err << "vsk: " << e.what() << "\n";
        return exit_failed;
    }
    // Each case above returns, so this is reached only if cmd holds a value without a case; a
    // command added to the enum but not to the switch fails instead of seeming to succeed.
    return exit_failed;
}

} // namespace vsk
