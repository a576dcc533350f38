// SPDX-License-Identifier: GPL-2.0
#include "machine/machine.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/blkdev.h"
#include "platform/model/blkdev.h"
#include "platform/model/bugs.h"
#include "platform/model/devnodes.h"
#include "platform/model/hostfile.h"
#include "platform/model/kallsyms.h"
#include "platform/model/modules.h"

// The machine boots the driver: the control device's major and the release of
// the interception at unload are the driver's.
#include "driver/common/globals.h"

extern struct module __this_module;

namespace machine {

namespace {

std::string errno_text(long err) {
    return std::string(strerror((int)-err)) + " (" + std::to_string(err) + ")";
}

std::string log_text(uint64_t since) {
    std::string text;
    for (const printk_line &line : printk_lines_since(since))
        text += "  <" + std::to_string(line.level) + ">" + line.text + "\n";
    return text;
}

} // namespace

dev_t disk::devt(int partno) const {
    return memdisk_devt(md_, partno);
}

std::string disk::node(int partno) const {
    return "/dev/" + name_ + (partno ? std::to_string(partno) : "");
}

uint64_t disk::sectors(int partno) const {
    struct block_device *bdev = memdisk_bdev(md_, partno);
    return bdev ? bdev_nr_sectors(bdev) : 0;
}

uint64_t disk::start_sector(int partno) const {
    struct block_device *bdev = memdisk_bdev(md_, partno);
    return bdev ? bdev->bd_start_sect : 0;
}

platform_machine::platform_machine() : log_start_(printk_seq()), bugs_start_(platform_bug_count()) {
    hostfile_install_fallback(nullptr);
}

platform_machine::~platform_machine() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        simfs_unmount(*it);
    if (loaded_) {
        release_interception();
        unload_module(&__this_module);
    }
    for (auto it = disks_.rbegin(); it != disks_.rend(); ++it)
        memdisk_destroy((*it)->md_);
    for (const std::string &n : nodes_)
        unlink_node(n.c_str());
}

disk &platform_machine::add_disk(const disk_config &cfg) {
    memdisk_options opts;
    opts.name = cfg.name.c_str();
    opts.size_bytes = cfg.size_bytes;
    opts.bio_based = cfg.bio_based;
    opts.backing_path = cfg.backing_path.empty() ? nullptr : cfg.backing_path.c_str();
    struct memdisk *md = memdisk_create(opts);
    if (!md)
        throw std::runtime_error("could not create disk " + cfg.name);
    auto d = std::make_unique<disk>();
    d->md_ = md;
    d->name_ = cfg.name;
    disks_.push_back(std::move(d));
    disk &made = *disks_.back();

    for (const partition_config &p : cfg.partitions) {
        if (!blk_model_add_partition(memdisk_disk(md), p.number, p.start, p.nr_sectors))
            throw std::runtime_error("could not add partition " + std::to_string(p.number) +
                                     " of " + cfg.name);
    }
    int parts[MEMDISK_MINORS] = {0};
    int nparts = 1;
    for (const partition_config &p : cfg.partitions)
        parts[nparts++] = p.number;
    for (int i = 0; i < nparts; i++) {
        std::string node = made.node(parts[i]);
        long err = mknod_blk(node.c_str(), made.devt(parts[i]));
        if (err)
            throw std::runtime_error("mknod " + node + ": " + errno_text(err));
        nodes_.push_back(node);
    }
    return made;
}

struct super_block *platform_machine::mount(dev_t dev, const simfs_options &opts) {
    struct super_block *sb = simfs_mount(dev, &opts);
    if (IS_ERR(sb))
        throw std::runtime_error("mount of (" + std::to_string(MAJOR(dev)) + "," +
                                 std::to_string(MINOR(dev)) + "): " + errno_text(PTR_ERR(sb)));
    mounts_.push_back(sb);
    return sb;
}

void platform_machine::unmount(struct super_block *sb) {
    int err = simfs_unmount(sb);
    if (err)
        throw std::runtime_error(std::string("unmount of ") + sb->s_id + ": " + errno_text(err));
    std::erase(mounts_, sb);
}

void platform_machine::load_driver() {
    if (nodes_.end() == std::find(nodes_.begin(), nodes_.end(), control_node)) {
        long err = mknod_chr(control_node, MKDEV(COW_MAJOR, 0));
        if (err)
            throw std::runtime_error(std::string("mknod ") + control_node + ": " + errno_text(err));
        nodes_.push_back(control_node);
    }
    uint64_t since = printk_seq();
    memory_at_load_ = memory_snapshot();
    leaks_.clear();
    int err = load_module(&__this_module);
    if (err)
        throw std::runtime_error("the driver did not load: " + errno_text(err) + "\n" +
                                 log_text(since));
    loaded_ = true;
}

void platform_machine::unload_driver() {
    release_interception();
    int err = unload_module(&__this_module);
    if (err)
        throw std::runtime_error("the driver did not unload: " + errno_text(err));
    loaded_ = false;
    leaks_ = memory_leaks_since(memory_at_load_);
}

bool platform_machine::driver_loaded() const {
    return loaded_;
}

std::string platform_machine::driver_leaks() const {
    return leaks_;
}

shutdown_report platform_machine::shut_down() {
    shutdown_report r;
    auto note = [&r](const std::exception &e) {
        if (r.error.empty())
            r.error = e.what();
    };
    while (!mounts_.empty()) {
        struct super_block *sb = mounts_.back();
        try {
            unmount(sb);
        } catch (const std::exception &e) {
            note(e);
            mounts_.pop_back(); // left to the device's own release
        }
    }
    try {
        if (loaded_)
            unload_driver();
        r.unloaded = true;
        r.leaks = leaks_;
    } catch (const std::exception &e) {
        note(e);
    }
    r.bug_reports = bug_reports();
    return r;
}

std::string platform_machine::snapshot_node(int session_id) {
    std::string node = "/dev/vsk" + std::to_string(session_id);
    if (std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end())
        return node;
    long err = mknod_blk(node.c_str(), MKDEV(snapshot_major, (unsigned)session_id));
    if (err)
        throw std::runtime_error("mknod " + node + ": " + errno_text(err));
    nodes_.push_back(node);
    return node;
}

int platform_machine::bug_reports() const {
    return platform_bug_count() - bugs_start_;
}

std::vector<printk_line> platform_machine::log() const {
    return printk_lines_since(log_start_);
}

unsigned long kernel_symbol(const char *name) {
    return kallsyms_lookup_name(name);
}

namespace {
std::atomic<struct super_block *> store_fs{nullptr};
} // namespace

void set_store_file_system(struct super_block *sb) {
    store_fs = sb;
}

struct super_block *store_file_system() {
    return store_fs;
}

} // namespace machine
