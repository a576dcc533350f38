// SPDX-License-Identifier: GPL-2.0
// vsk demo's report: a short table, or one JSON object with --json.
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/demo.h"
#include "tools/errors.h"
#include "tools/progress.h"
#include "tools/report.h"

#include <unistd.h>

namespace vsk {

namespace {

// Builds one backup's JSON object by adding the demo's own figures to what the phase's json()
// gives. The flag says which backup it is, since a demo_phase does not carry that itself.
nlohmann::json phase_json(const demo_phase &p, bool incremental) {
    nlohmann::json j = p.json();
    j["blocks_written_live"] = p.blocks_written_live;
    // The full backup writes null here and in ranges, because those counts apply only to an
    // incremental one. A 0 in the incremental object therefore means that none were fetched. Both
    // objects keep the same keys.
    j["records"] = incremental ? nlohmann::json(p.records) : nlohmann::json();
    j["ranges"] = incremental ? nlohmann::json(p.ranges) : nlohmann::json();
    j["verified"] = p.verified;
    j["problem"] = text_or_null(p.problem);
    return j;
}

// A phase with no copy time, such as one the demo never reached, shows "-" instead of a rate.
std::string throughput(const backup_phase &p) {
    return p.copy_seconds > 0 ? fixed(p.mib_per_second(), 1) + " MiB/s" : "-";
}

// A verified phase wins over any problem text. An unverified phase without a problem reads "not
// done", and one with a problem points at the lines print_table writes under the table.
std::string verdict(const demo_phase &p) {
    if (p.verified)
        return "equal to the frozen state";
    return p.problem.empty() ? "not done" : "NO (below)";
}

void print_table(const demo_report &r, std::ostream &out) {
    const demo_layout &l = r.layout;
    // Layout sizes are in 512-byte sectors, so 2048 sectors are handed on as 1048576 bytes.
    out << "vsk demo: RAM disk sda of " << human_bytes(l.disk_sectors * 512) << ", simfs on sda1 ("
        << human_bytes(l.p1_sectors * 512) << ", " << r.block_size << "-byte blocks), sda2 ("
        << human_bytes(l.p2_sectors * 512) << ") beside it\n"
        << r.writers << " writers for " << fixed(r.writers_seconds, 1) << " s (--seconds "
        << fixed(r.seconds, 2) << ", and until both copies were done): " << r.writes
        << " block writes\n\n";
    const demo_phase &f = r.full, &i = r.incremental;
    text_table t;
    t.row({"", "full backup", "incremental backup"});
    t.row({"snapshot device", "vsk" + std::to_string(f.session_id),
           "vsk" + std::to_string(i.session_id)});
    t.row({"freeze time", coarse_seconds(f.freeze_seconds), coarse_seconds(i.freeze_seconds)});
    t.row({"frozen time", coarse_seconds(f.frozen_seconds), coarse_seconds(i.frozen_seconds)});
    t.row({"blocks written while live", std::to_string(f.blocks_written_live),
           std::to_string(i.blocks_written_live)});
    t.row({"blocks copied on write", std::to_string(f.cow_blocks), std::to_string(i.cow_blocks)});
    t.row({"backing file size", human_bytes(f.backing_bytes), human_bytes(i.backing_bytes)});
    t.row({"bytes copied", human_bytes(f.bytes_copied), human_bytes(i.bytes_copied)});
    t.row({"throughput", throughput(f), throughput(i)});
    // The full backup has no change records, so its cells hold "-" where the JSON has null.
    t.row({"change records fetched", "-", std::to_string(i.records)});
    t.row({"changed ranges", "-", std::to_string(i.ranges)});
    t.row({"verification", verdict(f), verdict(i)});
    t.print(out);
    // Prints the text that "NO (below)" refers to, so this condition must match the last case of
    // verdict(). std::pair turns both names into const char *, which gives the two list elements
    // one type.
    for (const auto &[name, p] :
         {std::pair{"full backup", &f}, std::pair{"incremental backup", &i}})
        if (!p->verified && !p->problem.empty())
            out << name << ": " << p->problem << "\n";
    out << "\nscratch space at its peak: " << human_bytes(r.scratch_peak) << "\n";
    out << "change tracking: " << (r.tracking_ok ? "complete" : "INCOMPLETE") << "\n";
    print_shutdown(r.machine, r.error, out);
    if (!r.kept_dir.empty())
        out << "images and backing files kept in " << r.kept_dir << "\n";
    out << "verified: " << (r.verified() ? "yes" : "NO") << "\n";
}

nlohmann::json report_json(const demo_report &r) {
    const demo_layout &l = r.layout;
    nlohmann::json j = report_head("demo");
    // The library makes an object of a braced list whose elements are all pairs starting with a
    // string, and an array of any other list. That is why the two partitions come out as an array
    // of objects.
    j.update({
        {"disk",
         {{"bytes", l.disk_sectors * 512},
          {"partitions",
           {{{"number", 1}, {"start_sector", l.p1_start}, {"sectors", l.p1_sectors}},
            {{"number", 2}, {"start_sector", l.p2_start}, {"sectors", l.p2_sectors}}}}}},
        {"block_size", r.block_size},
        {"writers", r.writers},
        {"seconds", r.seconds},
        {"writers_seconds", r.writers_seconds},
        {"writes", r.writes},
        {"full", phase_json(r.full, false)},
        {"incremental", phase_json(r.incremental, true)},
        {"tracking_ok", r.tracking_ok},
        {"scratch_need_bytes", r.scratch_need},
        {"scratch_peak_bytes", r.scratch_peak},
        {"kept_dir", text_or_null(r.kept_dir)},
        {"verified", r.verified()},
        {"exit_status", r.verified() ? exit_ok : exit_failed},
    });
    add_shutdown_json(r.machine, r.error, j);
    return j;
}

} // namespace

// plan_demo runs before the demo, so a usage_error from it leaves with nothing written to out. An
// error the demo kept in the report still gets a full report and exit_failed.
int run_demo(const demo_options &opts, std::ostream &out, std::ostream &err) {
    demo_plan plan = plan_demo(opts);
    // Progress depends on what stderr is, as it is written to err, which leaves out to the report
    // alone.
    demo_report r = demo(opts, plan, progress_wanted(opts.json, STDERR_FILENO), err);
    if (opts.json)
        out << report_json(r).dump(2) << "\n";
    else
        print_table(r, out);
    return r.verified() ? exit_ok : exit_failed;
}

} // namespace vsk
