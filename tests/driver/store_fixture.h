// SPDX-License-Identifier: GPL-2.0
// Fixture for backing-store tests: one session record (not listed), a host
// file as the store, and the IO thread's placement state and windows over a
// buffer of plain host memory, driven from the test's own thread.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/loaded_module.h"
#include "support/test_session.h"

#include "driver/maps/extent_map.h"
#include "driver/session/session.h"
#include "driver/store/placement.h"
#include "driver/store/user_buffer.h"
#include "platform/fs.h"
#include "platform/mm.h"
#include "platform/model/hostfile.h"
#include "platform/slab.h"

class StoreTest : public LoadedModuleTest {
  protected:
    static constexpr u32 B = 4096;                // block size
    static constexpr u32 N = VSK_CHUNK_SIZE / B;  // blocks per chunk
    static constexpr u32 BUFFER_SIZE = 64 * 1024; // read_ub one block, write_ub the rest
    static constexpr u32 WRITE_UB_SIZE = BUFFER_SIZE - B;

    void SetUp() override {
        LoadedModuleTest::SetUp();
        path_ = make_temp_file("vsk_store");
        ASSERT_FALSE(path_.empty());
        cs_ = make_test_session(B, 0, false, false);
        ASSERT_NE(cs_, nullptr);
        ASSERT_TRUE(init_extent_map(&map_));
        buffer_ = (char *)aligned_alloc(PAGE_SIZE, BUFFER_SIZE);
        read_ub_ = {buffer_, B, 0, 0, 0};
        write_ub_ = {buffer_ + B, WRITE_UB_SIZE, 0, 0, 0};
    }

    void TearDown() override {
        if (file_)
            fput(file_);
        free_extent_map(map_);
        free_test_session(cs_);
        free(buffer_);
        unlink(path_.c_str());
        LoadedModuleTest::TearDown();
    }

    // Opens the store with these options (counters are the fixture's own).
    void open_store(hostfile_options opts = {}) {
        opts.counters = &counters_;
        file_ = hostfile_open_file(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &opts);
        ASSERT_FALSE(IS_ERR_OR_NULL(file_));
        host_fd_ = hostfile_host_fd(file_); // tests may swap f_op later
    }

    // Stores data as one piece at a partition-relative sector, placed at
    // page_off in its page: processBVEC's result.
    int put(u64 sector, const std::string &data, unsigned page_off = 0) {
        struct page *page = alloc_page(GFP_KERNEL);
        memcpy((char *)page_address(page) + page_off, data.data(), data.size());
        struct bio_vec bv = {page, (unsigned)data.size(), page_off};
        int ret = processBVEC(cs_, &next_slot_, &read_ub_, &write_ub_, map_, file_, 1, sector, &bv);
        __free_page(page);
        return ret;
    }

    // Reads len bytes as one piece from a sector into *out: processBVEC's result.
    int get(u64 sector, unsigned len, std::string *out, unsigned page_off = 0) {
        struct page *page = alloc_page(GFP_KERNEL);
        memset(page_address(page), '?', PAGE_SIZE);
        struct bio_vec bv = {page, len, page_off};
        int ret = processBVEC(cs_, &next_slot_, &read_ub_, &write_ub_, map_, file_, 0, sector, &bv);
        out->assign((char *)page_address(page) + page_off, len);
        __free_page(page);
        return ret;
    }

    // Bytes of the host file as the host sees them.
    std::string host_bytes(off_t off, size_t len) const {
        std::string s(len, '\0');
        ssize_t n = pread(host_fd_, s.data(), len, off);
        s.resize(n < 0 ? 0 : (size_t)n);
        return s;
    }
    off_t host_size() const { return lseek(host_fd_, 0, SEEK_END); }

    static std::string bytes(char c, size_t n) { return std::string(n, c); }

    std::string path_;
    struct cow_session *cs_ = nullptr;
    struct extent_map *map_ = nullptr;
    struct file *file_ = nullptr;
    char *buffer_ = nullptr;
    struct user_buffer read_ub_ {};
    struct user_buffer write_ub_ {};
    u64 next_slot_ = 0;
    int host_fd_ = -1;
    hostfile_counters counters_;
};
