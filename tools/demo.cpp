// SPDX-License-Identifier: GPL-2.0
#include "tools/demo.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "tools/host_files.h"
#include "machine/machine.h"
#include "machine/process.h"
#include "tools/agent.h"
#include "tools/control.h"
#include "tools/copy.h"
#include "driver/store/placement.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "tools/interrupt.h"
#include "tools/machine_run.h"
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
uint64_t saved_blocks(const std::string &path, uint32_t block_size, progress &prog) {
    image_file f(path);
    std::vector<char> buf(block_size);
    uint64_t n = 0;
    prog.start("counting the blocks saved in " + path, f.size());
    for (uint64_t off = 0; off + block_size <= f.size(); off += block_size) {
        if (off % (64 << 20) == 0) {
            check_interrupt();
            prog.update(off);
        }
        if (!f.read(off, buf.data(), block_size))
            break;
        n += !all_zero(buf.data(), block_size);
    }
    prog.finish();
    return n;
}

// What the tool process learns while it runs, checked once the writers are gone.
struct phase_window {
    std::string name;                      // "full" or "incremental"
    std::string image;                     // in the scratch folder
    uint64_t ticket_lo = 0, ticket_hi = 0; // handed out while the start command ran
    uint64_t ticket_copied = 0;            // the next one once the copy was done
};

// The image must be the frozen state, and the snapshot must have been put to
// the test: a snapshot that no write reached while it was live proves nothing
// about the copy-on-write path.
void verify_phase(demo_phase &phase, const phase_window &w, const stamp_ledger &ledger,
                  progress &prog) {
    image_file img(w.image);
    phase.blocks_written_live = ledger.blocks_written_between(w.ticket_hi, w.ticket_copied);
    prog.start("verifying " + w.name + ".img against the writers' ledger", 0, progress_unit::none);
    state_check c = check_frozen_state(img, demo_block_size, ledger, w.ticket_lo, w.ticket_hi);
    prog.finish();
    phase.verified = c.ok;
    phase.problem = c.problem;
    if (c.ok && phase.blocks_written_live == 0) {
        phase.verified = false;
        phase.problem = "the writers wrote nothing while the snapshot was live, so this run "
                        "does not show the snapshot holds under writes";
    } else if (c.ok && phase.cow_blocks == 0) {
        phase.verified = false;
        phase.problem = "no block was copied on write: no write reached the device while the "
                        "snapshot was live, so this run does not show the snapshot holds";
    }
}

struct demo_run {
    const demo_options &opts;
    demo_report &rep;
    machine::platform_machine &m;
    const machine::disk &disk;
    struct super_block *sb;
    stamp_ledger &ledger;
    std::string dir;
    progress &prog;
    phase_window full, incremental;
    std::vector<std::string> backing; // the backing files, once their sessions stopped

    // Waits (10 s at most: the verification tells what came of it) until the
    // writers have passed the write gate up to ticket.
    void wait_for_tickets(uint64_t ticket) {
        auto limit = clock_type::now() + std::chrono::seconds(10);
        while (ledger.next_ticket() < ticket && clock_type::now() < limit)
            sleep_until_or_interrupt(clock_type::now() + std::chrono::milliseconds(1));
    }

    // Starts a session named name, noting the tickets handed out meanwhile.
    std::unique_ptr<snapshot_session> begin(const control_device &ctl, session_params params,
                                            const std::string &name, phase_window &w,
                                            demo_phase &phase) {
        params.backing_base = dir + "/" + name;
        w.name = name;
        w.image = dir + "/" + name + ".img";
        w.ticket_lo = ledger.next_ticket();
        auto s = std::make_unique<snapshot_session>(ctl, params);
        w.ticket_hi = ledger.next_ticket();
        phase.started(*s);
        wait_for_first_save(*s);
        return s;
    }

    // The copy starts once a write has reached the device and its block was
    // saved (10 s at most: the verification tells what came of it), so that
    // it reads saved blocks as well as untouched ones even where it is short.
    void wait_for_first_save(const snapshot_session &s) {
        auto limit = clock_type::now() + std::chrono::seconds(10);
        while (s.backing_counters().bytes_written.load() == 0 && clock_type::now() < limit)
            sleep_until_or_interrupt(clock_type::now() + std::chrono::milliseconds(1));
    }

    // Stops the session and notes what it saved and what the copy moved.
    void end(snapshot_session &s, const copy_result &copy, phase_window &w, demo_phase &phase,
             progress &prog) {
        w.ticket_copied = ledger.next_ticket();
        s.stop();
        phase.finished(s, copy);
        phase.cow_blocks = saved_blocks(s.backing_file(), demo_block_size, prog);
        backing.push_back(s.backing_file());
    }

