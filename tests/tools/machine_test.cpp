// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tools/host_files.h"
#include "machine/machine.h"
#include "machine/process.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "platform/model/hostfile.h"
#include "platform/model/simfs.h"
#include "tools/syscalls.h"
#include "tests/tools/tool_test_util.h"

namespace {

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and the sequence repeats after 256
// bytes. Two buffers with different seeds differ at every offset, so data from the wrong buffer
// can't pass for the right one.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

// Returns the full timespec, so a rewrite within the same second can still show in the
// nanoseconds. The path must name an existing file.
struct timespec mtime_of(const std::string &path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mtim;
}

TEST(machine_host_files, private_copy_equal_sparse_and_apart) {
    vsk::temp_dir dir("vsk-copy-");
    std::string src = dir.file("src"), dst = dir.file("dst");
    // 8 MiB with data only at 1 MiB and in the last 4 KiB.
    int fd = open(src.c_str(), O_RDWR | O_CREAT, 0644);
    // Extending an empty file this way writes no data, so everything but the two blocks written
    // below stays a hole.
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    auto a = pattern(4096, 1), b = pattern(4096, 2);
    ASSERT_EQ(pwrite(fd, a.data(), a.size(), 1 << 20), 4096);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), (8 << 20) - 4096), 4096);
    close(fd);
    ASSERT_EQ(chmod(src.c_str(), 0444), 0); // opened read-only, so this is no obstacle
    auto before = read_file(src);
    auto src_mtime = mtime_of(src);

    vsk::private_copy(src, dst);
    EXPECT_EQ(read_file(dst), before);
    // The data is 8 KiB in an 8 MiB file. The 1 MiB bound leaves the host file system room for its
    // own block sizes, yet a copy with its holes written out would exceed it.
    EXPECT_LT(vsk::allocated_bytes(dst), 1u << 20) << "holes were filled";

    // Offset 0 is a hole in the source, so a copy that shared storage with it would show here as
    // changed source bytes. Opening for writing also needs a copy that did not take over the
    // source's 0444 mode, unless the test runs as root.
    fd = open(dst.c_str(), O_WRONLY);
    auto c = pattern(4096, 3);
    ASSERT_EQ(pwrite(fd, c.data(), c.size(), 0), 4096);
    close(fd);
    EXPECT_EQ(read_file(src), before);
    auto after_mtime = mtime_of(src);
    EXPECT_EQ(after_mtime.tv_sec, src_mtime.tv_sec);
    EXPECT_EQ(after_mtime.tv_nsec, src_mtime.tv_nsec);
}

TEST(machine_host_files, private_copy_refuses_an_existing_target) {
    vsk::temp_dir dir("vsk-copy-");
    write_file(dir.file("src"), pattern(512, 1));
    // The target gets another seed than the source, so the last check would notice if the refused
    // copy had overwritten it first.
    write_file(dir.file("dst"), pattern(512, 2));
    EXPECT_THROW(vsk::private_copy(dir.file("src"), dir.file("dst")), std::system_error);
    EXPECT_EQ(read_file(dir.file("dst")), pattern(512, 2));
}

TEST(machine_host_files, temp_dir_removed_unless_kept) {
    std::string kept;
    {
        vsk::temp_dir gone("vsk-tmp-");
        // A file inside makes the directory non-empty, so removing it has to take the contents
        // along.
        write_file(gone.file("f"), {1, 2, 3});
        kept = gone.path();
    }
    EXPECT_NE(access(kept.c_str(), F_OK), 0);
    {
        vsk::temp_dir stays("vsk-tmp-");
        stays.keep();
        kept = stays.path();
    }
    EXPECT_EQ(access(kept.c_str(), F_OK), 0);
    // After keep() the directory outlives its object, so the test has to delete it here.
    std::filesystem::remove_all(kept);
}

