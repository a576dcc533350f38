// SPDX-License-Identifier: GPL-2.0
#include "tools/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "tools/host_files.h"
#include "machine/machine.h"
#include "machine/process.h"
#include "tools/backup_image.h"
#include "tools/copy.h"
#include "driver/store/placement.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "tools/interrupt.h"
#include "tools/journal.h"
#include "tools/machine_run.h"
#include "tools/session.h"
#include "tools/writers.h"

namespace vsk {

namespace {

// Plans and runs a backup of an image, or of one partition, through a snapshot on a simulated
// machine. Planning settles the device's offset and size first, because the block size probe and
// the space estimate both depend on them. The run then copies the image to scratch, mounts that
// copy, and reads the snapshot out while writers change the live disk. After the session stops,
// the output is read back and compared with the untouched image, and it is committed only if the
// two are equal.
constexpr int max_machine_partition = MEMDISK_MINORS - 1;

std::string numbers_of(const std::vector<partition_entry> &parts) {
    std::string s;
    for (const partition_entry &p : parts)
        s += (s.empty() ? "" : ", ") + std::to_string(p.number);
    return s.empty() ? "none" : s;
}

// A bare file name has an empty parent path, so "out.img" gives "." and the folder checks still
// have something to test.
std::string folder_of(const std::string &path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// An --out that does not exist yet passes the first two tests, and only its folder is then
// checked. The equivalence test compares the files themselves rather than their spelling, so a
// link or another path to the image is refused too.
void check_out(const backup_options &opts) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(opts.out, ec) && fs::equivalent(opts.image, opts.out, ec))
        throw usage_error("--out " + opts.out + " is the image itself; it must never be written");
    if (fs::exists(opts.out, ec) && !fs::is_regular_file(opts.out, ec))
        throw usage_error("--out " + opts.out + ": not a regular file");
    std::string dir = folder_of(opts.out);
    if (!fs::is_directory(dir, ec))
        throw usage_error("--out " + opts.out + ": no folder " + dir);
    check_writable_dir("--out", dir);
}

// The scratch folder holds the machine's disk (a copy of the image: as large
// as the image's data where no reflink is possible) and the backing file (at
// most one 128 KiB slot per chunk of the device); --out takes the device.
void check_space(const backup_options &opts, backup_plan &plan) {
    plan.scratch_parent = opts.scratch.empty() ? default_scratch_parent() : opts.scratch;
    check_writable_dir("--scratch", plan.scratch_parent);
    // Rounded up, because a partly filled last chunk still takes a whole slot: with 128 KiB
    // chunks, a 300 KiB device needs 3 slots, or 384 KiB.
    uint64_t slots = (plan.device_bytes + VSK_CHUNK_SIZE - 1) / VSK_CHUNK_SIZE;
    plan.scratch_need = vsk::allocated_bytes(opts.image) + slots * VSK_CHUNK_SIZE;
    check_free_space({{"--scratch", plan.scratch_parent, plan.scratch_need},
                      {"--out", folder_of(opts.out), plan.device_bytes}});
}

void choose_partition(const backup_options &opts, backup_plan &plan) {
    partition_table table = read_partition_table(opts.image);
    plan.partitions = table.partitions;
    if (table.label.empty())
        throw usage_error(opts.image + " has no partition table, so it has no partition " +
                          std::to_string(opts.partition));
    // Every partition is checked, not just the requested one, since the plan's list is later used
    // to lay out the machine's disk. A partition starting at sector 2048 with 2048 sectors ends at
    // byte 2097152, so a smaller image is refused.
    for (const partition_entry &p : plan.partitions) {
        uint64_t end = (p.start_sector + p.sectors) * 512;
        if (end > plan.image_bytes)
            throw usage_error(opts.image + " is too small for its partition " +
                              std::to_string(p.number) + ": the partition ends at byte " +
                              std::to_string(end) + ", the image has " +
                              std::to_string(plan.image_bytes) + " bytes");
    }
    auto it = std::find_if(plan.partitions.begin(), plan.partitions.end(),
                           [&](const partition_entry &p) { return p.number == opts.partition; });
    if (it == plan.partitions.end())
        throw usage_error(opts.image + " has no partition " + std::to_string(opts.partition) +
                          " (its partitions: " + numbers_of(plan.partitions) + ")");
    // The offset and size must be taken before the erase below, which invalidates the iterator.
    // Erasing last also lets the error above list the partitions the machine has no minor for.
    plan.device_offset = it->start_sector * 512;
    plan.device_bytes = it->sectors * 512;
    std::erase_if(plan.partitions,
                  [](const partition_entry &p) { return p.number > max_machine_partition; });
}

// Clearing the lowest set bit leaves zero only for a power of two: 1024 & 1023 is 0, but 3072 &
// 3071 is 2048, so 3072 is refused although it lies within the range.
bool usable_block_size(uint32_t b) {
    return b >= 512 && b <= 4096 && (b & (b - 1)) == 0;
}

// --block-size decides where it is given; else the file system's superblock
// as libblkid reads it; else 4096.
void choose_block_size(const backup_options &opts, backup_plan &plan) {
    // Probed even when --block-size is given, because the type is still recorded in the plan and a
    // differing superblock size produces the note.
    file_system_info fs = probe_file_system(opts.image, plan.device_offset, plan.device_bytes);
    plan.file_system = fs.type;
    if (opts.block_size) {
        plan.block_size = opts.block_size;
        plan.block_size_from = "--block-size";
        if (fs.block_size && *fs.block_size != opts.block_size)
            plan.note = "--block-size " + std::to_string(opts.block_size) + " overrides the " +
                        std::to_string(*fs.block_size) + " bytes of the " + fs.type + " superblock";
    } else if (fs.block_size && usable_block_size(*fs.block_size)) {
        plan.block_size = *fs.block_size;
        plan.block_size_from = fs.type + " superblock";
    } else if (fs.block_size) {
        // A block size that was found but cannot be used is an error rather than a reason to fall
        // back to 4096; only a probe that yields no size at all reaches the default.
        throw usage_error(opts.image + ": its " + fs.type + " file system uses " +
                          std::to_string(*fs.block_size) +
                          "-byte blocks; the machine's file system takes 512 to 4096 "
                          "(--block-size chooses one)");
    } else {
        plan.block_size = 4096;
        plan.block_size_from = "default";
    }
    if (plan.device_bytes < plan.block_size)
        throw usage_error(opts.image + ": the device is " + std::to_string(plan.device_bytes) +
                          " bytes, smaller than one " + std::to_string(plan.block_size) +
                          "-byte block");
}

} // namespace

