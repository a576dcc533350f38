// The start command on a mounted 2 TiB partition against the same start on a
// 2 GiB one: the sessions' maps grow with the device, everything else (the
// syncs, the freeze, the interception, the snapshot device) does not. Each
// iteration times one start; the stop after it is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "driver/control/commands.h"
#include "driver/control/globals.h"
#include "driver/control/kernel_functions.h"
#include "platform/blkdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/simfs.h"
#include "platform/syscalls.h"

extern struct module __this_module;

namespace {

constexpr u64 GiB = 1ULL << 30;
const char *const control_node = "/dev/vskctl";

using clock_type = std::chrono::steady_clock;

// A loaded module and a sparse RAM disk whose one partition is mounted.
struct start_machine {
    struct memdisk *md = nullptr;
    struct super_block *sb = nullptr;

    explicit start_machine(u64 partition_bytes) {
        mknod_chr(control_node, MKDEV(COW_MAJOR, 0));
        load_module(&__this_module);
        default_request_fn = blk_mq_submit_bio;
        memdisk_options opts;
        opts.name = "sdst";
        opts.size_bytes = partition_bytes + (2 << 20);
        opts.partitions = {{2048, partition_bytes / 512}};
        md = memdisk_create(opts);
        simfs_options fs;
        sb = simfs_mount(memdisk_devt(md, 1), &fs);
    }
    ~start_machine() {
        release_interception();
        unload_module(&__this_module);
        if (sb && !IS_ERR(sb))
            simfs_unmount(sb);
        memdisk_destroy(md);
        devnodes_clear();
    }
    bool ok() const { return md && sb && !IS_ERR(sb); }

    long command(unsigned int cmd, snapshot_request *req) const {
        int fd = sys_open(control_node, O_RDWR);
        long ret = sys_ioctl(fd, cmd, (unsigned long)req);
        sys_close(fd);
        return ret;
    }

    snapshot_request start_request() const {
        snapshot_request req;
        memset(&req, 0, sizeof(req));
        req.major = (s32)MAJOR(memdisk_devt(md, 1));
        req.minor = (s32)MINOR(memdisk_devt(md, 1));
        req.flags = USER_SPACE_FILE;
        strcpy(req.label, "bench");
        strcpy(req.real_device_path, "/dev/sdst1");
        strcpy(req.backing_file, "/backup/bench");
        return req;
    }
};

void BM_session_start(benchmark::State &state) {
    start_machine m((u64)state.range(0) * GiB);
    if (!m.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        snapshot_request req = m.start_request();
        auto start = clock_type::now();
        long ret = m.command(IOCTL_START_VK2, &req);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        if (ret != 0) {
            state.SkipWithError("start failed");
            break;
        }
        snapshot_request stop;
        memset(&stop, 0, sizeof(stop));
        stop.session_id = req.session_id;
        if (m.command(IOCTL_STOP_VK, &stop) != 0) {
            state.SkipWithError("stop failed");
            break;
        }
    }
}

} // namespace

// Arg: size of the partition in GiB.
BENCHMARK(BM_session_start)
    ->ArgName("GiB")
    ->Arg(2)
    ->Arg(2048)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
