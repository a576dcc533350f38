// SPDX-License-Identifier: GPL-2.0
#include "tools/host.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/errors.h"
#include "tools/image_format.h"
#include "tools/report.h"
#include "tools/syscalls.h"

namespace vsk {

namespace {

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescape_mount_path(const std::string &p) {
    std::string out;
    for (size_t i = 0; i < p.size(); i++) {
        // In "/mnt/my\040disk" the digits 040 are octal for 32, a space. The loop's own step
        // passes the backslash and i += 3 passes the digits. A backslash not followed by a digit
        // is copied as it is.
        if (p[i] == '\\' && i + 3 < p.size() && isdigit((unsigned char)p[i + 1])) {
            out += (char)std::stoi(p.substr(i + 1, 3), nullptr, 8);
            i += 3;
            continue;
        }
        out += p[i];
    }
    return out;
}

std::string mount_list(const std::vector<mount_entry> &list) {
    std::string t;
    for (const mount_entry &m : list)
        t += (t.empty() ? "" : ", ") + m.source + " (on " + m.mount_point + ")";
    return t;
}

} // namespace

bool host_module_loaded() {
    std::ifstream in("/proc/modules");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("vskdriver ", 0) == 0)
            return true;
    return false;
}

// Gives the whole disk of a partition, and d itself for anything else or when sysfs cannot be
// read.
dev_t disk_of(dev_t d) {
    // The sysfs entry is a link into the device tree, where a partition's folder lies inside its
    // disk's. For 8:1 it leads to sda/sda1, which has a "partition" file, and ../dev there holds
    // "8:0".
    std::string base =
        "/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d));
    if (access((base + "/partition").c_str(), F_OK) != 0)
        return d;
    std::ifstream in(base + "/../dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (in >> maj >> colon >> min && colon == ':')
        return makedev(maj, min);
    return d;
}

std::vector<mount_entry> parse_mountinfo(const std::string &text) {
    std::vector<mount_entry> list;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
        std::istringstream f(line);
        std::string id, parent, devno, root, point, word;
        if (!(f >> id >> parent >> devno >> root >> point))
            continue;
        // The number of optional fields varies and may be zero, so words are skipped up to the
        // lone "-". Type and source can only be found from there.
        while (f >> word && word != "-") {
        }
        mount_entry m;
        unsigned maj = 0, min = 0;
        // A line without the separator, without type and source, or with a malformed device number
        // is skipped; the others still count.
        if (word != "-" || !(f >> m.fs_type >> m.source) ||
            sscanf(devno.c_str(), "%u:%u", &maj, &min) != 2)
            continue;
        m.dev = makedev(maj, min);
        m.mount_point = unescape_mount_path(point);
        // The path was split into fields while still escaped, so a space inside a name could not
        // break the parse. Unescaping must come after that.
        m.source = unescape_mount_path(m.source);
        list.push_back(m);
    }
    return list;
}

std::vector<mount_entry> host_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

// Matches a mount either by its device number or by its source node. The second is needed for file
// systems such as btrfs, which report a number of their own instead of the block device's.
std::vector<mount_entry> mounts_of(const host_device &dev, const std::vector<mount_entry> &mounts) {
    std::vector<mount_entry> found;
    for (const mount_entry &m : mounts) {
        struct stat st {};
        bool node = !m.source.empty() && m.source[0] == '/' && stat(m.source.c_str(), &st) == 0 &&
                    S_ISBLK(st.st_mode) && st.st_rdev == dev.devt;
        if (m.dev == dev.devt || node)
            found.push_back(m);
    }
    return found;
}