// A disk backed by a private copy takes the machine's writes; the image stays as it was.
TEST(machine_disk, image_overlay_never_writes_the_image) {
    vsk::temp_dir dir("vsk-overlay-");
    std::vector<uint8_t> image = pattern(4 << 20, 9);
    // The entry has to agree with cfg.partitions below: 4096 sectors from sector 2048, which is 1
    // MiB to 3 MiB of the 4 MiB image.
    put_mbr_entry(image, 0, 0x83, 2048, 4096);
    write_file(dir.file("image"), image);
    auto image_mtime = mtime_of(dir.file("image"));
    vsk::private_copy(dir.file("image"), dir.file("disk"));

    {
        // The machine lives in an inner scope so that it is destroyed before the backing file is
        // read back from the host.
        machine::platform_machine m;
        machine::disk_config cfg;
        cfg.size_bytes = image.size();
        cfg.backing_path = dir.file("disk");
        cfg.partitions = {{1, 2048, 4096}};
        const machine::disk &d = m.add_disk(cfg);
        EXPECT_EQ(d.node(1), "/dev/sda1");
        EXPECT_EQ(d.sectors(1), 4096u);
        EXPECT_EQ(d.start_sector(1), 2048u);
        machine::run_user_process("writer", [&] {
            int fd = sys_open(d.node(1).c_str(), O_RDWR);
            // A failing ASSERT returns from this lambda only; the checks after run_user_process
            // still run.
            ASSERT_GE(fd, 0);
            std::vector<uint8_t> ones(65536, 0xFF);
            EXPECT_EQ(sys_pwrite(fd, ones.data(), ones.size(), 0), 65536);
            std::vector<uint8_t> back(512);
            EXPECT_EQ(sys_pread(fd, back.data(), back.size(), 0), 512);
            EXPECT_EQ(back[0], 0xFF);
            sys_close(fd);
        });
    }
    auto disk = read_file(dir.file("disk"));
    // Offset 0 of the partition is byte 2048 * 512 = 1048576 of the disk. The pattern put 9 there,
    // since 1048576 * 7 is a multiple of 256, so 0xFF can only come from the write.
    EXPECT_EQ(disk[2048 * 512], 0xFF) << "the write reached the private copy";
    EXPECT_EQ(read_file(dir.file("image")), image);
    EXPECT_EQ(mtime_of(dir.file("image")).tv_nsec, image_mtime.tv_nsec);
}

// With a store file system, the tools' backing files are buffered files of
// it: a write is counted and stays in the cache until fsync gives it blocks.
TEST(machine_store, backing_files_on_a_model_file_system) {
    machine::platform_machine m;
    machine::disk_config cfg;
    cfg.size_bytes = 8 << 20;
    // The partition ends at sector 10240, within the 16384 sectors of the 8 MiB disk.
    cfg.partitions = {{1, 2048, 8192}};
    const machine::disk &d = m.add_disk(cfg);
    struct super_block *sb = m.mount(d.devt(1), simfs_options());
    // The store has to be set before the process creates its backing file. It is cleared again
    // before shut_down, because the super block belongs to a mount of this machine and the setting
    // would otherwise outlast it into later tests.
    machine::set_store_file_system(sb);
    hostfile_counters counters;
    machine::run_user_process("vsk", [&] {
        const vsk::system_calls &sys = vsk::model_calls();
        int fd = sys.create_backing_file("/tmp/base.cow_vsk1", &counters);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> block(4096, 0x5A);
        EXPECT_EQ(sys.pwrite(fd, block.data(), block.size(), 0), 4096);
        EXPECT_EQ(counters.bytes_written.load(), 4096);
        // The file is looked up by its last path component, not by the /tmp path it was created
        // with. A result of -1 means the first sector has no place on the disk yet, although the
        // write has already been counted.
        EXPECT_EQ(simfs_file_sector(sb, "base.cow_vsk1", 0), -1) << "no block before writeback";
        EXPECT_EQ(sys.fsync(fd), 0);
        EXPECT_GE(simfs_file_sector(sb, "base.cow_vsk1", 0), 0);
        sys.close(fd);
    });
    machine::set_store_file_system(nullptr);
    EXPECT_TRUE(m.shut_down().clean());
}

TEST(machine_driver, load_version_unload_without_leaks) {
    machine::platform_machine m;
    m.load_driver();
    EXPECT_TRUE(m.driver_loaded());
    m.unload_driver();
    EXPECT_FALSE(m.driver_loaded());
    // Leaks are asked for after the unload, when whatever the driver still holds counts as left
    // behind.
    EXPECT_EQ(m.driver_leaks(), "");
    EXPECT_EQ(m.bug_reports(), 0);
    bool seen = false;
    for (const printk_line &l : m.log())
        seen |= l.text.find("vsk driver loaded") != std::string::npos;
    EXPECT_TRUE(seen);
}

TEST(machine_process, exceptions_reach_the_joiner) {
    // The exception is thrown inside the simulated process and has to come out of run_user_process
    // in the caller.
    EXPECT_THROW(machine::run_user_process("thrower", [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    machine::run_user_process("parent", [] {
        machine::user_thread t([] { throw std::logic_error("y"); });
        // The join that rethrows still counts as a join, which the next line checks.
        EXPECT_THROW(t.join(), std::logic_error);
        EXPECT_TRUE(t.joined());
    });
}

TEST(machine_process, threads_share_the_process) {
    machine::run_user_process("parent", [] {
        // Starting at 0 makes a thread body that never ran show up as a mismatch. The join has to
        // come before the comparison, as the thread writes seen through a reference.
        pid_t tgid = current->tgid, seen = 0;
        machine::user_thread t([&] { seen = current->tgid; });
        t.join();
        EXPECT_EQ(seen, tgid);
    });
}

} // namespace
