// SPDX-License-Identifier: GPL-2.0
// Fixture for end-to-end scenarios on a snapshot machine: stamped writes whose
// generations say what the live disk and a snapshot must hold, and teardown
// that stops sessions, unloads and then checks that nothing was left.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/snapshot_machine.h"

#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/simfs.h"
#include "platform/time.h"

// Generations of the blocks [first, first + count) of one partition, written
// as simfs stamps. started: the last generation a write was begun with;
// done: the last one whose write returned. One writer per block at a time.
class stamped_blocks {
  public:
    stamped_blocks(const machine_partition &part, u64 first, u64 count)
        : part_(part), first_(first), started_(count), done_(count) {}

    u64 count() const { return started_.size(); }
    u64 block(u64 i) const { return first_ + i; }
    u32 done(u64 i) const { return done_[i].load(); }
    u32 started(u64 i) const { return started_[i].load(); }

    // Writes the next generation of block i: simfs's result.
    int write(u64 i) {
        u32 g = started_[i].load() + 1;
        started_[i].store(g);
        int ret = simfs_write_stamp(part_.sb, block(i), g);
        if (ret == 0)
            done_[i].store(g);
        return ret;
    }

    // Generation the live disk holds for block i (the disk itself, not the
    // file system's cache), or -1 when it holds no stamp of that block.
    long on_disk(u64 i) const {
        std::vector<char> buf(part_.sb->s_blocksize);
        uint64_t offset = (memdisk_bdev(part_.md, part_.partno)->bd_start_sect << 9) +
                          block(i) * part_.sb->s_blocksize;
        memdisk_read(part_.md, offset, buf.data(), buf.size());
        return decode(buf.data(), i);
    }

    // Generation in a block read from somewhere, -1 when it is no stamp of block i
    // (0 for a block of zeros: never written).
    long decode(const char *buf, u64 i) const {
        size_t len = part_.sb->s_blocksize;
        bool zeros = true;
        for (size_t k = 0; k < len && zeros; k++)
            zeros = buf[k] == 0;
        if (zeros)
            return 0;
        u64 b;
        u32 g;
        if (!simfs_stamp_decode(buf, len, &b, &g) || b != block(i))
            return -1;
        return g;
    }

    const machine_partition &part() const { return part_; }

  private:
    const machine_partition &part_;
    u64 first_;
    std::vector<std::atomic<u32>> started_, done_;
};

class ScenarioTest : public DriverTest {
  protected:
    void SetUp() override {
        load_on_setup_ = false;
        DriverTest::SetUp();
    }

    // Makes the machine and loads the module (kernel function addresses included).
    void boot(const machine_options &opts = machine_options()) {
        machine_ = std::make_unique<snapshot_machine>(opts);
        ASSERT_TRUE(machine_->ok());
        ASSERT_EQ(machine_->load(), 0) << printk_dump();
        loaded_ = true;
    }

    void TearDown() override {
        for (auto &s : sessions_) {
            if (s->id) {
                EXPECT_EQ(session_stop(s.get()), 0) << "vsk" << s->id;
            }
        }
        if (module_is_loaded(&__this_module)) {
            EXPECT_EQ(machine_->unload(), 0);
        }
        for (auto &s : sessions_)
            session_forget(s.get());
        machine_.reset();
        DriverTest::TearDown();
    }

    // A session record that lives until the teardown, which stops the
    // session when the test did not.
    tool_session &new_session() {
        sessions_.push_back(std::make_unique<tool_session>());
        return *sessions_.back();
    }

    snapshot_machine &machine() { return *machine_; }

    // Polls with the model clock until pred holds or 300 s of model time (6 s
    // of the host at 50x) passed: generous for a loaded machine.
    template <typename Pred> static bool eventually(Pred pred) {
        unsigned long end = jiffies + 300 * HZ;
        while (!pred()) {
            if (time_after(jiffies, end))
                return false;
            msleep(10);
        }
        return true;
    }

  private:
    std::unique_ptr<snapshot_machine> machine_;
    std::vector<std::unique_ptr<tool_session>> sessions_;
};
