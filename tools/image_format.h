// SPDX-License-Identifier: GPL-2.0
// What the backup tool reads from a disk image before it boots a machine on
// it: the partition table, read with util-linux's libfdisk (MBR with its
// logical partitions, GPT with its checksums and backup header, 512- and
// 4096-byte sectors), and the file system's type and block size, probed with
// libblkid. All offsets and sizes are in bytes unless a name says sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vsk {

// A read-only view of an image file (or of a byte string, for tests).
class image_source {
  public:
    virtual ~image_source() = default;
    virtual uint64_t size() const = 0;
    // Reads len bytes at off; false when the range is not wholly inside.
    virtual bool read(uint64_t off, void *buf, size_t len) const = 0;
};

// An image file opened read-only; throws usage_error when it is missing,
// unreadable or not a regular file.
class image_file : public image_source {
  public:
    explicit image_file(const std::string &path);
    ~image_file() override;
    image_file(const image_file &) = delete;
    image_file &operator=(const image_file &) = delete;
    uint64_t size() const override { return size_; }
    bool read(uint64_t off, void *buf, size_t len) const override;

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

struct partition_entry {
    int number = 0;            // 1-based, as the table numbers it (logical ones from 5)
    uint64_t start_sector = 0; // 512-byte sectors from the start of the image
    uint64_t sectors = 0;      // in 512-byte sectors
};

struct partition_table {
    std::string label;                       // "dos" or "gpt"; empty when the image has no table
    uint32_t sector_size = 512;              // the table's own sector
    std::vector<partition_entry> partitions; // by number; extended containers left out
};

// The image's partition table, opened read-only. A GPT is read in 4096-byte
// sectors when its header lies at byte 4096 and not at 512. Throws
// usage_error for a table libfdisk cannot read.
partition_table read_partition_table(const std::string &path);

struct file_system_info {
    std::string type;                   // "ext4", "xfs", "vfat", ...; empty: none found
    std::optional<uint32_t> block_size; // as its superblock says
};

// The file system in [offset, offset + length) of the image, as libblkid
// finds it.
file_system_info probe_file_system(const std::string &path, uint64_t offset, uint64_t length);

} // namespace vsk
