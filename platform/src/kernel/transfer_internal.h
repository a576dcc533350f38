// SPDX-License-Identifier: GPL-2.0
// The kernel's buffered read and write look for a kill before each page they
// move: a pending SIGKILL ends the transfer, short, or -EINTR when nothing
// moved yet. The model's file methods ask the same.
#pragma once

#include <cerrno>

#include "platform/sched.h"

// -EINTR when the calling task has a kill pending, else 0. Does not sleep.
static inline int transfer_killed(void) {
    return fatal_signal_pending(current) ? -EINTR : 0;
}
