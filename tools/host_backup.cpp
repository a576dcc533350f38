// SPDX-License-Identifier: GPL-2.0
// vsk backup --device: a snapshot of a block device of this host through the
// loaded module, copied to --out, with the IO thread in the tool and the
// backing file in a folder of --store that is removed afterwards. With
// --incremental, only the chunks holding the ranges vsk track's journal
// names since --base are copied, onto a copy of --base. Every image gets its
// manifest beside it (tools/backup_image.h).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tools/host_files.h"
#include "tools/backup_image.h"
#include "tools/commands.h"
#include "tools/copy.h"
#include "tools/errors.h"
#include "tools/failure.h"
#include "tools/files.h"
#include "tools/host.h"
#include "tools/journal.h"
#include "tools/kernel_log.h"
#include "tools/phase.h"
#include "tools/progress.h"
#include "tools/ranges.h"
#include "tools/report.h"
#include "tools/session.h"

namespace vsk {

namespace {

struct host_backup_report {
    host_device dev;
    std::string store;
    std::string note;
    uint64_t store_bytes = 0; // allocated on the device itself; 0: a store elsewhere
    backup_phase phase;
    uint64_t records = 0, ranges = 0;
    backup_verification verification;
};

// The journal as a backup finds it: of this device, with its agent running.
journal_state open_journal(const backup_options &o, const host_device &dev) {
    journal_state js = read_journal(o.journal);
    check_journal_device(js, o.journal,
                         device_identity(major(dev.devt), minor(dev.devt), dev.bytes, dev.path));
    // A journal without a live agent would miss the writes made from now on, so even a full backup
    // that is to be noted in it is refused.
    if (!agent_alive(js.agent_pid))
        throw run_error("no agent keeps " + o.journal +
                        ": start it with vsk track start --device " + o.device + " --journal " +
                        o.journal);
    return js;
}

// The journal's changes since --base onto a copy of it, verified.
image_copy copy_incremental(const backup_options &o, host_backup_report &r,
                            const control_device &ctl, const journal_image &base_entry,
                            const incremental_base &base, const snapshot_facts &snap,
                            const std::string &module, const std::string &node,
                            const std::string &partial, progress &prog) {
    wait_for_journal_agent(ctl, o.journal);
    journal_changes changes = changes_since(o.journal, base_entry, module);
    if (!changes.broken.empty())
        throw run_error("the journal is broken since --base was taken (" + changes.broken +
                        "): a full backup is needed (vsk backup --device " + o.device +
                        " --journal " + o.journal + " --out FILE)");
    range_device rd{major(r.dev.devt), minor(r.dev.devt), r.dev.bytes / 512,
                    std::max<uint32_t>(r.dev.block_size / 512, 1)};
    std::vector<sector_range> ranges = merge_changes(changes.records, rd);
    r.records = changes.records.size();
    r.ranges = ranges.size();
    return copy_incremental_image(ctl.sys(), node, snap, base, ranges, partial, prog);
}

// Notes the finished image in the journal, with where its changes begin.
void note_image(const backup_options &o, uint64_t offset, const std::string &module) {
    // Called after commit(), when o.out names the finished file. The offset is the one read before
    // the snapshot began, not the journal's present end.
    journal_file(o.journal).append("image " + file_id(o.out) + " " + std::to_string(offset) + " " +
                                   module + " " + o.out + "\n");
}

void check_out_file(const std::string &out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A path that does not exist yet is fine, and a regular file is replaced by the commit.
    // Anything else, such as a device node, is refused because the rename would put the image in
    // its place.
    if (fs::exists(out, ec) && !fs::is_regular_file(out, ec))
        throw usage_error("--out " + out + ": not a regular file");
    std::string dir = fs::path(out).parent_path().string();
    // A bare name such as "disk.img" has an empty parent, which stands for the current folder.
    check_writable_dir("--out", dir.empty() ? "." : dir);
}

// The image --incremental builds on: noted in the journal, of the device's size.
journal_image check_base(const backup_options &o, const journal_state &js, uint64_t bytes) {
    journal_image base = find_base_image(js, o.journal, o.base);
    std::error_code ec;
    // When the size cannot be read, ec is set and the base is refused as well. Equal size matters
    // because the changed ranges are written at their device offsets into a copy of this file.
    if (std::filesystem::file_size(o.base, ec) != bytes || ec)
        throw usage_error("--base " + o.base + " is not " + std::to_string(bytes) +
                          " bytes, the size of " + o.device);
    return base;
}

// The most the backing file can take: a slot for every chunk of the device.
uint64_t store_need(const host_device &dev) {
    constexpr uint64_t slot = 128 << 10;
    return (dev.bytes + slot - 1) / slot * slot;
}

// What to pass next time when session id ended because its store on the
// device filled; empty otherwise.
std::string store_full_advice(const control_device &ctl, int id, const host_backup_report &r) {
    if (!r.store_bytes || id <= 0 || ctl.session_text(IOCTL_GET_SESSION_ERROR, id) != "STORE FULL")
        return "";
    uint64_t every = store_need(r.dev);
    return "the backing file of " + human_bytes(r.store_bytes) +
           " filled before the copy ended: pass a larger --store-size next time (" +
           human_bytes(std::min(every, 2 * r.store_bytes)) + " or more; " + human_bytes(every) +
           " holds every block of " + r.dev.path + ")";
}

std::string this_device(const host_device &dev) {
    return device_identity(major(dev.devt), minor(dev.devt), dev.bytes, dev.path);
}

// --base's manifest, and how its inherited chunks are checked.
incremental_base base_for(const backup_options &o, const host_device &dev) {
    incremental_base b = load_base(o.base, this_device(dev), dev.bytes);
    b.level = o.verify_full ? inherited_check::full : inherited_check::sample;
    b.seed = o.verify_seed ? *o.verify_seed : random_seed();
    return b;
}

void run(const backup_options &o, host_backup_report &r, const journal_image &base_entry,
         const incremental_base &base, progress &prog) {
    const system_calls &sys = host_calls();
    scratch_dir store(r.store, "vsk-store-");
    atomic_output out(o.out);
    control_device ctl(sys);
    ctl.set_kernel_functions();
    session_params params;
    params.change_tracking = !o.journal.empty();
    params.major = major(r.dev.devt);
    params.minor = minor(r.dev.devt);
    params.device_path = r.dev.path;
    params.backing_base = store.file("backup");
    params.block_size = r.dev.block_size;
    params.store_bytes = r.store_bytes;
    uint64_t offset = 0;
    std::string module = module_identity();
    if (!o.journal.empty()) {
        // The snapshot's start clears the tracking's error flag: an error
        // reported before it must be in the journal first.
        wait_for_journal_agent(ctl, o.journal);
        offset = read_journal(o.journal).bytes;
    }
    // Asked while the session is still listed: its error, the store's space
    // and what the driver logged since the start are the cause.
    kernel_log_mark log;
    auto explained = [&](const std::exception &e, int id) {
        failure_facts f = gather_failure(&ctl, id, e.what(), r.store, store_need(r.dev), r.dev);
        std::vector<std::string> errors = driver_errors(log.messages_since());
        if (!errors.empty())
            f.driver_log = errors.front();
        failure why = explain_failure(f);
        if (std::string advice = store_full_advice(ctl, id, r); !advice.empty())
            why.advice = advice;
        return explained_failure(why);
    };
    std::unique_ptr<snapshot_session> started;
    try {
        started = std::make_unique<snapshot_session>(ctl, params);
    } catch (const run_error &e) {
        throw explained(e, 0);
    }
    snapshot_session &s = *started;
    r.phase.started(s);
    snapshot_facts snap{this_device(r.dev),      r.dev.bytes, s.id(),
                        s.reply().snapshot_time, utc_now(),   r.dev.block_size};
    std::string node = "/dev/vsk" + std::to_string(s.id());
    image_copy img;
    try {
        img = o.incremental ? copy_incremental(o, r, ctl, base_entry, base, snap, module, node,
                                               out.partial_path(), prog)
                            : copy_full_image(sys, node, snap, out.partial_path(), prog);
        r.phase.finished(s, img.copy);
        s.stop();
    } catch (const interrupted &) {
        throw;
    } catch (const std::exception &e) {
        throw explained(e, s.id());
    }
    verify_image_copy(img, out.partial_path(), prog);
    commit_image(out, o.out, img);
    r.verification = img.verification;
    if (!o.journal.empty())
        note_image(o, offset, module);
}

nlohmann::json report_json(const backup_options &o, const host_backup_report &r) {
    nlohmann::json j = report_head("backup");
    j.update({
        {"device", o.device},
        {"out", o.out},
        {"store", r.store},
        {"device_bytes", r.dev.bytes},
        {"block_size", r.dev.block_size},
        {"file_system", text_or_null(r.dev.file_system)},
        {"note", text_or_null(r.note)},
        {"store_bytes", r.store_bytes},
        {"incremental", o.incremental},
        {"base", text_or_null(o.base)},
        {"journal", text_or_null(o.journal)},
        {"records", r.records},
        {"ranges", r.ranges},
        {"verification", r.verification.json()},
        {"error", nullptr},
        {"exit_status", exit_ok},
    });
    j.update(r.phase.json());
    return j;
}

void print_report(const backup_options &o, const host_backup_report &r, std::ostream &out) {
    text_table t;
    t.row({"device", o.device + " (" + human_bytes(r.dev.bytes) +
                         (r.dev.file_system.empty() ? "" : ", " + r.dev.file_system) + ")"});
    t.row({"session", std::to_string(r.phase.session_id)});
    t.row({"copied to", o.out});
    t.row({"copy", human_bytes(r.phase.bytes_copied) + " in " +
                       human_seconds(r.phase.copy_seconds) + " (" +
                       fixed(r.phase.mib_per_second(), 1) + " MiB/s)"});
    t.row({"frozen", coarse_seconds(r.phase.frozen_seconds)});
    if (o.incremental) {
        t.row({"based on", o.base});
        t.row({"changes", std::to_string(r.records) + " records in " + o.journal + ", " +
                              std::to_string(r.ranges) + " ranges"});
    }
    for (auto &row : r.verification.rows())
        t.row(row);
    t.row({"backing file", human_bytes(r.phase.backing_bytes) + " in " + r.store + " (removed)"});
    t.print(out);
}

// The one line (or JSON object) of a failed run, and nothing else.
int report_failure(const backup_options &o, const failure &f, std::ostream &out,
                   std::ostream &err) {
    if (o.json)
        out << failure_json("backup", {{"device", o.device}, {"out", o.out}}, f).dump(2) << "\n";
    else
        err << failure_line("backup", o.device, f) << "\n";
    return exit_failed;
}

// A killed run's partial image and store folder, and the folders for vsk
// status to look in later.
void clean_up_leftovers(const backup_options &o, const std::string &store, std::ostream &err) {
    std::string out_dir = std::filesystem::path(o.out).parent_path().string();
    if (out_dir.empty())
        out_dir = ".";
    for (const std::string &dir : {out_dir, store}) {
        remove_leftovers(dir, err);
        remember_folder(dir);
    }
}

} // namespace

int run_host_backup(const backup_options &o, std::ostream &out, std::ostream &err) {
    prepare_host_control();
    host_backup_report r;
    r.dev = open_host_device(o.device);
    check_mounted_for_snapshot(r.dev, host_mounts());
    check_out_file(o.out);
    r.store = o.store.empty() ? default_scratch_parent() : o.store;
    check_writable_dir("--store", r.store);
    r.store_bytes = check_store(r.store, r.dev, o.store_on_device, o.store_size, r.note);
    check_out_on_device(o.out, r.dev, o.out_on_device, r.note);
    clean_up_leftovers(o, r.store, err);
    if (!r.note.empty())
        err << "vsk: note: " << r.note << "\n";
    journal_image base_entry;
    incremental_base base;
    std::unique_ptr<journal_hold> hold; // the offsets read and noted are of one file
    int agent = 0;
    if (!o.journal.empty()) {
        hold = std::make_unique<journal_hold>(o.journal);
        journal_state js = open_journal(o, r.dev);
        agent = js.agent_pid;
        if (o.incremental) {
            base_entry = check_base(o, js, r.dev.bytes);
            base = base_for(o, r.dev);
        }
    }
    progress prog(progress_wanted(o.json, STDERR_FILENO), err);
    try {
        run(o, r, base_entry, base, prog);
    } catch (const interrupted &) {
        throw;
    } catch (const explained_failure &e) {
        return report_failure(o, e.why, out, err);
    } catch (const std::exception &e) {
        return report_failure(o,
                              explain_failure(gather_failure(nullptr, 0, e.what(), r.store,
                                                             store_need(r.dev), r.dev)),
                              out, err);
    }
    hold.reset();
    if (agent)
        ask_for_compaction(agent);
    if (o.json)
        out << report_json(o, r).dump(2) << "\n";
    else
        print_report(o, r, out);
    return exit_ok;
}

} // namespace vsk
