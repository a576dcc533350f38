// The vsk program as a person runs it: the demo verified end to end, a backup
// of a generated image equal to it, and the binary's exit status for bad
// arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

#include "platform/machine/host_files.h"
#include "tests/tools/tool_test_util.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t r = rng();
        memcpy(&v[i], &r, std::min<size_t>(8, n - i));
    }
    return v;
}

struct timespec mtime_of(const std::string &path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mtim;
}

nlohmann::json json_of(const vsk_run &r) {
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
}

TEST(vsk_demo, full_and_incremental_verified) {
    machine::temp_dir keep("vsk-demo-test-");
    vsk_run r = run_vsk_args(
        {"demo", "--disk-size", "16M", "--seconds", "1", "--keep", keep.path(), "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    EXPECT_TRUE(j["verified"].get<bool>());
    EXPECT_TRUE(j["full"]["verified"].get<bool>());
    EXPECT_TRUE(j["incremental"]["verified"].get<bool>());
    EXPECT_GT(j["writes"].get<uint64_t>(), 0u);
    EXPECT_GT(j["full"]["cow_blocks"].get<uint64_t>(), 0u) << "writers overwrote nothing";
    EXPECT_GT(j["incremental"]["records"].get<uint64_t>(), 0u);
    EXPECT_GT(j["incremental"]["ranges"].get<uint64_t>(), 0u);
    EXPECT_LT(j["incremental"]["bytes_copied"].get<uint64_t>(),
              j["full"]["bytes_copied"].get<uint64_t>());
    EXPECT_EQ(j["leaks"], 0);
    EXPECT_EQ(j["model_bug_reports"], 0);
    uint64_t p1 = j["disk"]["partitions"][0]["sectors"].get<uint64_t>() * 512;
    EXPECT_EQ(std::filesystem::file_size(keep.file("full.img")), p1);
    EXPECT_EQ(std::filesystem::file_size(keep.file("incremental.img")), p1);

    r = run_vsk_args({"demo", "--disk-size", "8M", "--seconds", "0.5", "--keep", keep.path()});
    EXPECT_EQ(r.status, 0) << "a second run over kept files: " << r.out << r.err;
}

TEST(vsk_demo, table_says_verified) {
    vsk_run r = run_vsk_args({"demo", "--disk-size", "8M", "--seconds", "0.5", "--writers", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verified: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("equal to the frozen state"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress on a stream that is no terminal";
}

TEST(vsk_backup, whole_generated_image_equal_and_untouched) {
    machine::temp_dir dir("vsk-backup-test-");
    std::vector<uint8_t> image = random_bytes(8 << 20, 1);
    write_file(dir.file("image"), image);
    auto before = mtime_of(dir.file("image"));
    vsk_run r = run_vsk_args({"backup", "--image", dir.file("image"), "--out", dir.file("out"),
                              "--writers", "3", "--seconds", "0.5", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    EXPECT_TRUE(j["verified"].get<bool>());
    EXPECT_GT(j["writes"].get<uint64_t>(), 0u);
    EXPECT_EQ(j["block_size_from"], "default");
    EXPECT_EQ(read_file(dir.file("out")), image);
    EXPECT_EQ(read_file(dir.file("image")), image);
    auto after = mtime_of(dir.file("image"));
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST(vsk_backup, partition_with_ext_blocks) {
    machine::temp_dir dir("vsk-backup-test-");
    std::vector<uint8_t> image = random_bytes(12 << 20, 2);
    const uint32_t p2_start = 6144, p2_sectors = 16384;
    std::fill(image.begin(), image.begin() + 512, 0);
    put_mbr_entry(image, 0, 0x83, 2048, 4096);
    put_mbr_entry(image, 1, 0x83, p2_start, p2_sectors);
    std::fill_n(image.begin() + (long)p2_start * 512, 4096, 0); // no stray superblock fields
    put_ext_super(image, (uint64_t)p2_start * 512, 1024);
    write_file(dir.file("image"), image);
    vsk_run r = run_vsk_args({"backup", "--image", dir.file("image"), "--out", dir.file("out"),
                              "--partition", "2", "--seconds", "0.5", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    EXPECT_EQ(j["block_size"], 1024);
    EXPECT_EQ(j["block_size_from"], "ext2 superblock");
    std::vector<uint8_t> want(image.begin() + (long)p2_start * 512,
                              image.begin() + (long)(p2_start + p2_sectors) * 512);
    EXPECT_EQ(read_file(dir.file("out")), want);
    EXPECT_EQ(read_file(dir.file("image")), image);
}

// The binary itself: status and message on stderr, as a shell sees them.
struct binary_case {
    const char *args;
    int status;
    const char *message; // on stderr, or nullptr
};

TEST(vsk_binary, exit_status_and_messages) {
    machine::temp_dir dir("vsk-binary-test-");
    const binary_case cases[] = {
        {"demo --writers none", 2, "--writers"},
        {"demo --disk-size 1K", 2, "--disk-size"},
        {"backup --image /nonexistent/image --out OUT", 2, "No such file or directory"},
        {"backup --out OUT", 2, "--image"},
        {"no-such-subcommand", 2, "no-such-subcommand"},
        {"--help", 0, nullptr},
        {"version", 0, nullptr},
    };
    for (const binary_case &c : cases) {
        std::string args = c.args;
        size_t at = args.find("OUT");
        if (at != std::string::npos)
            args.replace(at, 3, dir.file("out"));
        std::string cmd = std::string(VSK_BINARY) + " " + args + " >" + dir.file("stdout") + " 2>" +
                          dir.file("stderr");
        int raw = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << cmd;
        EXPECT_EQ(WEXITSTATUS(raw), c.status) << cmd;
        std::ifstream e(dir.file("stderr"));
        std::string err((std::istreambuf_iterator<char>(e)), {});
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << cmd << ": " << err;
        else
            EXPECT_EQ(err, "") << cmd;
    }
}

} // namespace
