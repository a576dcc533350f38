/* SPDX-License-Identifier: GPL-2.0 */
// Shared helpers of vskctl's commands. The control device, the snapshot
// session with its IO thread and the copy are the vsk tool's own client code
// (tools/), over vskctl's backend of its system-call seam (calls.cpp).
#pragma once

#include "tools/control.h"
#include "tools/session.h"

// The host's system calls, with the failure marks of VSK_FAIL_PHASE and
// backing files that replace an earlier session's (calls.cpp).
const vsk::system_calls &calls();

// While it lives, the calling thread is marked for the debug kernel's
// injected failures, when phase is the one VSK_FAIL_PHASE names.
class failure_mark {
  public:
    explicit failure_mark(const char *phase);
    ~failure_mark();
    failure_mark(const failure_mark &) = delete;
    failure_mark &operator=(const failure_mark &) = delete;

  private:
    bool on_;
};
bool failure_phase(const char *phase);

// A session of the block device dev with backing files named from base;
// throws usage_error when dev is not a block device (snapshot.cpp).
vsk::session_params session_params_of(const char *dev, const char *base, bool tracked,
                                      uint64_t store_bytes = 0);
// Bytes of the block device at path; 0 when it cannot be read.
uint64_t device_bytes_of(const std::string &path);
// Prints the start command's reply; 0, or 1 when it does not say started.
int check_started(const snapshot_request &reply);

// Commands with arguments (snapshot.cpp, records.cpp, safety.cpp).
int cmd_unprivileged(int argc, char **argv);
int cmd_nothread(int argc, char **argv);
int cmd_nothread_held(int argc, char **argv);
int cmd_badstore(int argc, char **argv);
int cmd_cycles(int argc, char **argv);
int cmd_snapshot(int argc, char **argv);
int cmd_agent(int argc, char **argv);
int cmd_fuzz(int argc, char **argv); // fuzz_replay.cpp
// The benchmark's load generator and clock (load.cpp).
int cmd_load(int argc, char **argv);
int cmd_now();
// Host check (records.cpp).
int cmd_cover(int argc, char **argv);