backup_plan plan_backup(const backup_options &opts) {
    backup_plan plan;
    image_file img(opts.image);
    check_out(opts);
    plan.image_bytes = img.size();
    plan.partition = opts.partition;
    // Partition 0 selects the whole image, whose length must then be a whole number of sectors:
    // 1000 bytes leaves 488 over and is refused. With a partition chosen, stray bytes at the
    // image's end are tolerated.
    if (opts.partition) {
        choose_partition(opts, plan);
    } else {
        if (plan.image_bytes == 0)
            throw usage_error(opts.image + " is empty");
        if (plan.image_bytes % 512)
            throw usage_error(opts.image + " is " + std::to_string(plan.image_bytes) +
                              " bytes, not a whole number of 512-byte sectors");
        plan.device_bytes = plan.image_bytes;
    }
    choose_block_size(opts, plan);
    check_space(opts, plan);
    return plan;
}

// The report starts with equal false, so a run that ended before the comparison can never count as
// verified, even if the shutdown went well.
bool backup_report::verified() const {
    return error.empty() && equal && machine.clean() && verification.complete();
}

// Compares piece by piece and stops at the first problem. The size of b must match len exactly, so
// extra bytes at its end count as a difference; a failed read is returned as text too, and
// therefore also makes the result unequal.
std::string first_difference(const std::string &a, uint64_t a_off, const std::string &b,
                             uint64_t len, progress &prog) {
    image_file fa(a), fb(b);
    if (fb.size() != len)
        return b + " is " + std::to_string(fb.size()) + " bytes, not " + std::to_string(len);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    prog.start("comparing with the image", len);
    for (uint64_t off = 0; off < len;) {
        check_interrupt();
        // The last piece may be shorter: a len of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        size_t n = (size_t)std::min<uint64_t>(ba.size(), len - off);
        if (!fa.read(a_off + off, ba.data(), n) || !fb.read(off, bb.data(), n))
            return "read failed at byte " + std::to_string(off);
        if (memcmp(ba.data(), bb.data(), n) != 0) {
            size_t i = 0;
            // Needs no bound, since memcmp has just shown that a byte within n differs. The
            // position reported is relative to b: off 1048576 with i at 5 gives byte 1048581.
            while (ba[i] == bb[i])
                i++;
            return "first difference at byte " + std::to_string(off + i);
        }
        off += n;
        prog.update(off);
    }
    prog.finish();
    return {};
}