// Returns quietly when the device itself has a mount; otherwise it throws a usage_error with the
// most useful hint it can give. The disk lookup is passed in, so the decision depends on sysfs
// only through that function.
void check_mounted_for_snapshot(const host_device &dev, const std::vector<mount_entry> &mounts,
                                dev_t (*disk)(dev_t)) {
    if (!mounts_of(dev, mounts).empty())
        return;
    std::vector<mount_entry> parts;
    for (const mount_entry &m : mounts)
        if (m.dev != dev.devt && major(m.dev) != 0 && disk(m.dev) == dev.devt)
            parts.push_back(m);
    const std::string head = "--device " + dev.path + ": no file system is mounted on it";
    // A whole disk was named while its partitions are mounted: for /dev/sda with /dev/sda1
    // mounted, the message suggests --device /dev/sda1.
    if (!parts.empty())
        throw usage_error(head + ", but on its partition " + mount_list(parts) +
                          ": the driver snapshots the device a file system is mounted on; "
                          "pass --device " +
                          parts.front().source);
    throw usage_error(head +
                      (dev.file_system.empty() ? " (and libblkid finds none on it)"
                                               : " (it holds " + dev.file_system + ")") +
                      ": the driver snapshots only a device with a file system mounted on "
                      "it; mount it (read-only will do), or copy it as it is while nothing "
                      "writes to it");
}

bool on_device(const std::string &path, const host_device &dev) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    // Matches in three ways: the path's file system is on dev itself, on a partition of dev, or on
    // the whole disk that dev is a partition of. Two partitions of one disk do not match: for sda1
    // and sda2, neither equals the other or the other's disk.
    return st.st_dev == dev.devt || disk_of(st.st_dev) == dev.devt ||
           disk_of(dev.devt) == st.st_dev;
}

// Checks in order that the process is root, that the module is loaded and that the control node is
// right, creating the node if it is missing. Root comes first because mknod needs it.
void prepare_host_control() {
    if (geteuid() != 0)
        throw usage_error("on a host, vsk runs as root (the driver's commands need CAP_SYS_ADMIN "
                          "and /proc/kallsyms shows addresses only to root)");
    if (!host_module_loaded())
        throw run_error("the vskdriver module is not loaded (modprobe vskdriver)");
    const char *node = host_calls().control_node();
    struct stat st {};
    // lstat does not follow links, so a symlink at the node's path fails the character device test
    // even if it points at the right device.
    if (lstat(node, &st) == 0) {
        if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(control_major, 0))
            throw run_error(std::string(node) + " is not the driver's control node (char " +
                            std::to_string(control_major) + ":0): remove it first");
        return;
    }
    // EEXIST means that another process made the node after the lstat above, which counts as
    // success.
    if (mknod(node, S_IFCHR | 0600, makedev(control_major, 0)) != 0 && errno != EEXIST)
        throw run_error(std::string("cannot make ") + node + ": " + strerror(errno));
}

host_device open_host_device(const std::string &path) {
    host_device d;
    d.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw usage_error("--device " + path + ": " + strerror(errno));
    if (!S_ISBLK(st.st_mode))
        throw usage_error("--device " + path + ": not a block device");
    // The device number is kept next to the path, so that later checks can tell whether the node
    // still names the same device.
    d.devt = st.st_rdev;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw usage_error("--device " + path + ": " + strerror(errno));
    uint64_t bytes = 0;
    int rc = ioctl(fd, BLKGETSIZE64, &bytes);
    close(fd);
    // A size of 0, as from a drive with no medium, leaves nothing to copy and is refused.
    if (rc != 0 || bytes == 0)
        throw usage_error("--device " + path + ": cannot read its size");
    d.bytes = bytes;
    file_system_info fs = probe_file_system(path, 0, bytes);
    d.file_system = fs.type;
    // A block size that is absent or outside 512 to 65536 bytes is ignored, and host_device's
    // default stands.
    if (fs.block_size && *fs.block_size >= 512 && *fs.block_size <= 65536)
        d.block_size = *fs.block_size;
    return d;
}

namespace {

constexpr uint64_t store_chunk = 128 << 10; // a slot of the backing file
constexpr uint64_t btrfs_magic = 0x9123683E;

// Rounds down to whole chunks: 200 KiB becomes 128 KiB, and anything under 128 KiB becomes 0.
uint64_t chunks_down(uint64_t bytes) {
    return bytes / store_chunk * store_chunk;
}

} // namespace

