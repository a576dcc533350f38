// SPDX-License-Identifier: GPL-2.0
// Why a host backup failed, as the driver and the host know it, in one line:
// what failed, the cause (the session's error, the store's free space, the
// device's state) and what to do about it. A failed run prints only this.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vsk {

class control_device;
struct host_device;

// What is known at the failure.
struct failure_facts {
    std::string what;                   // the error that ended the run
    int session_id = 0;                 // 0: no session was started
    std::string session_error;          // the session's error text; empty: none
    bool session_failed = false;        // the driver counts an error on the session
    std::string store;                  // the folder the backing file was in
    std::optional<uint64_t> store_free; // bytes free there; none: unknown
    uint64_t store_need = 0;            // what the backing file may take at most
    std::string device;
    bool device_present = true; // the node still names the device that was copied
    std::string driver_log;     // the driver's first error line since the start; empty: none
};

struct failure {
    std::string error;  // what failed and why
    std::string advice; // what to do; empty: the error says it
};

// Stores with less free space than this count as full.
inline constexpr uint64_t store_full_below = 1 << 20;

failure explain_failure(const failure_facts &f);

// The facts of the host: the session's state through the query commands
// (while it is still listed), the store's free space, the device's node.
failure_facts gather_failure(const control_device *ctl, int session_id, const std::string &what,
                             const std::string &store, uint64_t store_need, const host_device &dev);

// "vsk: COMMAND of TARGET failed: ERROR: ADVICE" (": ADVICE" only where there is one)
std::string failure_line(const std::string &command, const std::string &target, const failure &f);
// Thrown by a run that explained its failure.
struct explained_failure : std::runtime_error {
    explicit explained_failure(failure f) : std::runtime_error(f.error), why(std::move(f)) {}
    failure why;
};

// The JSON of a failed run: the report's head, fields, error, advice and exit status 1.
nlohmann::json failure_json(const char *command, nlohmann::json fields, const failure &f);

} // namespace vsk
