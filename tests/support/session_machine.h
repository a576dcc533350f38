// SPDX-License-Identifier: GPL-2.0
// Fixture for tests of whole sessions: a loaded module, a disk with two
// partitions, a mounted simfs on the first, and helpers that issue the
// session commands through the control device.
#pragma once

#include <string>
#include <vector>

#include "support/loaded_module.h"

#include "driver/common/commands.h"
#include "platform/model/memdisk.h"

struct super_block;

class SessionMachineTest : public LoadedModuleTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A start request for partition partno of the disk.
    snapshot_request request(int partno = 1, u32 flags = USER_SPACE_FILE,
                             const std::string &base = "/backup/p1") const;
    // Commands through a fresh handle of the control device.
    long command(unsigned int cmd, void *arg) const { return ioctl_control(cmd, arg); }
    long start(snapshot_request *req) const { return command(IOCTL_START_VK2, req); }
    // Stops session id; the reply lands in *reply when given.
    long stop(int id, snapshot_request *reply = nullptr) const;

    int major() const;
    int minor(int partno) const;
    // "(major,minor)" of a partition, as the driver's lines print it.
    std::string devno(int partno) const;

    // Module removal; expected to succeed.
    void unload_now();
    // Module removal, then the disks go; called by TearDown unless done.
    void unload_and_release();

    // The disk's partitions (start, sectors); set before SetUp for others.
    std::vector<memdisk_partition> partitions_ = {{2048, 40 * 2048}, {42 * 2048, 16 * 2048}};
    bool bio_based_ = false; // the disk has a submit_bio of its own; set before SetUp
    struct memdisk *md_ = nullptr;
    struct super_block *sb_ = nullptr;
    std::string tmpdir_;
    bool released_ = false;
};
