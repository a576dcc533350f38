// SPDX-License-Identifier: GPL-2.0
// The start command on a mounted 2 TiB partition against the same start on a
// 2 GiB one: the sessions' maps grow with the device, everything else (the
// syncs, the freeze, the interception, the snapshot device) does not. Each
// iteration times one start; the stop after it is not timed.
//
// BM_session_start_cold_warm keeps the first start after a module load (cold:
// the driver's caches are empty) apart from later ones (warm), and runs the
// cold starts in both orders, so that neither device pays alone for being
// first; a 16 TiB partition is started warm too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "driver/common/commands.h"
#include "driver/common/globals.h"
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

// Sparse RAM disks of the given sizes, each with one mounted partition; the
// control node made once, the module loaded (and given the submit routine)
// by each iteration.
struct start_rig {
    std::vector<struct memdisk *> disks;
    std::vector<struct super_block *> sbs;

    explicit start_rig(std::initializer_list<u64> sizes) {
        mknod_chr(control_node, MKDEV(COW_MAJOR, 0));
        static const char *const names[] = {"sdc0", "sdc1", "sdc2", "sdc3"};
        size_t n = 0;
        for (u64 bytes : sizes) {
            memdisk_options opts;
            opts.name = names[n++ % 4];
            opts.size_bytes = bytes + (2 << 20);
            opts.partitions = {{2048, bytes / 512}};
            struct memdisk *md = memdisk_create(opts);
            simfs_options fs;
            disks.push_back(md);
            sbs.push_back(md ? simfs_mount(memdisk_devt(md, 1), &fs) : nullptr);
        }
    }
    ~start_rig() {
        for (size_t i = 0; i < disks.size(); i++) {
            if (sbs[i] && !IS_ERR(sbs[i]))
                simfs_unmount(sbs[i]);
            memdisk_destroy(disks[i]);
        }
        devnodes_clear();
    }
    bool ok() const {
        for (size_t i = 0; i < disks.size(); i++)
            if (!disks[i] || !sbs[i] || IS_ERR(sbs[i]))
                return false;
        return true;
    }

    // The module's load forgets the submit routine handed over before it.
    static void load() {
        load_module(&__this_module);
        default_request_fn = blk_mq_submit_bio;
    }

    // Seconds of one start of disk i's partition, then its untimed stop; < 0 on failure.
    double start_stop(size_t i) const {
        snapshot_request req;
        memset(&req, 0, sizeof(req));
        req.major = (s32)MAJOR(memdisk_devt(disks[i], 1));
        req.minor = (s32)MINOR(memdisk_devt(disks[i], 1));
        req.flags = USER_SPACE_FILE;
        strcpy(req.label, "bench");
        strcpy(req.real_device_path, "/dev/sdc");
        strcpy(req.backing_file, "/backup/bench");
        int fd = sys_open(control_node, O_RDWR);
        auto start = clock_type::now();
        long ret = sys_ioctl(fd, IOCTL_START_VK2, (unsigned long)&req);
        double spent = std::chrono::duration<double>(clock_type::now() - start).count();
        snapshot_request stop;
        memset(&stop, 0, sizeof(stop));
        stop.session_id = req.session_id;
        if (ret == 0 && sys_ioctl(fd, IOCTL_STOP_VK, (unsigned long)&stop) != 0)
            ret = -1;
        sys_close(fd);
        return ret == 0 ? spent : -1;
    }
};

constexpr int WARM_STARTS = 5; // of each device per iteration, after the cold ones

void BM_session_start_cold_warm(benchmark::State &state) {
    enum { SMALL, BIG, HUGE, DEVICES };
    const bool big_first = state.range(0) != 0;
    start_rig rig({2 * GiB, 2048 * GiB, 16384 * GiB});
    double cold[DEVICES] = {}, warm[DEVICES] = {};
    if (!rig.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        start_rig::load();
        double first = rig.start_stop(big_first ? BIG : SMALL);
        double second = rig.start_stop(big_first ? SMALL : BIG);
        bool failed = first < 0 || second < 0;
        cold[big_first ? BIG : SMALL] += first;
        cold[big_first ? SMALL : BIG] += second;
        double spent = first + second;
        for (int k = 0; k < WARM_STARTS && !failed; k++) {
            for (int d = 0; d < DEVICES; d++) {
                double t = rig.start_stop((size_t)d);
                failed |= t < 0;
                warm[d] += t;
                spent += t;
            }
        }
        unload_module(&__this_module);
        if (failed) {
            state.SkipWithError("start or stop failed");
            break;
        }
        state.SetIterationTime(spent);
    }
    double n = (double)state.iterations(), warm_n = n * WARM_STARTS;
    state.counters["cold_2GiB_us"] = 1e6 * cold[SMALL] / n;
    state.counters["cold_2TiB_us"] = 1e6 * cold[BIG] / n;
    state.counters["warm_2GiB_us"] = 1e6 * warm[SMALL] / warm_n;
    state.counters["warm_2TiB_us"] = 1e6 * warm[BIG] / warm_n;
    state.counters["warm_16TiB_us"] = 1e6 * warm[HUGE] / warm_n;
    state.counters["cold_ratio"] = cold[BIG] / cold[SMALL];
    state.counters["warm_ratio"] = warm[BIG] / warm[SMALL];
}

} // namespace

// Arg: 0 the 2 GiB partition's cold start first, 1 the 2 TiB one's first.
BENCHMARK(BM_session_start_cold_warm)
    ->ArgName("big_first")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Arg: size of the partition in GiB.
BENCHMARK(BM_session_start)
    ->ArgName("GiB")
    ->Arg(2)
    ->Arg(2048)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
