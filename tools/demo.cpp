#include "tools/demo.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/machine/host_files.h"
#include "platform/machine/machine.h"
#include "platform/machine/process.h"
#include "tools/agent.h"
#include "tools/control.h"
#include "tools/copy.h"
#include "tools/errors.h"
#include "tools/session.h"
#include "tools/stamps.h"
#include "tools/writers.h"

namespace vsk {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t demo_block_size = 4096;
constexpr uint64_t block_sectors = demo_block_size / 512;
constexpr uint64_t mib_sectors = 2048;

uint64_t round_down(uint64_t v, uint64_t to) {
    return v / to * to;
}

// Blocks of the backing file that hold data: every block of the demo's file
// system holds a stamp, and the IO thread zeroes each slot before it puts
// blocks in, so these are the blocks copied on write.
uint64_t saved_blocks(const std::string &path, uint32_t block_size) {
    image_file f(path);
    std::vector<char> buf(block_size);
    uint64_t n = 0;
    for (uint64_t off = 0; off + block_size <= f.size(); off += block_size) {
        if (!f.read(off, buf.data(), block_size))
            break;
        n += !all_zero(buf.data(), block_size);
    }
    return n;
}

// What the tool process learns while it runs, checked once the writers are gone.
struct phase_window {
    std::string image;
    uint64_t ticket_lo = 0, ticket_hi = 0;
};

void verify_phase(demo_phase &phase, const phase_window &w, const stamp_ledger &ledger) {
    image_file img(w.image);
    state_check c = check_frozen_state(img, demo_block_size, ledger, w.ticket_lo, w.ticket_hi);
    phase.verified = c.ok;
    phase.problem = c.problem;
}

struct demo_run {
    const demo_options &opts;
    demo_report &rep;
    machine::platform_machine &m;
    const machine::disk &disk;
    struct super_block *sb;
    stamp_ledger &ledger;
    std::string dir;
    bool progress_on;
    std::ostream &err;
    phase_window full, incremental;

    // Starts a session named name, noting the tickets handed out meanwhile.
    std::unique_ptr<snapshot_session> begin(const control_device &ctl, session_params params,
                                            const std::string &name, phase_window &w,
                                            demo_phase &phase) {
        params.backing_base = dir + "/" + name;
        w.image = dir + "/" + name + ".img";
        w.ticket_lo = ledger.next_ticket();
        auto s = std::make_unique<snapshot_session>(ctl, params);
        w.ticket_hi = ledger.next_ticket();
        phase.started(*s);
        return s;
    }

    // Stops the session and notes what it saved and what the copy moved.
    void end(snapshot_session &s, const copy_result &copy, demo_phase &phase) {
        s.stop();
        phase.finished(s, copy);
        phase.cow_blocks = saved_blocks(s.backing_file(), demo_block_size);
    }

    void full_backup(const control_device &ctl, const session_params &params, progress &prog) {
        auto s = begin(ctl, params, "full", full, rep.full);
        uint64_t bytes = rep.layout.p1_sectors * 512;
        copy_result c = copy_device(m.snapshot_node(s->id()), bytes, full.image, prog);
        end(*s, c, rep.full);
    }

    // The agent's records since the first snapshot give the ranges that
    // changed; the second snapshot's copy of them goes onto the full image.
    void incremental_backup(const control_device &ctl, const session_params &params,
                            change_agent &agent, progress &prog) {
        auto s = begin(ctl, params, "incremental", incremental, rep.incremental);
        std::vector<cru_entry_v2> records = agent.take_records(ctl);
        range_device dev{params.major, params.minor, rep.layout.p1_sectors, block_sectors};
        std::vector<sector_range> ranges = merge_changes(records, dev);
        rep.incremental.records = records.size();
        rep.incremental.ranges = ranges.size();
        std::filesystem::remove(incremental.image); // from an earlier run kept in the same place
        machine::private_copy(full.image, incremental.image);
        copy_result c = copy_ranges(m.snapshot_node(s->id()), ranges, incremental.image, prog);
        end(*s, c, rep.incremental);
    }

