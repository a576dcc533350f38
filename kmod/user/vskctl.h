// Shared helpers of vskctl's commands.
#pragma once

// The control device (VSK_DEVICE, default /dev/vskdriver), or -1 after a message.
int open_device();
// The address of a text symbol in /proc/kallsyms, 0 when absent or hidden.
unsigned long long kallsyms_address(const char *name);

struct snapshot_request;
// Starts a session of DEV with backing files named from base (command 38,
// untracked unless tracked): 0, or 1 after a message (snapshot.cpp).
int start_session(int ctl, const char *dev, const char *base, bool tracked, snapshot_request *req);

// One untracked session of DEV with its IO thread, live for hold_ms, then
// stopped: 0, or 1 after a message (snapshot.cpp).
int cycle_session(int ctl, const char *dev, const char *base, int hold_ms);

// Guest commands with arguments (snapshot.cpp, records.cpp, safety.cpp).
int cmd_unprivileged(int argc, char **argv);
int cmd_nothread(int argc, char **argv);
int cmd_cycles(int argc, char **argv);
int cmd_setfns(int fd);
int cmd_snapshot(int argc, char **argv);
int cmd_agent(int argc, char **argv);
int cmd_fuzz(int argc, char **argv); // fuzz_replay.cpp
// Host check (records.cpp).
int cmd_cover(int argc, char **argv);
