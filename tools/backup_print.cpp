// SPDX-License-Identifier: GPL-2.0
// vsk backup's report: a short table, or one JSON object with --json.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/errors.h"
#include "tools/progress.h"
#include "tools/report.h"

namespace vsk {

namespace {

// Runs vsk backup and prints what came of it. run_backup passes a --device run on to
// run_host_backup; for an image it has plan_backup make the plan, gives that to backup and prints
// the returned report once, through report_json or print_table. Both printers take their verdict
// from r.verified(), as the exit status does, so text, JSON and status agree.
nlohmann::json report_json(const backup_options &o, const backup_report &r) {
    nlohmann::json j = report_head("backup");
    // Partition 0 stands for the whole image and is written as null, so a reader of the JSON never
    // sees a partition numbered 0.
    j.update({
        {"image", o.image},
        {"out", o.out},
        {"partition", r.plan.partition ? nlohmann::json(r.plan.partition) : nlohmann::json()},
        {"device_offset", r.plan.device_offset},
        {"device_bytes", r.plan.device_bytes},
        {"block_size", r.plan.block_size},
        {"block_size_from", r.plan.block_size_from},
        {"file_system", text_or_null(r.plan.file_system)},
        {"writers", r.writers},
        {"seconds", r.seconds},
        {"writes", r.writes},
        {"equal", r.equal},
        {"difference", text_or_null(r.difference)},
        {"scratch_need_bytes", r.plan.scratch_need},
        {"scratch_peak_bytes", r.scratch_peak},
        {"verification", r.verification.json()},
        {"verified", r.verified()},
        {"exit_status", r.verified() ? exit_ok : exit_failed},
    });
    // update overwrites keys that already exist, so a key of the phase with the same name as one
    // above would replace it.
    j.update(r.phase.json());
    add_shutdown_json(r.machine, r.error, j);
    return j;
}

void print_table(const backup_options &o, const backup_report &r, std::ostream &out) {
    const backup_plan &p = r.plan;
    out << "vsk backup: " << o.image
        << (p.partition ? " partition " + std::to_string(p.partition)
                        : std::string(" (whole image)"))
        << ", " << human_bytes(p.device_bytes) << ", "
        << (p.file_system.empty() ? "no file system found" : p.file_system) << ", " << p.block_size
        << "-byte blocks (" << p.block_size_from << ")\n"
        << r.writers << " writers for " << fixed(r.seconds, 1) << " s: " << r.writes
        << " block writes while the snapshot was live\n\n";
    text_table t;
    t.row({"snapshot device", "vsk" + std::to_string(r.phase.session_id)});
    t.row({"freeze time", coarse_seconds(r.phase.freeze_seconds)});
    t.row({"frozen time", coarse_seconds(r.phase.frozen_seconds)});
    t.row({"blocks copied on write", std::to_string(r.phase.cow_blocks)});
    t.row({"backing file size", human_bytes(r.phase.backing_bytes)});
    t.row({"bytes copied", human_bytes(r.phase.bytes_copied)});
    t.row({"throughput", fixed(r.phase.mib_per_second(), 1) + " MiB/s"});
    t.row({"scratch space at its peak", human_bytes(r.scratch_peak)});
    // Three outcomes: equal, compared and found different, or ended by an error before a
    // comparison could count. r.difference is shown only when r.error is empty.
    t.row({"--out equals the image", r.equal           ? "yes, written to " + o.out
                                     : r.error.empty() ? "NO: " + r.difference + " (not written)"
                                                       : "not checked (not written)"});
    if (r.equal && r.error.empty())
        for (auto &row : r.verification.rows())
            t.row(row);
    t.print(out);
    out << "\n";
    print_shutdown(r.machine, r.error, out);
    out << "verified: " << (r.verified() ? "yes" : "NO") << "\n";
}

} // namespace

int run_backup(const backup_options &opts, std::ostream &out, std::ostream &err) {
    // The command line lets through exactly one of --image and --device, so a device name here
    // means there is no image to plan for.
    if (!opts.device.empty())
        return run_host_backup(opts, out, err);
    backup_plan plan = plan_backup(opts);
    // The note goes to err, which keeps out to the report alone and the --json output parseable.
    if (!plan.note.empty())
        err << "vsk: " << plan.note << "\n";
    backup_report r = backup(opts, plan, progress_wanted(opts.json, STDERR_FILENO), err);
    if (opts.json)
        out << report_json(opts, r).dump(2) << "\n";
    else
        print_table(opts, r, out);
    return r.verified() ? exit_ok : exit_failed;
}

} // namespace vsk
