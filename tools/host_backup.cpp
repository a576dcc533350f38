// vsk backup --device: a snapshot of a block device of this host through the
// loaded module, copied to --out, with the IO thread in the tool and the
// backing file in a folder of --store that is removed afterwards.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/copy.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "platform/machine/host_files.h"
#include "tools/host.h"
#include "tools/journal.h"
#include "tools/ranges.h"
#include "tools/phase.h"
#include "tools/progress.h"
#include "tools/report.h"
#include "tools/session.h"

namespace vsk {

namespace {

constexpr int sample_chunks = 16; // compared outside the copied ranges
constexpr uint64_t sample_bytes = 1 << 20;

struct host_backup_report {
    host_device dev;
    std::string store;
    std::string note;
    backup_phase phase;
    uint64_t records = 0, ranges = 0, verified_bytes = 0;
    std::string error;
};

// The journal as this backup finds it: of this device, with its agent running.
journal_state open_journal(const backup_options &o, const host_device &dev) {
    journal_state js = read_journal(o.journal);
    std::string want = std::to_string(major(dev.devt)) + ":" + std::to_string(minor(dev.devt)) +
                       " " + std::to_string(dev.bytes) + " " + dev.path;
    if (js.device != want)
        throw usage_error("--journal " + o.journal + " is the journal of " + js.device +
                          ", not of " + want);
    if (!agent_alive(js.agent_pid))
        throw run_error("no agent keeps " + o.journal +
                        ": start it with vsk track start --device " + o.device + " --journal " +
                        o.journal);
    return js;
}

const journal_image &base_image(const backup_options &o, const journal_state &js) {
    std::string id = file_id(o.base);
    if (id.empty())
        throw usage_error("--base " + o.base + ": " + strerror(errno));
    for (const journal_image &img : js.images)
        if (img.file_id == id)
            return img;
    throw usage_error("--base " + o.base + " is not an image noted in " + o.journal +
                      ": a full backup with that --journal is needed first");
}

// Waits until the agent completed two retrievals after now (the first may
// have begun before the snapshot), unblocking its waits.
void flush_agent(const control_device &ctl, const std::string &journal) {
    uint64_t before = read_journal(journal).fetches;
    for (int i = 0; i < 3000; i++) {
        if (read_journal(journal).fetches >= before + 2)
            return;
        ctl.unblock_records();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw run_error("the agent of " + journal + " fetched nothing within 30 s");
}

uint64_t journal_size(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw run_error("--journal " + path + ": " + strerror(errno));
    return (uint64_t)st.st_size;
}

// The copied ranges and a sample elsewhere read the same from the snapshot
// device and the image. Throws run_error at the first difference.
uint64_t verify_image(const system_calls &sys, const std::string &node, const std::string &image,
                      std::vector<sector_range> ranges, uint64_t bytes) {
    for (int i = 0; i < sample_chunks; i++) {
        uint64_t off = bytes / sample_chunks * (uint64_t)i / 512;
        ranges.push_back({off, std::min<uint64_t>(sample_bytes, bytes - off * 512) / 512});
    }
    int dev = sys.open(node, O_RDONLY), img = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> a(sample_bytes), b(sample_bytes);
    uint64_t checked = 0;
    std::string bad;
    for (const sector_range &r : ranges) {
        for (uint64_t off = r.start * 512; bad.empty() && off < (r.start + r.count) * 512;) {
            size_t len = (size_t)std::min<uint64_t>(sample_bytes, (r.start + r.count) * 512 - off);
            if (sys.pread(dev, a.data(), len, off) != (ssize_t)len ||
                pread(img, b.data(), len, (off_t)off) != (ssize_t)len ||
                memcmp(a.data(), b.data(), len))
                bad = "the image differs from the snapshot device in the " + std::to_string(len) +
                      " bytes at " + std::to_string(off);
            off += len;
            checked += len;
        }
    }
    sys.close(dev);
    close(img);
    if (!bad.empty())
        throw run_error(bad);
    return checked;
}

// The journal's changes since --base onto a copy of it.
copy_result copy_incremental(const backup_options &o, host_backup_report &r,
                             const control_device &ctl, const journal_state &js,
                             const std::string &node, const std::string &partial, progress &prog) {
    const journal_image &base = base_image(o, js);
    flush_agent(ctl, o.journal);
    std::vector<std::string> broken;
    std::string module = module_identity();
    if (js.module_id != module)
        broken.push_back("the module was loaded again since the agent started");
    std::vector<cru_entry_v2> records =
        journal_records_after(o.journal, base.offset, module, broken);
    if (!broken.empty())
        throw run_error("the journal is broken since --base was taken (" + broken.front() +
                        "): a full backup is needed (vsk backup --device " + o.device +
                        " --journal " + o.journal + " --out FILE)");
    range_device rd{major(r.dev.devt), minor(r.dev.devt), r.dev.bytes / 512,
                    std::max<uint32_t>(r.dev.block_size / 512, 1)};
    std::vector<sector_range> ranges = merge_changes(records, rd);
    r.records = records.size();
    r.ranges = ranges.size();
    if (std::filesystem::file_size(o.base) != r.dev.bytes)
        throw usage_error("--base " + o.base + " is not " + std::to_string(r.dev.bytes) +
                          " bytes, the size of " + o.device);
    unlink(partial.c_str());
    machine::private_copy(o.base, partial);
    chmod(partial.c_str(), 0644);
    copy_result c = copy_ranges(ctl.sys(), node, ranges, partial, prog);
    r.verified_bytes = verify_image(ctl.sys(), node, partial, ranges, r.dev.bytes);
    return c;
}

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
    journal_state js;
    if (!o.journal.empty())
        js = open_journal(o, r.dev);
    control_device ctl(sys);
    ctl.set_kernel_functions();
    session_params params;
    params.change_tracking = !o.journal.empty();
    params.major = major(r.dev.devt);
    params.minor = minor(r.dev.devt);
    params.device_path = r.dev.path;
    params.backing_base = store.file("backup");
    params.block_size = r.dev.block_size;
    uint64_t offset = o.journal.empty() ? 0 : journal_size(o.journal);
    snapshot_session s(ctl, params);
    r.phase.started(s);
    std::string node = "/dev/vsk" + std::to_string(s.id());
    copy_result c = o.incremental ? copy_incremental(o, r, ctl, js, node, out.partial_path(), prog)
                                  : copy_device(sys, node, r.dev.bytes, out.partial_path(), prog);
    out.commit();
    if (!o.journal.empty()) {
        int fd = journal_open_append(o.journal);
        try {
            journal_append(fd, "image " + file_id(o.out) + " " + std::to_string(offset) + " " +
                                   o.out + "\n");
        } catch (...) {
            close(fd);
            throw;
        }
        close(fd);
    }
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
        {"incremental", o.incremental},
        {"base", text_or_null(o.base)},
        {"journal", text_or_null(o.journal)},
        {"records", r.records},
        {"ranges", r.ranges},
        {"verified_bytes", r.verified_bytes},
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
    if (o.incremental) {
        t.row({"based on", o.base});
        t.row({"changes", std::to_string(r.records) + " records in " + o.journal + ", " +
                              std::to_string(r.ranges) + " ranges"});
        t.row({"verified", human_bytes(r.verified_bytes) +
                               " against the snapshot device (the ranges and a sample)"});
    }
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
