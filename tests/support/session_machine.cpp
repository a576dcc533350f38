// SPDX-License-Identifier: GPL-2.0
#include "support/session_machine.h"

#include <cstring>

#include "support/driver_fixture.h"

#include "platform/blkdev.h"
#include "platform/model/clock.h"
#include "platform/model/kallsyms.h"
#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/simfs.h"

namespace {
// Puts a loaded driver beside a mounted memdisk and sends it session commands through the control
// node. The module has to be loaded first, because the address of the submit routine is handed
// over by ioctl during setup. Release goes the other way: the module leaves before the file system
// and the disk, and released_ keeps TearDown from repeating a release the test already made.
constexpr uint64_t MiB = 1 << 20;
}

void SessionMachineTest::SetUp() {
    LoadedModuleTest::SetUp();
    // Stops retry for seconds and the thread wait lasts 30 s of model time.
    platform_set_clock_speed(1000);
    // As the tool does before its first start: the routine that multi-queue
    // disks, like the memdisk, go to after the interception.
    u64 submit = kallsyms_lookup_name("blk_mq_submit_bio");
    ASSERT_EQ(command(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, &submit), 0);
    memdisk_options opts;
    opts.name = "sdv";
    // 64 MiB is 131072 sectors; the default partitions end at sector 118784, so both fit.
    opts.size_bytes = 64 * MiB;
    opts.partitions = partitions_;
    opts.bio_based = bio_based_;
    md_ = memdisk_create(opts);
    ASSERT_NE(md_, nullptr);
    simfs_options fs;
    fs.block_size = 4096;
    sb_ = simfs_mount(memdisk_devt(md_, 1), &fs);
    ASSERT_FALSE(IS_ERR(sb_));
}

void SessionMachineTest::unload_now() {
    if (module_is_loaded(&__this_module)) {
        release_interception();
        EXPECT_EQ(unload_module(&__this_module), 0) << printk_dump();
    }
}

void SessionMachineTest::unload_and_release() {
    if (released_)
        return;
    released_ = true;
    unload_now();
    // SetUp may have stopped at a failed assertion, which leaves sb_ null or an error pointer.
    if (sb_ && !IS_ERR(sb_)) {
        EXPECT_EQ(simfs_unmount(sb_), 0);
    }
    sb_ = nullptr;
    if (md_)
        memdisk_destroy(md_);
    md_ = nullptr;
}

void SessionMachineTest::TearDown() {
    unload_and_release();
    LoadedModuleTest::TearDown();
}

snapshot_request SessionMachineTest::request(int partno, u32 flags, const std::string &base) const {
    snapshot_request req;
    memset(&req, 0, sizeof(req));
    req.major = major();
    req.minor = minor(partno);
    req.flags = flags;
    strcpy(req.label, "label");
    strcpy(req.real_device_path, ("/dev/sdv" + std::to_string(partno)).c_str());
    // base has to fit backing_file together with its terminator.
    strcpy(req.backing_file, base.c_str());
    strcpy(req.extra_path, "extra");
    req.user_data = 77;
    return req;
}

long SessionMachineTest::stop(int id, snapshot_request *reply) const {
    snapshot_request req;
    memset(&req, 0, sizeof(req));
    req.session_id = id;
    long ret = command(IOCTL_STOP_VK, &req);
    // The request doubles as the reply and is copied out even when the command fails, so callers
    // check the result first.
    if (reply)
        *reply = req;
    return ret;
}

int SessionMachineTest::major() const {
    return (int)MAJOR(memdisk_devt(md_, 0));
}

int SessionMachineTest::minor(int partno) const {
    return (int)MINOR(memdisk_devt(md_, partno));
}

std::string SessionMachineTest::devno(int partno) const {
    // Major 8 and minor 1 give "(8,1)".
    return "(" + std::to_string(major()) + "," + std::to_string(minor(partno)) + ")";
}
