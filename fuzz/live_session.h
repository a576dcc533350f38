// SPDX-License-Identifier: GPL-2.0
// The fuzzer's live snapshot session: a disk with a mounted file system, a
// session of its partition served by an IO thread of a tool process, and the
// check that it still snapshots correctly.
#pragma once

#include <string>

#include "driver/common/abi.h"

namespace fuzz {

void live_machine_setup(); // disks and the file system, once
void live_machine_teardown();
// Loads the module and hands it the kernel function addresses: 0 on success.
int live_module_load();
// Closes the harness's control handle and unloads: unload_module's result.
int live_module_unload();

// Starts the live session when there is none (first call, or after an input
// stopped it). False, with the reason, when it cannot be started.
bool live_session_ensure(std::string *why);
// Ends the live session before the module is unloaded: stops it if it still
// runs and joins the tool's IO thread, whose control handle pins the module.
void live_session_forget();
// True when a listed session is the live one (not one an input started).
bool live_session_is(const session_info &info);
// Writes the live disk and compares the snapshot with the frozen state.
bool live_session_verify(std::string *why);
void live_session_stop();

} // namespace fuzz
