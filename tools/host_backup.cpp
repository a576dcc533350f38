// vsk backup --device: a snapshot of a block device of this host through the
// loaded module, copied to --out, with the IO thread in the tool and the
// backing file in a folder of --store that is removed afterwards.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/copy.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "tools/host.h"
#include "tools/phase.h"
#include "tools/progress.h"
#include "tools/report.h"
#include "tools/session.h"

namespace vsk {

namespace {

struct host_backup_report {
    host_device dev;
    std::string store;
    std::string note;
    backup_phase phase;
    std::string error;
};

void check_out_file(const std::string &out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(out, ec) && !fs::is_regular_file(out, ec))
        throw usage_error("--out " + out + ": not a regular file");
    std::string dir = fs::path(out).parent_path().string();
    check_writable_dir("--out", dir.empty() ? "." : dir);
}

void run(const backup_options &o, host_backup_report &r, progress &prog) {
    const system_calls &sys = host_calls();
    scratch_dir store(r.store, "vsk-store-");
    atomic_output out(o.out);
    control_device ctl(sys);
    ctl.set_kernel_functions();
    session_params params;
    params.major = major(r.dev.devt);
    params.minor = minor(r.dev.devt);
    params.device_path = r.dev.path;
    params.backing_base = store.file("backup");
    params.block_size = r.dev.block_size;
    snapshot_session s(ctl, params);
    r.phase.started(s);
    copy_result c = copy_device(sys, "/dev/vsk" + std::to_string(s.id()), r.dev.bytes,
                                out.partial_path(), prog);
    out.commit();
    r.phase.finished(s, c);
    s.stop();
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
        {"error", text_or_null(r.error)},
        {"exit_status", r.error.empty() ? exit_ok : exit_failed},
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
    t.row({"backing file", human_bytes(r.phase.backing_bytes) + " in " + r.store + " (removed)"});
    t.print(out);
    if (!r.error.empty())
        out << "error: " << r.error << "\n";
}

} // namespace

int run_host_backup(const backup_options &o, std::ostream &out, std::ostream &err) {
    prepare_host_control();
    host_backup_report r;
    r.dev = open_host_device(o.device);
    check_out_file(o.out);
    r.store = o.store.empty() ? default_scratch_parent() : o.store;
    check_writable_dir("--store", r.store);
    check_store(r.store, r.dev, o.store_on_device, r.note);
    if (!r.note.empty())
        err << "vsk: note: " << r.note << "\n";
    progress prog(progress_wanted(o.json, STDERR_FILENO), err);
    try {
        run(o, r, prog);
    } catch (const interrupted &) {
        throw;
    } catch (const std::exception &e) {
        r.error = e.what();
    }
    if (o.json)
        out << report_json(o, r).dump(2) << "\n";
    else
        print_report(o, r, out);
    return r.error.empty() ? exit_ok : exit_failed;
}

} // namespace vsk
