// SPDX-License-Identifier: GPL-2.0
#include "tools/machine_run.h"

#include "tools/interrupt.h"

namespace vsk {

// Holds an interrupt as an exception_ptr across the machine's shutdown, while any other
// std::exception is reduced to its text in error and the run goes on to its report.
std::exception_ptr run_keeping_interrupt(std::string &error, const std::function<void()> &work) {
    try {
        work();
    } catch (const interrupted &) {
        return std::current_exception();
    } catch (const std::exception &e) {
        error = e.what();
    }
    return nullptr;
}

void shut_machine_down(machine::platform_machine &m, const scratch_dir &scratch, progress &prog,
                       std::exception_ptr interrupt, machine::shutdown_report &report,
                       uint64_t &scratch_peak) {
    prog.start("shutting the machine down", 0, progress_unit::none);
    report = m.shut_down();
    scratch_peak = scratch.allocated_bytes(); // nothing in it ever shrinks
    prog.finish();
    // Comes last, so report and scratch_peak are filled in even when this throws.
    if (interrupt)
        std::rethrow_exception(interrupt);
}

} // namespace vsk
