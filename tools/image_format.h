// What the backup tool reads from a disk image before it boots a machine on
// it: the partition table (MBR or GPT) and the block size of an ext2/3/4 file
// system. All offsets and sizes are in bytes unless a name says sectors.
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
    int number = 0;            // 1-based, as the table numbers it
    uint64_t start_sector = 0; // 512-byte sectors from the start of the image
    uint64_t sectors = 0;
};

// The primary partitions of an MBR, or the entries of a GPT behind a
// protective MBR; empty when the first sector holds no partition table.
// Throws usage_error for a GPT whose header or entries cannot be read.
std::vector<partition_entry> read_partition_table(const image_source &image);

// The block size that an ext2/3/4 superblock at byte 1024 of the region
// [offset, offset + length) names, or nothing when there is none there.
std::optional<uint32_t> ext_block_size(const image_source &image, uint64_t offset, uint64_t length);

} // namespace vsk
