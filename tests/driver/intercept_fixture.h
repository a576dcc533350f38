// SPDX-License-Identifier: GPL-2.0
// Fixture for the interception tests: the module loaded, the multi-queue
// routine handed in as user space would, and memdisks that the test makes.
// Everything the test makes is gone before the leak check runs.
#pragma once

#include <string>
#include <vector>

#include "support/loaded_module.h"
#include "support/test_session.h"

#include "driver/common/globals.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "platform/semaphore.h"
#include "driver/control/kernel_functions.h"
#include "platform/blkdev.h"
#include "platform/model/memdisk.h"

class InterceptTest : public LoadedModuleTest {
  protected:
    static constexpr u32 B = 4096;
    static constexpr sector_t P1_START = 2048; // sectors
    static constexpr sector_t P_LEN = 8192;    // 4 MiB
    static constexpr sector_t P2_START = P1_START + P_LEN;

    void SetUp() override {
        LoadedModuleTest::SetUp();
        default_request_fn = blk_mq_submit_bio;
    }

    void TearDown() override {
        for (struct cow_session *cs : sessions_)
            free_live_session(cs);
        for (test_io_thread *t : threads_) {
            join_test_io_thread(t);
            delete t;
        }
        // The unload ends the change tracking, which still needs the disks.
        if (module_is_loaded(&__this_module)) {
            release_interception();
            EXPECT_EQ(unload_module(&__this_module), 0);
        }
        for (struct memdisk *md : disks_)
            memdisk_destroy(md);
        LoadedModuleTest::TearDown();
    }

    // A 16 MiB disk with two 4 MiB partitions (or the ones given).
    struct memdisk *make_disk(bool bio_based = false, const char *name = "sda",
                              std::vector<memdisk_partition> partitions = {}) {
        memdisk_options opts;
        opts.name = name;
        opts.size_bytes = 16 << 20;
        opts.partitions = {{P1_START, P_LEN}, {P2_START, P_LEN}};
        if (!partitions.empty())
            opts.partitions = partitions;
        opts.bio_based = bio_based;
        return make_disk_with(opts);
    }

    // A disk of the given options, destroyed by the fixture.
    struct memdisk *make_disk_with(const memdisk_options &opts) {
        struct memdisk *md = memdisk_create(opts);
        EXPECT_NE(md, nullptr);
        disks_.push_back(md);
        return md;
    }

    // A live session over partition partno, stopped and freed by the fixture.
    struct cow_session *session(struct memdisk *md, int partno, bool change_tracking = false,
                                s32 id = 1) {
        live_session_options opts;
        opts.block_size = B;
        opts.session_id = id;
        opts.change_tracking = change_tracking;
        struct cow_session *cs = make_live_session(memdisk_devt(md, partno), opts);
        EXPECT_NE(cs, nullptr);
        sessions_.push_back(cs);
        return cs;
    }

    // Stops a session made by session() before the fixture would.
    int stop(struct cow_session *cs) {
        std::erase(sessions_, cs);
        return free_live_session(cs);
    }

    // set_sb (with cow_request) / unset_sb under workLock, as the commands call them.
    int map(struct saved_sb *c, struct block_device *bdev) {
        down(&workLock);
        int ret = set_sb(c, bdev, cow_request);
        up(&workLock);
        return ret;
    }
    int unmap(struct saved_sb *c) {
        down(&workLock);
        int ret = unset_sb(c);
        up(&workLock);
        return ret;
    }

    test_io_thread *serve(struct cow_session *cs) {
        test_io_thread *t = new test_io_thread;
        start_test_io_thread(t, cs, nullptr);
        threads_.push_back(t);
        return t;
    }

    static std::string block_data(char c, u64 tag) {
        std::string s(B, c);
        std::string t = std::to_string(tag);
        s.replace(0, t.size(), t);
        return s;
    }

    std::vector<struct memdisk *> disks_;
    std::vector<struct cow_session *> sessions_;
    std::vector<test_io_thread *> threads_;
};
