// SPDX-License-Identifier: GPL-2.0
// The frame every run on a model machine shares (the demo, the backup of an
// image): the work's failure kept for the report, an interrupt held until the
// machine is shut down, and the machine's and scratch folder's figures.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "machine/machine.h"
#include "tools/files.h"
#include "tools/progress.h"

namespace vsk {

// Runs work: a failure's message goes to error; an interrupt is returned, to
// be rethrown once the machine is down (nullptr when none came).
std::exception_ptr run_keeping_interrupt(std::string &error, const std::function<void()> &work);

// Shuts m down, notes its report and the scratch folder's peak, then rethrows
// interrupt if the run was interrupted.
void shut_machine_down(machine::platform_machine &m, const scratch_dir &scratch, progress &prog,
                       std::exception_ptr interrupt, machine::shutdown_report &report,
                       uint64_t &scratch_peak);

} // namespace vsk
