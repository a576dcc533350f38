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

double mib_per_second(const backup_report &r) {
    return r.copy_seconds > 0 ? (double)r.bytes_copied / (1 << 20) / r.copy_seconds : 0;
}

nlohmann::json report_json(const backup_options &o, const backup_report &r) {
    nlohmann::json j = {
        {"image", o.image},
        {"out", o.out},
        {"partition", r.plan.partition},
        {"device_offset", r.plan.device_offset},
        {"device_bytes", r.plan.device_bytes},
        {"block_size", r.plan.block_size},
        {"block_size_from", r.plan.block_size_from},
        {"writers", r.writers},
        {"seconds", r.seconds},
        {"writes", r.writes},
        {"session_id", r.session_id},
        {"freeze_seconds", r.freeze_seconds},
        {"frozen_seconds", r.frozen_seconds},
        {"backing_file_bytes", r.backing_bytes},
        {"bytes_copied", r.bytes_copied},
        {"copy_seconds", r.copy_seconds},
        {"mib_per_second", mib_per_second(r)},
        {"equal", r.equal},
        {"unloaded", r.unloaded},
        {"leaks", r.leaks},
        {"model_bug_reports", r.bug_reports},
        {"verified", r.verified()},
    };
    if (!r.difference.empty())
        j["difference"] = r.difference;
    if (!r.error.empty())
        j["error"] = r.error;
    return j;
}

void print_table(const backup_options &o, const backup_report &r, std::ostream &out) {
    const backup_plan &p = r.plan;
    out << "vsk backup: " << o.image
        << (p.partition ? " partition " + std::to_string(p.partition)
                        : std::string(" (whole image)"))
        << ", " << human_bytes(p.device_bytes) << ", " << p.block_size << "-byte blocks ("
        << p.block_size_from << ")\n"
        << r.writers << " writers for " << fixed(r.seconds, 1) << " s: " << r.writes
        << " block writes while the snapshot was copied\n\n";
    text_table t;
    t.row({"snapshot device", "vsk" + std::to_string(r.session_id)});
    t.row({"freeze time", human_seconds(r.freeze_seconds)});
    t.row({"frozen time", human_seconds(r.frozen_seconds)});
    t.row({"backing file size", human_bytes(r.backing_bytes)});
    t.row({"bytes copied", human_bytes(r.bytes_copied)});
    t.row({"throughput", fixed(mib_per_second(r), 1) + " MiB/s"});
    t.row({"--out equals the image", r.equal ? "yes" : "NO: " + r.difference});
    t.print(out);
    out << "\nunload and leak check: "
        << (!r.unloaded       ? "NOT UNLOADED"
            : r.leaks.empty() ? "no leaks"
                              : "LEAKS:\n" + r.leaks)
        << "\nmodel bug reports: " << r.bug_reports << "\n";
    if (!r.error.empty())
        out << "error: " << r.error << "\n";
    out << "verified: " << (r.verified() ? "yes" : "NO") << "\n";
}

} // namespace

int run_backup(const backup_options &opts, std::ostream &out, std::ostream &err) {
    backup_plan plan = plan_backup(opts);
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