backup_report backup(const backup_options &opts, const backup_plan &plan, bool progress_on,
                     std::ostream &err) {
    backup_report rep;
    rep.plan = plan;
    rep.writers = opts.writers;
    rep.seconds = opts.seconds;

    progress prog(progress_on, err);
    // Declared before the machine, so it is destroyed after it: the machine's disk is backed by a
    // file in this folder.
    scratch_dir scratch(plan.scratch_parent, "vsk-backup-");
    atomic_output out(opts.out);
    std::string disk_file = scratch.file("disk.img");
    prog.start("copying the image for the machine's disk", 0, progress_unit::none);
    vsk::private_copy(opts.image, disk_file);
    prog.finish();
    check_interrupt();

    machine::platform_machine m;
    machine::disk_config cfg;
    cfg.name = "sda";
    // Cut down to whole sectors, which matters only when a partition was chosen: 1000000 bytes
    // become 1953 sectors, or 999936 bytes.
    cfg.size_bytes = plan.image_bytes / 512 * 512;
    cfg.backing_path = disk_file;
    for (const partition_entry &p : plan.partitions)
        cfg.partitions.push_back({p.number, p.start_sector, p.sectors});
    const machine::disk &disk = m.add_disk(cfg);
    m.load_driver();

    simfs_options fs;
    fs.block_size = plan.block_size;
    fs.write_through = true; // every overwrite reaches the disk while the copy runs
    struct super_block *sb = m.mount(disk.devt(plan.partition), fs);

    image_copy img;
    // Failures inside are kept in rep.error and an interrupt in the returned pointer, so the
    // shutdown below is reached either way.
    std::exception_ptr interrupt = run_keeping_interrupt(rep.error, [&] {
        machine::run_user_process("vsk", [&] {
            control_device ctl;
            ctl.set_kernel_functions();
            session_params params;
            params.major = MAJOR(disk.devt(plan.partition));
            params.minor = MINOR(disk.devt(plan.partition));
            params.device_path = disk.node(plan.partition);
            params.backing_base = scratch.file("backup");
            params.block_size = (uint32_t)sb->s_blocksize;
            snapshot_session s(ctl, params);
            rep.phase.started(s);
            auto devt = disk.devt(plan.partition);
            // Filled in only after the session has started, because the id and the snapshot time
            // come from it.
            snapshot_facts snap{device_identity(MAJOR(devt), MINOR(devt), plan.device_bytes,
                                                disk.node(plan.partition)),
                                plan.device_bytes,
                                s.id(),
                                s.reply().snapshot_time,
                                utc_now(),
                                params.block_size};

            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(opts.seconds));
            // Created after the snapshot, so the writes hit blocks it must preserve. Being
            // declared after the session, the pool is also destroyed first if the copy throws.
            writer_pool writers(sb, opts.writers, write_kind::random, nullptr, false, deadline);
            img =
                copy_full_image(ctl.sys(), m.snapshot_node(s.id()), snap, out.partial_path(), prog);
            // The deadline was fixed before the copy began, so only the remaining time is waited
            // out: with 10 seconds asked for and a 4-second copy, about 6 remain.
            prog.start_until("writers writing", deadline);
            writers.wait_for_deadline();
            prog.finish();
            check_interrupt();
            rep.writes = writers.writes();
            s.stop();
            rep.phase.finished(s, img.copy);
            // The IO thread writes each saved block once; new slots are zeroed with
            // fallocate where the host file system can (else their zeros count too).
            rep.phase.cow_blocks = s.backing_counters().bytes_written.load() / sb->s_blocksize;
        });
        // The snapshot is no longer needed here. The comparison uses the original image rather
        // than the machine's disk, which the writers have changed since.
        verify_image_copy(img, out.partial_path(), prog);
        rep.verification = img.verification;
        rep.difference = first_difference(opts.image, plan.device_offset, out.partial_path(),
                                          plan.device_bytes, prog);
        rep.equal = rep.difference.empty();
        if (rep.equal) {
            commit_image(out, opts.out, img);
            // Copied again because the commit adds the manifest's path and hash; the earlier copy
            // keeps the read-back results for a run whose comparison fails.
            rep.verification = img.verification;
        }
    });
    // The machine goes down before the scratch folder is removed, since its disk and the backing
    // file live there.
    shut_machine_down(m, scratch, prog, interrupt, rep.machine, rep.scratch_peak);
    prog.start("removing the scratch folder", 0, progress_unit::none);
    scratch.remove();
    return rep;
}

} // namespace vsk