// Returns the size to allocate for a backing file on the copied device. A return of 0 means the
// store is not on it; note is then unchanged and wanted is not looked at.
uint64_t check_store(const std::string &dir, const host_device &dev, bool allowed, uint64_t wanted,
                     std::string &note) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw usage_error("--store " + dir + ": not a folder");
    if (!on_device(dir, dev))
        return 0;
    // The most the backing file can need, a slot for each chunk of the device, rounded up. A
    // device of 300000 bytes needs 3 chunks, or 393216 bytes.
    uint64_t every = (dev.bytes + store_chunk - 1) / store_chunk * store_chunk;
    if (!allowed)
        throw usage_error("--store " + dir + " is on " + dev.path +
                          ", the device being copied: the backing file would take up to " +
                          human_bytes(every) +
                          " of its free space while the snapshot lives, and every first write "
                          "to a block would cost a second write on the same device; choose a "
                          "folder on another device, or accept that with --store-on-device");
    uint64_t type = 0, free_bytes = 0;
    // A negative return is an errno with its sign turned, hence the -rc for strerror.
    if (int rc = host_calls().file_system_of(dir, type, free_bytes); rc < 0)
        throw usage_error("--store " + dir + ": cannot read its file system: " + strerror(-rc));
    if (type == btrfs_magic)
        throw usage_error("--store-on-device: " + dir +
                          " is on btrfs, which moves a file's blocks (copy on write, balance, "
                          "scrub repair): the backing file needs blocks that stay put; choose a "
                          "folder on another device");
    // Room is left for the file system's own writes while the snapshot lives.
    uint64_t room = chunks_down(free_bytes / 10 * 9);
    // A requested size is rounded up to whole chunks, so 200000 bytes become 262144. Without one,
    // half the free space is taken, but no more than every block needs: 10 GiB free and an 8 GiB
    // device give 5 GiB.
    uint64_t size = wanted ? (wanted + store_chunk - 1) / store_chunk * store_chunk
                           : std::min(chunks_down(free_bytes / 2), every);
    // Meets only the default size, as a requested one is at least one chunk. With 200 KiB free,
    // half is 100 KiB, which rounds down to 0.
    if (size < store_chunk)
        throw usage_error("--store " + dir + " has " + human_bytes(free_bytes) +
                          " free: too little for a backing file on the device");
    // Only a requested size can exceed the room, since the default stays within half of the free
    // space. With 10 GiB free the limit is 9 GiB.
    if (size > room)
        throw usage_error("--store-size " + human_bytes(size) + " does not fit " + dir + ": " +
                          human_bytes(free_bytes) + " free, of which at most " + human_bytes(room) +
                          " may go to the backing file");
    note = "the store is on the device being copied: " + human_bytes(size) +
           " allocated and written before the snapshot (the start waits for that), every first "
           "write to a block costs a second write on the same device, and a snapshot that "
           "overwrites more than that ends with an error (--store-size sets it; " +
           human_bytes(every) + " holds every block)";
    return size;
}

void check_out_on_device(const std::string &out, const host_device &dev, bool allowed,
                         std::string &note) {
    // The folder is checked instead of the file, because the image may not exist yet. A bare file
    // name means the current folder.
    std::string dir = std::filesystem::path(out).parent_path().string();
    if (!on_device(dir.empty() ? "." : dir, dev))
        return;
    std::string cost = "every block the copy writes into the image is first copied on write "
                       "into the backing file: the device takes each write of the image twice "
                       "and the store grows by up to the image's size";
    if (!allowed)
        throw usage_error("--out " + out + " is on " + dev.path +
                          ", the device being copied: " + cost +
                          "; choose a file on another device, or accept that with "
                          "--out-on-device");
    // Appends to the note, while check_store assigns it. Where both share one string, check_store
    // has to run first or this text is lost.
    note +=
        (note.empty() ? "" : "; ") + std::string("--out is on the device being copied: ") + cost;
}

} // namespace vsk