    void full_backup(const control_device &ctl, const session_params &params, progress &prog) {
        auto s = begin(ctl, params, "full", full, rep.full);
        uint64_t bytes = rep.layout.p1_sectors * 512;
        create_output_file(full.image);
        copy_result c = copy_device(ctl.sys(), m.snapshot_node(s->id()), bytes, full.image, prog);
        end(*s, c, full, rep.full, prog);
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
        prog.start("copying full.img to incremental.img", 0, progress_unit::none);
        vsk::private_copy(full.image, incremental.image);
        prog.finish();
        std::filesystem::permissions(incremental.image, // private copies are made 0600
                                     std::filesystem::status(full.image).permissions());
        copy_result c =
            copy_ranges(ctl.sys(), m.snapshot_node(s->id()), ranges, incremental.image, prog);
        end(*s, c, incremental, rep.incremental, prog);
    }

    // The backup tool: runs as the process "vsk".
    // The writers write from the start until both snapshots are copied and
    // --seconds have passed, so that each snapshot is live under writes.
    void tool() {
        control_device ctl;
        ctl.set_kernel_functions();
        auto t0 = clock_type::now();
        auto at = [&](double fraction) {
            return t0 + std::chrono::duration_cast<clock_type::duration>(
                            std::chrono::duration<double>(opts.seconds * fraction));
        };
        writer_pool writers(sb, opts.writers, write_kind::stamps, &ledger, true,
                            clock_type::time_point::max());
        change_agent agent;
        session_params params;
        params.major = MAJOR(disk.devt(1));
        params.minor = MINOR(disk.devt(1));
        params.device_path = disk.node(1);
        params.change_tracking = true;
        params.block_size = demo_block_size;

        prog.start_until("writers writing", at(0.25));
        sleep_until_or_interrupt(at(0.25));
        full_backup(ctl, params, prog);
        uint64_t before = ledger.next_ticket();
        prog.start_until("writers writing", at(0.625));
        sleep_until_or_interrupt(at(0.625));
        wait_for_tickets(before + opts.writers); // the incremental has changes to copy
        incremental_backup(ctl, params, agent, prog);
        ledger.stop_recording();
        prog.start_until("writers writing", at(1));
        sleep_until_or_interrupt(at(1));
        prog.finish();

        writers.stop();
        check_interrupt();
        rep.writers_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        rep.writes = writers.writes();
        agent.stop(ctl);
        rep.tracking_ok = agent.tracking_ok();
    }
};

// The images and backing files go into --keep (kept also when a
// verification failed, to look into).
void keep_files(const demo_run &run, const std::string &keep_dir, demo_report &rep) {
    std::vector<std::string> files = run.backing;
    for (const phase_window *w : {&run.full, &run.incremental})
        if (!w->image.empty() && std::filesystem::exists(w->image))
            files.push_back(w->image);
    try {
        for (const std::string &f : files)
            move_into(f, keep_dir);
        rep.kept_dir = keep_dir;
    } catch (const std::exception &e) {
        if (rep.error.empty())
            rep.error = e.what();
    }
}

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

demo_plan plan_demo(const demo_options &opts) {
    demo_plan plan;
    if (!opts.keep_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(opts.keep_dir, ec);
        if (ec)
            throw usage_error("--keep " + opts.keep_dir + ": cannot create it: " + ec.message());
        check_writable_dir("--keep", opts.keep_dir);
    }
    plan.scratch_parent = !opts.scratch.empty()    ? opts.scratch
                          : !opts.keep_dir.empty() ? opts.keep_dir
                                                   : default_scratch_parent();
    check_writable_dir("--scratch", plan.scratch_parent);
    // Two images of partition 1 and two backing files of at most one slot
    // per chunk of it.
    uint64_t p1 = demo_layout_for(opts.disk_size).p1_sectors * 512;
    plan.scratch_need = 2 * p1 + 2 * ((p1 + VSK_CHUNK_SIZE - 1) / VSK_CHUNK_SIZE * VSK_CHUNK_SIZE);
    check_free_space({{"--scratch", plan.scratch_parent, plan.scratch_need}});
    return plan;
}

demo_report demo(const demo_options &opts, const demo_plan &plan, bool progress_on,
                 std::ostream &err) {
    demo_report rep;
    rep.layout = demo_layout_for(opts.disk_size);
    rep.block_size = demo_block_size;
    rep.writers = opts.writers;
    rep.seconds = opts.seconds;
    rep.scratch_need = plan.scratch_need;

    progress prog(progress_on, err);
    scratch_dir scratch(plan.scratch_parent, opts.keep_dir.empty() ? "vsk-demo-" : ".vsk-demo-");
    std::string dir = scratch.path();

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
    prog.start("writing the first stamp of every block", 0, progress_unit::none);
    fill_stamps(sb, ledger);
    prog.finish();

    demo_run run{opts, rep, m, disk, sb, ledger, dir, prog, {}, {}, {}};
    std::exception_ptr interrupt = run_keeping_interrupt(rep.error, [&] {
        machine::run_user_process("vsk", [&run] { run.tool(); });
        verify_phase(rep.full, run.full, ledger, prog);
        verify_phase(rep.incremental, run.incremental, ledger, prog);
    });
    shut_machine_down(m, scratch, prog, interrupt, rep.machine, rep.scratch_peak);
    if (!opts.keep_dir.empty())
        keep_files(run, opts.keep_dir, rep);
    prog.start("removing the scratch folder", 0, progress_unit::none);
    scratch.remove();
    return rep;
}

} // namespace vsk
