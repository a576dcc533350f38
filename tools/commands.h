// SPDX-License-Identifier: GPL-2.0
// The subcommands. Each prints its report to out (a table, or one JSON
// object with --json) and its errors to err, and returns the exit status.
#pragma once

#include <ostream>

#include "tools/cli.h"

namespace vsk {

int run_demo(const demo_options &opts, std::ostream &out, std::ostream &err);
int run_backup(const backup_options &opts, std::ostream &out, std::ostream &err);
// The host's commands, through the loaded module (host_backup.cpp, host_status.cpp).
int run_host_backup(const backup_options &opts, std::ostream &out, std::ostream &err);
int run_status(const status_options &opts, std::ostream &out, std::ostream &err);
int run_stop(const stop_options &opts, std::ostream &out, std::ostream &err);
// Ends every session and the change tracking and removes the module where
// nothing holds it (host_shutdown.cpp).
int run_shutdown(const shutdown_options &opts, std::ostream &out, std::ostream &err);
int run_track(const track_options &opts, std::ostream &out, std::ostream &err); // host_track.cpp
int run_restore(const restore_options &opts, std::ostream &out, std::ostream &err); // restore.cpp
// An image and its chain against their manifests, offline (verify_command.cpp).
int run_verify(const verify_options &opts, std::ostream &out, std::ostream &err);
int run_version(const version_options &opts, std::ostream &out, std::ostream &err);

} // namespace vsk
