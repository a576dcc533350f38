// SPDX-License-Identifier: GPL-2.0
// The fuzzer's user memory: areas whose ends border on inaccessible pages, so
// that records and the arrays they point to can be mapped, cut short,
// unmapped or read-only.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace fuzz {

constexpr size_t PAGE = 4096;
constexpr uintptr_t KERNEL_ADDRESS = 0xffff888000001000UL;

// `rw_pages` readable and writable pages, one inaccessible page, `ro_pages`
// read-only pages, one more inaccessible page.
class user_area {
  public:
    user_area(size_t rw_pages, size_t ro_pages)
        : rw_size_(rw_pages * PAGE), ro_size_(ro_pages * PAGE) {
        total_ = rw_size_ + PAGE + ro_size_ + PAGE;
        base_ = (char *)mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(base_, rw_size_, PROT_READ | PROT_WRITE);
        mprotect(ro(), ro_size_, PROT_READ);
    }
    ~user_area() { munmap(base_, total_); }
    user_area(const user_area &) = delete;
    user_area &operator=(const user_area &) = delete;

    bool contains(uintptr_t address) const {
        return address >= (uintptr_t)base_ && address < (uintptr_t)base_ + total_;
    }
    char *rw() const { return base_; }
    char *rw_end() const { return base_ + rw_size_; } // the first inaccessible byte
    char *ro() const { return base_ + rw_size_ + PAGE; }
    size_t rw_size() const { return rw_size_; }
    size_t ro_size() const { return ro_size_; }

    // Puts `bytes` (zero-filled to `size` where room allows) where `place` says
    // and returns the address to pass.
    uintptr_t place(uint8_t where, const std::vector<uint8_t> &bytes, size_t size) {
        switch (where) {
        case PLACE_MAPPED:
            return fill(rw(), rw_size_, bytes, size);
        case PLACE_SHORT: {
            size_t n = bytes.size() < rw_size_ ? bytes.size() : rw_size_;
            char *at = rw_end() - n;
            if (n)
                memcpy(at, bytes.data(), n);
            return (uintptr_t)at;
        }
        case PLACE_UNMAPPED:
            return (uintptr_t)rw_end();
        case PLACE_READ_ONLY: {
            mprotect(ro(), ro_size_, PROT_READ | PROT_WRITE);
            uintptr_t at = fill(ro(), ro_size_, bytes, size);
            mprotect(ro(), ro_size_, PROT_READ);
            return at;
        }
        case PLACE_KERNEL:
            return KERNEL_ADDRESS;
        case PLACE_UNALIGNED:
            return fill(rw() + 3, rw_size_ - 3, bytes, size);
        default:
            return 0;
        }
    }

  private:
    static uintptr_t fill(char *at, size_t room, const std::vector<uint8_t> &bytes, size_t size) {
        size_t want = size > bytes.size() ? size : bytes.size();
        if (want > room)
            want = room;
        memset(at, 0, want);
        if (!bytes.empty())
            memcpy(at, bytes.data(), bytes.size() < want ? bytes.size() : want);
        return (uintptr_t)at;
    }

    char *base_;
    size_t rw_size_, ro_size_, total_;
};

// User and kernel share the host's address space in the model, so an address
// a record carries must not reach the harness's own memory: one that lies in
// none of the given areas and below the kernel half is moved into a large
// inaccessible reservation, keeping its low bits.
class address_jail {
  public:
    static constexpr size_t SIZE = 1UL << 30;
    address_jail() {
        base_ = (char *)mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                             -1, 0);
    }
    ~address_jail() { munmap(base_, SIZE); }
    address_jail(const address_jail &) = delete;
    address_jail &operator=(const address_jail &) = delete;

    template <typename... Areas> uint64_t confine(uint64_t address, const Areas &...areas) const {
        if (address == 0 || address >= 0x0000800000000000ULL || (areas.contains(address) || ...))
            return address;
        return (uint64_t)(uintptr_t)base_ + address % SIZE;
    }

  private:
    char *base_;
};

// The address an op's patch writes into its record: a place in the arrays area.
inline uintptr_t patch_address(user_area &arrays, uint8_t patch) {
    static const std::vector<uint8_t> none;
    switch (patch - 1) {
    case PLACE_MAPPED:
        return (uintptr_t)arrays.rw();
    case PLACE_SHORT:
        return (uintptr_t)(arrays.rw_end() - 100); // one entry and a bit, then the hole
    case PLACE_READ_ONLY:
        return (uintptr_t)arrays.ro();
    case PLACE_UNALIGNED:
        return (uintptr_t)arrays.rw() + 5;
    default:
        return arrays.place(patch - 1, none, 0);
    }
}

} // namespace fuzz
