// SPDX-License-Identifier: GPL-2.0
// The control-device fuzzer's input format, shared by the fuzz target and the
// seed writer.
//
// An input is a sequence of at most MAX_OPS operations, each:
//   u8  command    index into fuzz_commands (mod its size), or RAW_COMMAND
//   u32 raw        only after RAW_COMMAND: the command value itself
//   u8  where      where the argument points (enum user_place, mod its count)
//   u8  patch      0: none; else a user_place (minus 1) written as an address
//   u16 patch_at   only after a non-zero patch: byte offset of that address
//   u16 length     bytes of the record that follow (cut at the input's end)
//   ... the record
// All integers little-endian. Bytes past the last whole header are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/common/abi.h"

namespace fuzz {

constexpr int MAX_OPS = 16;
constexpr uint8_t RAW_COMMAND = 0xFF;
constexpr size_t MAX_RECORD = 16384; // the mapped record area

// The assigned commands, then values that name none (a known number with
// another size, the unassigned numbers, another type).
inline constexpr uint32_t fuzz_commands[] = {
    VSK_ASSIGNED_COMMANDS,
    VSK_IOW(38, 8),
    VSK_IOW(24, 4),
    VSK_IOW(43, 24),
    0x40082B20, // the version command's number under another type
};
constexpr size_t COMMAND_COUNT = sizeof(fuzz_commands) / sizeof(fuzz_commands[0]);

// Where an argument or an address inside a record points.
enum user_place : uint8_t {
    PLACE_NULL,      // address 0
    PLACE_MAPPED,    // the record at the start of a readable and writable area
    PLACE_SHORT,     // only `length` bytes mapped, an inaccessible page right after
    PLACE_UNMAPPED,  // an inaccessible page
    PLACE_READ_ONLY, // the record in read-only memory: copies in work, copies back fail
    PLACE_KERNEL,    // an address above user space
    PLACE_UNALIGNED, // the record at an odd offset of the mapped area
    PLACE_COUNT,
};

// Offset of the user address a command's record carries, or -1.
inline int address_field(uint32_t command) {
    switch (command) {
    case IOCTL_GET_VK_LIST2:
        return offsetof(session_list_request, entries);
    case IOCTL_GET_CHANGED_RECORDS:
    case IOCTL_GET_CHANGED_RECORDS_V2:
        return 16; // the request's entries
    case IOCTL_RUN_IO_THREAD:
        return offsetof(io_thread_request, buffer_address);
    case IOCTL_SET_STORE_EXTENTS:
        return offsetof(store_extents_request, extents);
    default:
        return -1;
    }
}

struct op {
    uint32_t command = 0;
    uint8_t where = PLACE_NULL;
    uint8_t patch = 0; // 0 none, else user_place + 1
    uint16_t patch_at = 0;
    std::vector<uint8_t> record;
};

inline std::vector<op> parse(const uint8_t *data, size_t size) {
    std::vector<op> ops;
    size_t at = 0;
    auto take = [&](void *out, size_t n) {
        if (size - at < n)
            return false;
        memcpy(out, data + at, n);
        at += n;
        return true;
    };
    while ((int)ops.size() < MAX_OPS) {
        op o;
        uint8_t selector;
        uint16_t length;
        if (!take(&selector, 1))
            break;
        if (selector == RAW_COMMAND) {
            if (!take(&o.command, 4))
                break;
        } else {
            o.command = fuzz_commands[selector % COMMAND_COUNT];
        }
        if (!take(&o.where, 1) || !take(&o.patch, 1))
            break;
        o.where %= PLACE_COUNT;
        o.patch %= PLACE_COUNT + 1;
        if (o.patch && !take(&o.patch_at, 2))
            break;
        if (!take(&length, 2))
            break;
        size_t n = length < size - at ? length : size - at;
        if (n > MAX_RECORD)
            n = MAX_RECORD;
        o.record.assign(data + at, data + at + n);
        at += n;
        ops.push_back(std::move(o));
    }
    return ops;
}

// The inverse, for writing seeds.
inline void append(std::string &out, const op &o) {
    auto put = [&](const void *p, size_t n) { out.append((const char *)p, n); };
    uint8_t selector = RAW_COMMAND;
    for (size_t i = 0; i < COMMAND_COUNT; i++)
        if (fuzz_commands[i] == o.command)
            selector = (uint8_t)i;
    put(&selector, 1);
    if (selector == RAW_COMMAND)
        put(&o.command, 4);
    put(&o.where, 1);
    put(&o.patch, 1);
    if (o.patch)
        put(&o.patch_at, 2);
    uint16_t length = (uint16_t)o.record.size();
    put(&length, 2);
    put(o.record.data(), o.record.size());
}

} // namespace fuzz
