// SPDX-License-Identifier: GPL-2.0
// The command line of vsk: subcommands, their options and the checks that
// need no machine. Anything vsk cannot run with is a usage_error (status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace vsk {

struct demo_options {
    uint64_t disk_size = 64ULL << 20; // bytes of the RAM disk
    int writers = 2;
    double seconds = 2.0; // how long the writers write at least
    std::string keep_dir; // where the images and backing files stay; empty: removed
    std::string scratch;  // parent of the scratch folder; empty: --keep, else $TMPDIR or /tmp
    bool json = false;
};

struct backup_options {
    std::string image;  // a disk image, backed up on the model machine
    std::string device; // or a block device of this host, through the loaded module
    std::string store;  // --device: parent of the backing file's folder; empty: $TMPDIR or /tmp
    bool store_on_device = false; // --device: a --store on the device itself is accepted
    uint64_t store_size = 0;      // --store-on-device: bytes of the store; 0: the default
    bool out_on_device = false;   // --device: an --out on the device itself is accepted
    std::string journal;          // --device: the change journal of vsk track
    bool incremental = false;     // --device: the journal's changes onto a copy of --base
    std::string base;
    bool verify_full = false;            // --verify full: every chunk --base passes on
    std::optional<uint64_t> verify_seed; // the sample of --base's chunks; none: a random one
    std::string out;
    int partition = 0;       // 0: the whole image is one device
    uint32_t block_size = 0; // 0: from the file system, else 4096
    int writers = 2;
    double seconds = 1.0;
    std::string scratch; // parent of the scratch folder; empty: $TMPDIR or /tmp
    bool json = false;
};

struct verify_options {
    std::string image;
    bool chain = false; // and every base down to the full image
    bool json = false;
};

struct version_options {
    bool json = false;
};

struct status_options {
    bool json = false;
};

struct stop_options {
    int session_id = 0;
};

struct restore_options {
    std::string image;  // made by vsk backup
    std::string device; // the block device it is written onto
    bool json = false;
};
struct shutdown_options {};

struct track_options {
    std::string action; // start, stop or status
    std::string device; // start
    std::string journal;
    bool json = false;
};

enum class command { demo, backup, verify, restore, version, status, stop, track, shutdown, help };

struct command_line {
    command cmd = command::demo;
    demo_options demo;
    backup_options backup;
    verify_options verify;
    version_options version;
    status_options status;
    stop_options stop;
    track_options track;
    restore_options restore;
    shutdown_options shutdown;
};

// The tool's version (that of the driver it is built with).
extern const char *const tool_version;

// "64M", "1GiB", "4096": bytes, with binary K/M/G/T suffixes.
uint64_t parse_size(const std::string &text);

// Parses argv. Help (--help, help [COMMAND], no subcommand at all) and --version go to out (cmd is
// then command::help); throws usage_error, one line naming the option and
// what it takes, for anything else it cannot run with.
command_line parse_command_line(int argc, const char *const *argv, std::ostream &out);

// The whole program: parses, runs the subcommand, prints its report to out
// and errors to err; returns the exit status (128 + the signal when a
// signal ended it).
int run_vsk(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

} // namespace vsk
