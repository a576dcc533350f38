#include "tools/image_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/errors.h"

namespace vsk {

namespace {

constexpr uint64_t sector_bytes = 512;
constexpr size_t mbr_entries_offset = 446;
constexpr size_t mbr_entry_bytes = 16;
constexpr uint8_t mbr_type_gpt = 0xEE;
constexpr uint32_t gpt_max_entries = 1024;
constexpr uint32_t gpt_max_entry_bytes = 4096;

constexpr uint64_t ext_super_offset = 1024;
constexpr size_t ext_magic_offset = 0x38;
constexpr size_t ext_log_block_size_offset = 0x18;
constexpr uint16_t ext_magic = 0xEF53;
constexpr uint32_t ext_max_log_block_size = 6; // 64 KiB, the largest ext allows

uint64_t le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

bool is_extended(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

std::vector<partition_entry> read_gpt(const image_source &image) {
    uint8_t header[92];
    if (!image.read(sector_bytes, header, sizeof(header)) || memcmp(header, "EFI PART", 8) != 0)
        throw usage_error("the protective MBR announces a GPT, but sector 1 holds no GPT header");
    uint64_t entries_lba = le(header + 72, 8);
    uint32_t count = (uint32_t)le(header + 80, 4);
    uint32_t entry_bytes = (uint32_t)le(header + 84, 4);
    if (count > gpt_max_entries || entry_bytes < 128 || entry_bytes > gpt_max_entry_bytes ||
        entry_bytes % 8)
        throw usage_error("the GPT header names an unusable partition array");

    std::vector<partition_entry> parts;
    std::vector<uint8_t> entry(entry_bytes);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t off = entries_lba * sector_bytes + (uint64_t)i * entry_bytes;
        if (!image.read(off, entry.data(), entry_bytes))
            throw usage_error("the GPT partition array lies beyond the end of the image");
        bool unused = true;
        for (int b = 0; b < 16; b++)
            unused &= entry[b] == 0;
        if (unused)
            continue;
        uint64_t first = le(entry.data() + 32, 8), last = le(entry.data() + 40, 8);
        if (last < first)
            throw usage_error("GPT partition " + std::to_string(i + 1) + " ends before it starts");
        parts.push_back({(int)i + 1, first, last - first + 1});
    }
    return parts;
}

} // namespace

image_file::image_file(const std::string &path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw usage_error(path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        throw usage_error(path + ": not a regular file");
    }
    size_ = (uint64_t)st.st_size;
    char probe;
    if (size_ && pread(fd_, &probe, 1, 0) != 1) {
        int err = errno;
        close(fd_);
        throw usage_error(path + ": " + strerror(err ? err : EIO));
    }
}

image_file::~image_file() {
    close(fd_);
}

bool image_file::read(uint64_t off, void *buf, size_t len) const {
    if (off > size_ || len > size_ - off)
        return false;
    auto *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t n = pread(fd_, p, len, (off_t)off);
        if (n <= 0)
            return false;
        p += n;
        off += (uint64_t)n;
        len -= (size_t)n;
    }
    return true;
}

std::vector<partition_entry> read_partition_table(const image_source &image) {
    uint8_t mbr[sector_bytes];
    if (!image.read(0, mbr, sizeof(mbr)) || mbr[510] != 0x55 || mbr[511] != 0xAA)
        return {};
    std::vector<partition_entry> parts;
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = mbr + mbr_entries_offset + i * mbr_entry_bytes;
        if (e[0] != 0x00 && e[0] != 0x80)
            return {}; // a boot sector without a partition table
        uint8_t type = e[4];
        if (type == mbr_type_gpt)
            return read_gpt(image);
        uint64_t start = le(e + 8, 4), sectors = le(e + 12, 4);
        if (type == 0 || sectors == 0 || is_extended(type))
            continue;
        parts.push_back({i + 1, start, sectors});
    }
    return parts;
}

std::optional<uint32_t> ext_block_size(const image_source &image, uint64_t offset,
                                       uint64_t length) {
    uint8_t super[ext_magic_offset + 2];
    if (length < ext_super_offset + sizeof(super) ||
        !image.read(offset + ext_super_offset, super, sizeof(super)))
        return std::nullopt;
    if (le(super + ext_magic_offset, 2) != ext_magic)
        return std::nullopt;
    uint32_t log = (uint32_t)le(super + ext_log_block_size_offset, 4);
    if (log > ext_max_log_block_size)
        return std::nullopt;
    return 1024U << log;
}

} // namespace vsk