    // The backup tool: runs as the process "vsk".
    void tool() {
        control_device ctl;
        ctl.set_kernel_functions();
        auto t0 = clock_type::now();
        auto at = [&](double fraction) {
            return t0 + std::chrono::duration_cast<clock_type::duration>(
                            std::chrono::duration<double>(opts.seconds * fraction));
        };
        writer_pool writers(sb, opts.writers, write_kind::stamps, &ledger, true, at(1));
        change_agent agent;
        progress prog(progress_on, err);
        session_params params;
        params.major = MAJOR(disk.devt(1));
        params.minor = MINOR(disk.devt(1));
        params.device_path = disk.node(1);
        params.change_tracking = true;
        params.block_size = demo_block_size;

        std::this_thread::sleep_until(at(0.25));
        full_backup(ctl, params, prog);
        std::this_thread::sleep_until(at(0.625));
        incremental_backup(ctl, params, agent, prog);

        writers.wait_for_deadline();
        rep.writes = writers.writes();
        agent.stop(ctl);
        rep.tracking_ok = agent.tracking_ok();
    }
};

} // namespace

demo_layout demo_layout_for(uint64_t disk_bytes) {
    demo_layout l;
    l.disk_sectors = disk_bytes / 512;
    l.p1_start = mib_sectors;
    uint64_t rest = l.disk_sectors > 2 * mib_sectors ? l.disk_sectors - 2 * mib_sectors : 0;
    l.p1_sectors = round_down(rest * 3 / 4, block_sectors);
    l.p2_start = l.p1_start + l.p1_sectors + mib_sectors;
    l.p2_sectors =
        l.disk_sectors > l.p2_start ? round_down(l.disk_sectors - l.p2_start, block_sectors) : 0;
    return l;
}

bool demo_report::verified() const {
    return error.empty() && full.verified && incremental.verified && tracking_ok && machine.clean();
}

demo_report demo(const demo_options &opts, bool progress_on, std::ostream &err) {
    demo_report rep;
    rep.layout = demo_layout_for(opts.disk_size);
    rep.block_size = demo_block_size;
    rep.writers = opts.writers;
    rep.seconds = opts.seconds;

    machine::temp_dir scratch("vsk-demo-");
    std::string dir = scratch.path();
    if (!opts.keep_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(opts.keep_dir, ec);
        if (ec)
            throw usage_error("--keep: cannot create " + opts.keep_dir + ": " + ec.message());
        dir = opts.keep_dir;
        rep.kept_dir = dir;
    }

    machine::platform_machine m;
    const demo_layout &l = rep.layout;
    machine::disk_config cfg;
    cfg.name = "sda";
    cfg.size_bytes = l.disk_sectors * 512;
    cfg.partitions = {{1, l.p1_start, l.p1_sectors}, {2, l.p2_start, l.p2_sectors}};
    const machine::disk &disk = m.add_disk(cfg);
    m.load_driver();

    stamp_ledger ledger(l.p1_sectors / block_sectors);
    simfs_options fs;
    fs.block_size = demo_block_size;
    fs.write_hook = [&ledger](u64 block) { ledger.entered(block); };
    struct super_block *sb = m.mount(disk.devt(1), fs);
    fill_stamps(sb, ledger);

    demo_run run{opts, rep, m, disk, sb, ledger, dir, progress_on, err, {}, {}};
    try {
        machine::run_user_process("vsk", [&run] { run.tool(); });
        verify_phase(rep.full, run.full, ledger);
        verify_phase(rep.incremental, run.incremental, ledger);
    } catch (const std::exception &e) {
        rep.error = e.what();
    }

    rep.machine = m.shut_down();
    return rep;
}

} // namespace vsk
