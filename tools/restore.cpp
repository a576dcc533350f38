// SPDX-License-Identifier: GPL-2.0
// vsk restore: an image made by vsk backup written back onto a block device
// of this host (the device it was taken of, or a spare one at least as
// large): checked against its manifest first where it has one, then
// written, synced, read back and compared with the image. The target
// must be free: nothing mounted on it or on a partition of it, no holder
// (device-mapper, md, swap) and no exclusive opener; it stays claimed
// exclusively while it is written.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/copy.h"
#include "tools/errors.h"
#include "tools/host.h"
#include "tools/interrupt.h"
#include "tools/manifest.h"
#include "tools/progress.h"
#include "tools/report.h"
#include "tools/syscalls.h"
#include "tools/verify.h"

namespace vsk {

namespace {

namespace fs = std::filesystem;

uint64_t image_size(const std::string &image) {
    std::error_code ec;
    if (!fs::is_regular_file(image, ec))
        throw usage_error("IMAGE " + image + ": not a regular file");
    uint64_t bytes = fs::file_size(image, ec);
    if (ec || bytes == 0 || bytes % 512)
        throw usage_error("IMAGE " + image + " is " + std::to_string(bytes) +
                          " bytes, not a whole number of 512-byte sectors");
    if (access(image.c_str(), R_OK) != 0)
        throw usage_error("IMAGE " + image + ": " + strerror(errno));
    return bytes;
}

// Mounts on the target, on a partition of it, or on the disk it is part of.
void check_unmounted(const host_device &dev, const std::string &image) {
    const std::vector<mount_entry> mounts = host_mounts();
    std::vector<mount_entry> found = mounts_of(dev, mounts);
    for (const mount_entry &m : mounts)
        if (major(m.dev) != 0 && m.dev != dev.devt &&
            (disk_of(m.dev) == dev.devt || disk_of(dev.devt) == m.dev))
            found.push_back(m);
    if (!found.empty())
        throw usage_error("--device " + dev.path + " is in use: " + found.front().source +
                          " is mounted on " + found.front().mount_point +
                          "; writing under a mounted file system corrupts it: unmount it first");
    if (on_device(image, dev))
        throw usage_error("IMAGE " + image + " is on " + dev.path +
                          " itself: copy it to another device first");
}

// Holders of the device (device-mapper, md) as sysfs lists them.
std::string holders(const host_device &dev) {
    std::string list;
    std::error_code ec;
    std::string dir = "/sys/dev/block/" + std::to_string(major(dev.devt)) + ":" +
                      std::to_string(minor(dev.devt)) + "/holders";
    for (const auto &e : fs::directory_iterator(dir, ec))
        list += (list.empty() ? "" : ", ") + e.path().filename().string();
    return list;
}

// The target claimed exclusively: no mount, swapon or other exclusive
// opener can take it while the restore writes.
int claim(const host_device &dev) {
    int fd = open(dev.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    if (errno != EBUSY)
        throw run_error("cannot open " + dev.path + ": " + strerror(errno));
    std::string by = holders(dev);
    throw usage_error("--device " + dev.path + " is in use: " +
                      (by.empty() ? "another program holds it open exclusively (a swap area, "
                                    "a mount in another namespace, a partitioning tool)"
                                  : "it is held by " + by + " (device-mapper or md)") +
                      ": free it first");
}

// The image against the manifest vsk backup wrote beside it, every chunk
// read from the disk, before anything is written: a damaged manifest or a
// chunk that differs refuses the restore. An image without one (copied
// without it) goes on; the read-back after the copy compares the device
// with the image either way. Returns what was checked; empty: nothing.
std::string check_against_manifest(const std::string &image, progress &prog) {
    std::error_code ec;
    const std::string path = manifest_path(image);
    if (!fs::exists(path, ec))
        return {};
    loaded_manifest lm = verify_image_file(image, prog);
    return path + " (sha256 " + lm.sha256.substr(0, 12) + "...): every chunk matches";
}

// The first bytes of the device read back and compared with the image;
// throws run_error at the first chunk that differs. Returns the bytes compared.
uint64_t compare_with_image(const std::string &device, const std::string &image, uint64_t bytes,
                            progress &prog) {
    constexpr size_t chunk = 1 << 20;
    int dev = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    int img = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bad = dev < 0 || img < 0 ? std::string("cannot open them: ") + strerror(errno) : "";
    std::vector<char> a(chunk), b(chunk);
    prog.start("reading " + device + " back", bytes);
    uint64_t off = 0;
    for (; bad.empty() && off < bytes; off += chunk) {
        check_interrupt();
        size_t len = (size_t)std::min<uint64_t>(chunk, bytes - off);
        if (pread(dev, a.data(), len, (off_t)off) != (ssize_t)len ||
            pread(img, b.data(), len, (off_t)off) != (ssize_t)len ||
            memcmp(a.data(), b.data(), len))
            bad = "the " + std::to_string(len) + " bytes at byte " + std::to_string(off) +
                  " differ from the image, or cannot be read";
        prog.update(std::min(off + len, bytes));
    }
    prog.finish();
    if (dev >= 0)
        close(dev);
    if (img >= 0)
        close(img);
    if (!bad.empty())
        throw run_error(device + " read back after the restore: " + bad);
    return bytes;
}

struct restore_report {
    uint64_t image_bytes = 0, device_bytes = 0, verified_bytes = 0;
    copy_result copy;
    std::string manifest;
};

void print(const restore_options &o, const restore_report &r, std::ostream &out) {
    text_table t;
    t.row({"image", o.image + " (" + human_bytes(r.image_bytes) + ")"});
    t.row({"restored onto", o.device + " (" + human_bytes(r.device_bytes) + "), synced"});
    t.row({"copy", human_bytes(r.copy.bytes) + " in " + human_seconds(r.copy.seconds) + " (" +
                       fixed(r.copy.mib_per_second(), 1) + " MiB/s)"});
    t.row({"verified",
           human_bytes(r.verified_bytes) + " read back from " + o.device + " equal to the image"});
    if (!r.manifest.empty())
        t.row({"manifest", r.manifest});
    if (r.device_bytes > r.image_bytes)
        t.row({"beyond the image", human_bytes(r.device_bytes - r.image_bytes) + " of " + o.device +
                                       " left as they were"});
    t.print(out);
}

} // namespace

int run_restore(const restore_options &o, std::ostream &out, std::ostream &err) {
    restore_report r;
    r.image_bytes = image_size(o.image);
    host_device dev = open_host_device(o.device);
    r.device_bytes = dev.bytes;
    if (r.image_bytes > dev.bytes)
        throw usage_error("IMAGE " + o.image + " is " + human_bytes(r.image_bytes) + ", " +
                          o.device + " only " + human_bytes(dev.bytes) +
                          ": restore onto a device at least as large");
    check_unmounted(dev, o.image);
    int claimed = claim(dev);
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } keep{claimed};
    progress prog(progress_wanted(o.json, STDERR_FILENO), err);
    r.manifest = check_against_manifest(o.image, prog);
    const system_calls &sys = host_calls();
    r.copy = copy_device(sys, o.image, r.image_bytes, o.device, prog); // every byte, synced
    // The read-back comes from the device, not from the page cache the
    // copy filled; a whole disk's partitions are read again.
    ioctl(claimed, BLKFLSBUF, 0);
    ioctl(claimed, BLKRRPART, 0);
    r.verified_bytes = compare_with_image(o.device, o.image, r.image_bytes, prog);
    if (o.json) {
        nlohmann::json j = report_head("restore");
        j.update({{"image", o.image},
                  {"device", o.device},
                  {"image_bytes", r.image_bytes},
                  {"device_bytes", r.device_bytes},
                  {"copy_seconds", r.copy.seconds},
                  {"mib_per_second", r.copy.mib_per_second()},
                  {"verified_bytes", r.verified_bytes},
                  {"manifest", text_or_null(r.manifest)},
                  {"exit_status", exit_ok}});
        out << j.dump(2) << "\n";
    } else {
        print(o, r, out);
    }
    return exit_ok;
}

} // namespace vsk
