// SPDX-License-Identifier: GPL-2.0
#include "tools/image_format.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/errors.h"
#include "tools/files.h"

namespace vsk {

namespace {

// Reads the partition table of a disk image through libfdisk and identifies the file system in a
// byte range of an image through libblkid. read_partition_table opens the path as an image_file
// first, which rejects unusable files, then finds the sector size from the raw bytes, hands it to
// libfdisk and returns the partitions in 512-byte units. probe_file_system stands apart and opens
// the path itself.
constexpr uint64_t sector_bytes = 512;
constexpr uint32_t large_sector_bytes = 4096;
constexpr unsigned mbr_type_gpt = 0xEE;

// A GPT header at byte 4096 and none at 512: the table counts 4096-byte sectors.
uint32_t table_sector_size(const image_file &img) {
    char sig[8];
    auto gpt_at = [&](uint64_t off) {
        // A read past the end of the image returns false, so a file too short for a header counts
        // as having none there.
        return img.read(off, sig, 8) && memcmp(sig, "EFI PART", 8) == 0;
    };
    // With a header at both places, or at neither (an MBR or no table), the answer is 512.
    return !gpt_at(sector_bytes) && gpt_at(large_sector_bytes) ? large_sector_bytes : sector_bytes;
}

// One deleter for three libfdisk types; the overload is picked by the pointer each unique_ptr
// holds.
struct fdisk_free {
    void operator()(fdisk_context *c) const { fdisk_unref_context(c); }
    void operator()(fdisk_table *t) const { fdisk_unref_table(t); }
    void operator()(fdisk_iter *i) const { fdisk_free_iter(i); }
};

std::vector<partition_entry> partitions_of(fdisk_context *cxt, const std::string &path,
                                           uint32_t sector_size) {
    fdisk_table *raw = nullptr;
    if (fdisk_get_partitions(cxt, &raw) != 0)
        throw usage_error(path + ": libfdisk cannot list the partitions of its table");
    std::unique_ptr<fdisk_table, fdisk_free> table(raw);
    std::unique_ptr<fdisk_iter, fdisk_free> it(fdisk_new_iter(FDISK_ITER_FORWARD));
    std::vector<partition_entry> parts;
    // Converts table sectors to 512-byte ones: with 4096-byte sectors the scale is 8, so a start
    // of 256 becomes 2048.
    uint64_t scale = sector_size / sector_bytes;
    fdisk_partition *pa = nullptr;
    while (fdisk_table_next_partition(table.get(), it.get(), &pa) == 0) {
        fdisk_parttype *type = fdisk_partition_get_type(pa);
        if (fdisk_is_label(cxt, DOS) && type && fdisk_parttype_get_code(type) == mbr_type_gpt)
            throw usage_error(path + ": its protective MBR announces a GPT, but neither the "
                                     "primary nor the backup GPT header is valid");
        // A container (an extended partition) only encloses logical partitions, which have entries
        // of their own. Entries without a start, size or number cannot be located and are left
        // out.
        if (fdisk_partition_is_container(pa) || !fdisk_partition_has_start(pa) ||
            !fdisk_partition_has_size(pa) || !fdisk_partition_has_partno(pa))
            continue;
        // libfdisk counts partitions from 0, the result from 1.
        parts.push_back({(int)fdisk_partition_get_partno(pa) + 1,
                         (uint64_t)fdisk_partition_get_start(pa) * scale,
                         (uint64_t)fdisk_partition_get_size(pa) * scale});
    }
    std::sort(parts.begin(), parts.end(), [](const partition_entry &a, const partition_entry &b) {
        return a.number < b.number;
    });
    return parts;
}

} // namespace

image_file::image_file(const std::string &path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw usage_error(path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Closed by hand before each throw, because the destructor does not run for an object
        // whose constructor throws.
        close(fd_);
        throw usage_error(path + ": not a regular file");
    }
    size_ = (uint64_t)st.st_size;
    char probe;
    // Reads one byte so that a file that opens but cannot be read fails here; an empty file has no
    // byte to try.
    if (size_ && pread(fd_, &probe, 1, 0) != 1) {
        // Saved before close, which may change errno. A read that returns 0 sets no errno, hence
        // the EIO.
        int err = errno;
        close(fd_);
        throw usage_error(path + ": " + strerror(err ? err : EIO));
    }
}

image_file::~image_file() {
    close(fd_);
}

bool image_file::read(uint64_t off, void *buf, size_t len) const {
    // Written without off + len, which could wrap. With a size of 1000, off 990 and len 20 fail
    // because only 10 bytes are left.
    if (off > size_ || len > size_ - off)
        return false;
    return pread_full(fd_, buf, len, off);
}

partition_table read_partition_table(const std::string &path) {
    image_file img(path); // the checks and messages of a plain open
    partition_table t;
    t.sector_size = table_sector_size(img);
    std::unique_ptr<fdisk_context, fdisk_free> cxt(fdisk_new_context());
    if (!cxt)
        throw run_error("libfdisk: no memory for a context");
    // Must come before the device is assigned, since libfdisk reads the label at that point.
    fdisk_save_user_sector_size(cxt.get(), t.sector_size, t.sector_size);
    int ret = fdisk_assign_device(cxt.get(), path.c_str(), 1);
    if (ret != 0)
        throw usage_error(path + ": libfdisk cannot open it: " + strerror(-ret));
    // An image without a table is no error: the caller gets the sector size and an empty list.
    if (!fdisk_has_label(cxt.get()))
        return t;
    t.label = fdisk_label_get_name(fdisk_get_label(cxt.get(), nullptr));
    t.partitions = partitions_of(cxt.get(), path, t.sector_size);
    return t;
}

file_system_info probe_file_system(const std::string &path, uint64_t offset, uint64_t length) {
    file_system_info info;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw usage_error(path + ": " + strerror(errno));
    blkid_probe pr = blkid_new_probe();
    if (pr && blkid_probe_set_device(pr, fd, (blkid_loff_t)offset, (blkid_loff_t)length) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
        blkid_probe_enable_partitions(pr, 0);
        const char *value = nullptr;
        // Anything but 0 (nothing found, an ambiguous result or an error) leaves info at its
        // defaults.
        if (blkid_do_safeprobe(pr) == 0) {
            // The value belongs to the probe, so it is copied into info before the probe is freed.
            if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0)
                info.type = value;
            if (blkid_probe_lookup_value(pr, "BLOCK_SIZE", &value, nullptr) == 0)
                info.block_size = (uint32_t)strtoul(value, nullptr, 10);
        }
    }
    if (pr)
        blkid_free_probe(pr);
    close(fd);
    return info;
}

} // namespace vsk
