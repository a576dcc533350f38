// SPDX-License-Identifier: GPL-2.0
// Helpers for the vsk tool's tests: images built in memory or in files, and
// running the whole program in-process with its output captured.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/errors.h"
#include "tools/image_format.h"

// An image_source over bytes in memory.
class memory_image : public vsk::image_source {
  public:
    explicit memory_image(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    bool read(uint64_t off, void *buf, size_t len) const override {
        if (off > bytes_.size() || len > bytes_.size() - off)
            return false;
        memcpy(buf, bytes_.data() + off, len);
        return true;
    }

  private:
    std::vector<uint8_t> bytes_;
};

inline void put_le(std::vector<uint8_t> &img, uint64_t off, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        img[off + i] = (uint8_t)(v >> (8 * i));
}

// An MBR entry i (0..3) of the given type.
inline void put_mbr_entry(std::vector<uint8_t> &img, int i, uint8_t type, uint32_t start,
                          uint32_t sectors) {
    uint64_t e = 446 + 16 * (uint64_t)i;
    img[e] = 0;
    img[e + 4] = type;
    put_le(img, e + 8, start, 4);
    put_le(img, e + 12, sectors, 4);
    img[510] = 0x55;
    img[511] = 0xAA;
}

// An ext superblock at byte 1024 of the region at offset, naming block_size.
inline void put_ext_super(std::vector<uint8_t> &img, uint64_t offset, uint32_t block_size) {
    uint32_t log = 0;
    while ((1024U << log) < block_size)
        log++;
    put_le(img, offset + 1024 + 0x18, log, 4);
    put_le(img, offset + 1024 + 0x38, 0xEF53, 2);
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct vsk_run {
    int status;
    std::string out, err;
};

// Runs vsk with the arguments (without the program name) in this process.
inline vsk_run run_vsk_args(const std::vector<std::string> &args) {
    std::vector<const char *> argv{"vsk"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int status = vsk::run_vsk((int)argv.size(), argv.data(), out, err);
    return {status, out.str(), err.str()};
}
