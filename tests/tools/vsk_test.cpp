// SPDX-License-Identifier: GPL-2.0
// The vsk program as a person runs it: the demo verified end to end, a backup
// of a generated image equal to it with its manifest, vsk verify on damaged
// images and chains, and the binary's exit status for bad arguments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "tools/host_files.h"
#include "tests/tools/tool_test_util.h"
#include "tools/failure.h"
#include "tools/journal.h"
#include "tools/manifest.h"
#include "tools/report.h"
#include "tools/verify.h"

namespace {

// The same seed gives the same bytes on each run, since the sequence of mt19937_64 is fixed by the
// C++ standard, so a failure can be repeated. Each draw fills eight bytes.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t r = rng();
        // The last draw may be cut short: for n = 13 the second one, at i = 8, copies only 5 of
        // its 8 bytes, so nothing is written past the vector's end.
        memcpy(&v[i], &r, std::min<size_t>(8, n - i));
    }
    return v;
}

// Returns the full timespec, not just seconds, so that a write within the same second as the first
// look still shows. The path must exist.
struct timespec mtime_of(const std::string &path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mtim;
}

// The schema in docs/json-reports.md: per section, each key's type.
using schema = std::map<std::string, std::map<std::string, std::string>>;

// Builds the schema by reading the document line by line: a "## " heading opens a section and the
// table rows below it fill that section. If the document can't be opened the schema is empty, and
// expect_schema then fails on the first section it looks up.
schema read_schema() {
    std::ifstream f(std::string(VSK_SOURCE_DIR) + "/docs/json-reports.md");
    schema s;
    std::string line, section;
    while (std::getline(f, line)) {
        if (line.rfind("## ", 0) == 0)
            section = line.substr(3);
        // Only rows whose first cell starts with a backtick name a key; a table's title row and
        // its dashes are passed over here, as is plain text.
        if (line.rfind("| `", 0) != 0)
            continue;
        // For "| `seed` | number or null | text |" key_end is 7, so the key is the 4 characters
        // from 3. The next "| " is at 9, so the type starts at 11 and runs to the " |" at 25,
        // giving "number or null".
        size_t key_end = line.find('`', 3);
        size_t type_start = line.find("| ", key_end) + 2;
        size_t type_end = line.find(" |", type_start);
        s[section][line.substr(3, key_end - 3)] = line.substr(type_start, type_end - type_start);
    }
    return s;
}

// Compares a JSON value with a type as the document words it. A type word not listed here gives
// false, so a misspelt type in the document fails the test instead of passing unseen.
bool has_type(const nlohmann::json &v, const std::string &type) {
    // The suffix " or null" is 8 characters long: "number or null" has 14, so the first 6,
    // "number", go through the function again when the value is not null. The size must exceed 8
    // so that a type is left over.
    if (type.size() > 8 && type.substr(type.size() - 8) == " or null")
        return v.is_null() || has_type(v, type.substr(0, type.size() - 8));
    return type == "number"   ? v.is_number()
           : type == "string" ? v.is_string()
           : type == "bool"   ? v.is_boolean()
           : type == "object" ? v.is_object()
           : type == "array"  ? v.is_array()
                              : false;
}

// j has exactly the keys of the sections, each of its documented type.
void expect_schema(const nlohmann::json &j, const std::vector<std::string> &sections,
                   const std::string &where) {
    // Read on the first call and kept for the whole test process, so the document is parsed once
    // however many reports are checked.
    static const schema s = read_schema();
    // The sections are merged into one map, because a report is made of several of them. Insert
    // keeps the entry already there, so for a key named in two sections the type from the section
    // listed first counts.
    std::map<std::string, std::string> keys;
    for (const std::string &name : sections) {
        ASSERT_TRUE(s.count(name)) << "docs/json-reports.md has no section " << name;
        keys.insert(s.at(name).begin(), s.at(name).end());
    }
    for (const auto &[key, type] : keys) {
        // An ASSERT leaves only this function; the calling test goes on after it. The key has to
        // be known to exist before j[key] below, since reading a missing key of a const JSON
        // object is not defined.
        ASSERT_TRUE(j.contains(key)) << where << ": no " << key;
        EXPECT_TRUE(has_type(j[key], type))
            << where << "." << key << " is " << j[key].dump() << ", documented as " << type;
    }
    // The other direction: a key that the program reports but none of the given sections lists is
    // a failure too, so a new report key needs a row in the document.
    for (const auto &item : j.items())
        EXPECT_TRUE(keys.count(item.key())) << where << "." << item.key() << " is not documented";
}

// These must equal the document's headings, letter for letter after "## ", as expect_schema looks
// sections up by that text.
const std::string every = "Every report", phase = "A snapshot phase",
                  demo_phase = "A snapshot phase of the demo, besides",
                  shutdown = "The machine's shutdown (demo and backup)",
                  verification = "The verification of a backup";

// The last argument of parse turns exceptions off, so output that is not JSON becomes a discarded
// value and a test failure that shows what the program printed on both streams.
nlohmann::json json_of(const vsk_run &r) {
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
}

// vsk track status --json (and each entry of vsk status's tracking) as documented.
TEST(vsk_track, journal_report_as_documented) {
    vsk::temp_dir dir("vsk-track-test-");
    std::string j = dir.file("journal");
    vsk::journal_file::create(j, vsk::device_identity(8, 0, 1 << 20, "/dev/sda"));
    // One tracking run written by hand: a start, one "r" line, a fetch, a broken session, an image
    // and a stop. The counts expected below follow from it: one record, one image, one broken
    // entry, and no agent pid because the agent's last line says it stopped.
    vsk::journal_file(j).append("agent 10 started load1\nr 8 0 0 8\nfetched 0\n"
                                "broken the tracking session reported an error\n"
                                "image 1:2:3.4 0 load1 /b/base.img\nagent 10 stopped\n");
    // The report is put together here from the library's functions, without running the command,
    // so exit_status has to be added by hand for the schema to match.
    nlohmann::json report = vsk::report_head("track");
    report.update(vsk::journal_json(j, vsk::read_journal(j)));
    report["exit_status"] = 0;
    expect_schema(report, {every, "vsk track status"}, "track");
    EXPECT_EQ(report["records"], 1);
    EXPECT_EQ(report["images"], 1);
    EXPECT_TRUE(report["agent_pid"].is_null());
    EXPECT_EQ(report["broken"].size(), 1u);
}

TEST(vsk_demo, full_and_incremental_verified) {
    vsk::temp_dir keep("vsk-demo-test-");
    vsk_run r = run_vsk_args(
        {"demo", "--disk-size", "16M", "--seconds", "1", "--keep", keep.path(), "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    expect_schema(j, {every, "vsk demo", shutdown}, "demo");
    expect_schema(j["full"], {phase, demo_phase}, "demo.full");
    expect_schema(j["incremental"], {phase, demo_phase}, "demo.incremental");
    EXPECT_EQ(j["command"], "demo");
    EXPECT_TRUE(j["verified"].get<bool>());
    EXPECT_TRUE(j["full"]["verified"].get<bool>());
    EXPECT_TRUE(j["incremental"]["verified"].get<bool>());
    EXPECT_GT(j["writes"].get<uint64_t>(), 0u);
    EXPECT_GT(j["full"]["cow_blocks"].get<uint64_t>(), 0u) << "writers overwrote nothing";
    EXPECT_GT(j["incremental"]["records"].get<uint64_t>(), 0u);
    EXPECT_GT(j["incremental"]["ranges"].get<uint64_t>(), 0u);
    // The incremental must have copied less than the full snapshot, otherwise it would pass the
    // checks above while saving nothing.
    EXPECT_LT(j["incremental"]["bytes_copied"].get<uint64_t>(),
              j["full"]["bytes_copied"].get<uint64_t>());
    EXPECT_EQ(j["leaks"], 0);
    EXPECT_EQ(j["model_bug_reports"], 0);
    // Sectors are 512 bytes. Both images must have the whole first partition's size: the
    // incremental is kept as a complete image, not as a list of changed ranges.
    uint64_t p1 = j["disk"]["partitions"][0]["sectors"].get<uint64_t>() * 512;
    EXPECT_EQ(std::filesystem::file_size(keep.file("full.img")), p1);
    EXPECT_EQ(std::filesystem::file_size(keep.file("incremental.img")), p1);
    EXPECT_EQ(std::filesystem::status(keep.file("incremental.img")).permissions(),
              std::filesystem::status(keep.file("full.img")).permissions());
    EXPECT_EQ(j["kept_dir"], keep.path());

    // The kept folder already holds the images of the 16M run, so this smaller run has to replace
    // existing files with shorter ones.
    r = run_vsk_args({"demo", "--disk-size", "8M", "--seconds", "0.5", "--keep", keep.path()});
    EXPECT_EQ(r.status, 0) << "a second run over kept files: " << r.out << r.err;
}

// The copies outlast --seconds by far (the case of a large disk): the
// writers still write until both snapshots are copied, and each snapshot
// has blocks copied on write.
TEST(vsk_demo, every_snapshot_live_under_writes_when_copies_outlast_seconds) {
    // A hundredth of a second is meant to be over long before 64M is copied, so writers that
    // stopped at --seconds would leave the snapshots without live writes.
    vsk_run r = run_vsk_args({"demo", "--disk-size", "64M", "--seconds", "0.01", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    for (const char *p : {"full", "incremental"}) {
        EXPECT_GT(j[p]["blocks_written_live"].get<uint64_t>(), 0u) << p << ": " << r.out;
        EXPECT_GT(j[p]["cow_blocks"].get<uint64_t>(), 0u) << p << " saw no write: " << r.out;
        EXPECT_TRUE(j[p]["verified"].get<bool>()) << p;
    }
    // Shows that the case above really arose: the writers ran longer than they were asked to.
    EXPECT_GT(j["writers_seconds"].get<double>(), j["seconds"].get<double>());
}

// A failed host backup's JSON: the cause and the advice, no report keys.
TEST(vsk_backup, failed_host_run_json_as_documented) {
    // The facts are filled in by hand, so the explanation and its JSON are tested without a device
    // or a real failure.
    vsk::failure_facts f;
    f.what = "read of /dev/vsk1 at byte 35651584 failed: short read";
    f.session_id = 1;
    f.session_failed = true;
    f.session_error = "FILE IO ERROR";
    f.store = "/tmp/store/vsk-store-1-abcdef";
    f.store_free = 0;
    f.store_need = 64 << 20;
    f.device = "/dev/vda";
    nlohmann::json j = vsk::failure_json(
        "backup", {{"device", "/dev/vda"}, {"out", "/mnt/out/full.img"}}, vsk::explain_failure(f));
    expect_schema(j, {every, "A failed host run"}, "failed backup");
    EXPECT_EQ(j["exit_status"], 1);
    // The read error in f.what is only a symptom; the error text must also carry what the session
    // itself reported.
    EXPECT_NE(j["error"].get<std::string>().find("FILE IO ERROR"), std::string::npos) << j;
}

// The output of a shell command, "" when it failed.
std::string shell_output(const std::string &cmd) {
    std::string text;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return text;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        text += buf;
    // Whatever was printed is dropped when the command fails, so callers need only test for an
    // empty string.
    if (pclose(p) != 0)
        return {};
    // The trailing newline must go, because callers pass the text on as a device path in arguments
    // and in further commands.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// An image restored onto a block device (a loop device over a file larger
// than the image, filled with other bytes): every byte of the image is on it,
// its zeros too, and the rest of the device is as it was; a target that is
// not a block device or is too small is refused before anything is written.
TEST(vsk_restore, round_trip_onto_a_loop_device) {
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    vsk::temp_dir dir("vsk-restore-test-");
    // The sizes carry the test: a 4 MiB image, a 6 MiB device whose last 2 MiB must stay
    // untouched, and a 2 MiB device that is too small.
    std::vector<uint8_t> img = random_bytes(4 << 20, 33);
    std::fill(img.begin() + (1 << 20), img.begin() + (2 << 20), 0); // a run of zeros
    write_file(dir.file("full.img"), img);
    // Filled with 0xAA and not with zeros, so that a restore which skipped the image's run of
    // zeros would leave 0xAA there and fail the comparison.
    write_file(dir.file("disk"), std::vector<uint8_t>(6 << 20, 0xAA));
    write_file(dir.file("small"), std::vector<uint8_t>(2 << 20, 0xAA));
    std::string dev = shell_output("losetup -f --show " + dir.file("disk") + " 2>/dev/null");
    if (dev.empty())
        GTEST_SKIP() << "no loop device to be had";
    // This may come back empty while the first device was found; the test then goes on without the
    // real check of a target that is too small.
    std::string small = shell_output("losetup -f --show " + dir.file("small") + " 2>/dev/null");
    vsk_run r = run_vsk_args({"restore", dir.file("full.img"), "--device", dev});
    // The same restore once more onto the same device, this time for its JSON report; the result
    // on the device is the same.
    vsk_run json = run_vsk_args({"restore", dir.file("full.img"), "--device", dev, "--json"});
    // The target is the plain file behind the loop device and not the device, so it is refused for
    // its kind although it is large enough.
    vsk_run not_block =
        run_vsk_args({"restore", dir.file("full.img"), "--device", dir.file("disk")});
    // Preset to a status and a message that the checks at the end accept; a real run replaces them
    // if the second device exists.
    vsk_run too_small{2, "", "at least as large"}; // without a second loop device
    if (!small.empty())
        too_small = run_vsk_args({"restore", dir.file("full.img"), "--device", small});
    // Detached before the first ASSERT, since a failed ASSERT returns from the test and would
    // leave the loop devices attached to files in a folder about to go.
    shell_output("losetup -d " + dev);
    if (!small.empty())
        shell_output("losetup -d " + small);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("read back from " + dev + " equal to the image"), std::string::npos)
        << r.out;
    std::vector<uint8_t> disk = read_file(dir.file("disk"));
    ASSERT_EQ(disk.size(), 6u << 20);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), disk.begin()));
    // From 4 MiB, the image's end, to 6 MiB the device must still hold its first filling.
    EXPECT_TRUE(
        std::all_of(disk.begin() + (4 << 20), disk.end(), [](uint8_t b) { return b == 0xAA; }));
    ASSERT_EQ(json.status, 0) << json.out << json.err;
    nlohmann::json j = json_of(json);
    expect_schema(j, {every, "vsk restore"}, "restore");
    EXPECT_EQ(j["verified_bytes"], 4 << 20);
    EXPECT_EQ(not_block.status, 2) << not_block.err;
    EXPECT_NE(not_block.err.find("not a block device"), std::string::npos) << not_block.err;
    EXPECT_EQ(too_small.status, 2) << too_small.err;
    EXPECT_NE(too_small.err.find("at least as large"), std::string::npos) << too_small.err;
    // An exit status alone would not show that the refusal came before the first write, so the
    // small device's file is compared as a whole.
    EXPECT_EQ(read_file(dir.file("small")), std::vector<uint8_t>(2 << 20, 0xAA));
}

TEST(vsk_version, json_report) {
    vsk_run r = run_vsk_args({"version", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    expect_schema(j, {every, "vsk version"}, "version");
    EXPECT_EQ(j["tool_version"], j["version_text"]);
}

TEST(vsk_demo, table_says_verified) {
    vsk_run r = run_vsk_args({"demo", "--disk-size", "8M", "--seconds", "0.5", "--writers", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verified: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("equal to the frozen state"), std::string::npos) << r.out;
    // A carriage return would mean a progress line redrawn in place, which belongs on a terminal;
    // here the error stream is a string stream.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress on a stream that is no terminal";
}

TEST(vsk_backup, whole_generated_image_equal_and_untouched) {
    vsk::temp_dir dir("vsk-backup-test-");
    std::vector<uint8_t> image = random_bytes(8 << 20, 1);
    write_file(dir.file("image"), image);
    // Taken before the run, to show at the end that the source was not written to, not even with
    // the same bytes.
    auto before = mtime_of(dir.file("image"));
    vsk_run r = run_vsk_args({"backup", "--image", dir.file("image"), "--out", dir.file("out"),
                              "--writers", "3", "--seconds", "0.5", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    expect_schema(j, {every, "vsk backup", phase, shutdown}, "backup");
    expect_schema(j["verification"], {verification}, "backup.verification");
    EXPECT_TRUE(j["verified"].get<bool>());
    EXPECT_TRUE(j["verification"]["complete"].get<bool>());
    // 8 MiB in chunks of 1 MiB make 8 chunks. A full backup inherits no chunks from a base, hence
    // the null for inherited_check below.
    EXPECT_EQ(j["verification"]["read_back_bytes"], 8 << 20);
    EXPECT_EQ(j["verification"]["read_back_chunks"], 8);
    EXPECT_EQ(j["verification"]["inherited_check"], nullptr);
    EXPECT_EQ(j["verification"]["manifest"], dir.file("out") + ".manifest");
    vsk::loaded_manifest m = vsk::read_manifest(dir.file("out") + ".manifest");
    // The report and the manifest on disk must agree, since this hash is what an incremental
    // records to identify its base.
    EXPECT_EQ(j["verification"]["manifest_sha256"], m.sha256);
    EXPECT_EQ(m.m.image, "out");
    EXPECT_EQ(m.m.image_bytes, 8u << 20);
    EXPECT_EQ(m.m.session_id, j["session_id"].get<int>());
    EXPECT_FALSE(m.m.incremental());
    // The hashes are computed afresh from the source bytes in memory, so a manifest that described
    // a wrongly written image would not match. Chunk i starts at i << 20.
    for (size_t i = 0; i < m.m.chunks.size(); i++)
        EXPECT_EQ(m.m.chunks[i], vsk::hash_chunk(image.data() + (i << 20), 1 << 20)) << i;
    EXPECT_GT(j["writes"].get<uint64_t>(), 0u);
    EXPECT_EQ(j["block_size_from"], "default");
    EXPECT_EQ(j["partition"], nullptr);
    EXPECT_GT(j["scratch_peak_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(read_file(dir.file("out")), image);
    EXPECT_EQ(read_file(dir.file("image")), image);
    auto after = mtime_of(dir.file("image"));
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

// Zeroes one 4 KiB block of path at off, its modification time kept (bit rot).
void rot_block(const std::string &path, uint64_t off) {
    // Holds the times from before the damage; they are put back at the end.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Opening for both reading and writing keeps the rest of the file; opening for writing alone
    // would empty it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)off);
    std::vector<char> zeros(4096, 0);
    f.write(zeros.data(), (std::streamsize)zeros.size());
    // Closing flushes the zeros to the file. It must come before the times are set, as a later
    // write would move the modification time again.
    f.close();
    // The order that utimensat expects: access time first, then modification time.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A full image of the model's backup, whose table says what was verified;
// vsk verify passes it, then finds one rotted block and names its chunk.
TEST(vsk_verify, full_image_rotted_block_found) {
    vsk::temp_dir dir("vsk-verify-test-");
    write_file(dir.file("image"), random_bytes(6 << 20, 4));
    vsk_run b = run_vsk_args({"backup", "--image", dir.file("image"), "--out", dir.file("out"),
                              "--writers", "1", "--seconds", "0"});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_NE(b.out.find("6 of 6 chunks written, from the disk"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("every chunk of the image against its hash"), std::string::npos) << b.out;
    vsk_run ok = run_vsk_args({"verify", dir.file("out"), "--json"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    nlohmann::json j = json_of(ok);
    expect_schema(j, {every, "vsk verify"}, "verify");
    EXPECT_EQ(j["images"][0]["chunks_checked"], 6);
    EXPECT_EQ(j["images"][0]["bytes_read"], 6 << 20);

    // The block lies 12 KiB into the fifth chunk. The report has to name the chunk's start, 4 <<
    // 20 = 4194304, and not the damaged block's own offset.
    rot_block(dir.file("out"), (4 << 20) + (12 << 10));
    vsk_run bad = run_vsk_args({"verify", dir.file("out")});
    EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("NOT verified: verifying " + dir.file("out") +
                           ": the chunk at byte 4194304 (1048576 bytes) differs from its manifest"),
              std::string::npos)
        << bad.out;
    // The search includes "every" because the failure line itself contains "verified: " after
    // "NOT".
    EXPECT_EQ(bad.out.find("verified: every"), std::string::npos) << bad.out;
    j = json_of(run_vsk_args({"verify", dir.file("out"), "--json"}));
    expect_schema(j, {every, "vsk verify"}, "verify");
    EXPECT_EQ(j["bad_chunk_offset"], 4 << 20);
    EXPECT_FALSE(j["verified"].get<bool>());
    EXPECT_EQ(j["exit_status"], 1);
}

// What an incremental's report says it verified: "verified" only when every
// chunk was compared; a sample names its seed and what it left unread.
TEST(vsk_verify, incremental_report_says_what_was_checked) {
    // Filled in by hand, so that the wording and the JSON are tested without a backup. The level
    // is left at its default, which the JSON below reports as "sample".
    vsk::backup_verification v;
    v.incremental = true;
    v.written_chunks = v.read_back_chunks = 24;
    v.read_back_bytes = 24 << 20;
    v.inherited_chunks = 1000;
    v.inherited_checked = 64;
    v.seed = 123456789;
    v.manifest = "/b/incr.img.manifest";
    v.manifest_sha256 = std::string(64, 'a');
    // Joins the table's rows into one string, a "name: value" line for each, so that the checks
    // can search both cells at once.
    auto text = [](const vsk::backup_verification &b) {
        std::string all;
        for (const auto &row : b.rows())
            all += row[0] + ": " + row[1] + "\n";
        return all;
    };
    nlohmann::json j = v.json();
    expect_schema(j, {verification}, "sampled");
    EXPECT_FALSE(j["complete"].get<bool>());
    EXPECT_EQ(j["seed"], 123456789);
    EXPECT_EQ(j["inherited_check"], "sample");
    std::string t = text(v);
    // 24 written and 64 inherited chunks were read, but 1000 - 64 = 936 were not. So the word
    // "verified" may not appear anywhere, and the unread number must be given along with the
    // command that reads the rest.
    EXPECT_EQ(t.find("verified"), std::string::npos) << t;
    EXPECT_NE(t.find("64 of 1000 inherited chunks"), std::string::npos) << t;
    EXPECT_NE(t.find("seed 123456789"), std::string::npos) << t;
    EXPECT_NE(t.find("unchecked: 936 inherited chunks not read (vsk verify /b/incr.img"),
              std::string::npos)
        << t;

    v.level = vsk::inherited_check::full;
    // All 1000 inherited chunks now count as read, which together with the full level makes the
    // check complete.
    v.inherited_checked = 1000;
    j = v.json();
    expect_schema(j, {verification}, "full");
    EXPECT_TRUE(j["complete"].get<bool>());
    // The seed is still set in the struct; the report must leave it out because of the level, not
    // because it is zero.
    EXPECT_EQ(j["seed"], nullptr) << "no sample was drawn";
    t = text(v);
    EXPECT_NE(t.find("verified: every chunk of the image"), std::string::npos) << t;
    EXPECT_EQ(t.find("seed"), std::string::npos) << t;
}

// With several reads in flight, the check names the lowest chunk that
// differs, as a check one chunk at a time would, and counts only those that
// matched.
TEST(vsk_verify, check_names_the_lowest_bad_chunk) {
    vsk::temp_dir dir("vsk-verify-test-");
    std::vector<uint8_t> data = random_bytes(48 << 20, 5);
    // The hashes are taken before the damage below; the other way round they would describe the
    // damaged bytes and each chunk would match.
    std::vector<vsk::chunk_hash> want;
    for (size_t off = 0; off < data.size(); off += 1 << 20)
        want.push_back(vsk::hash_chunk(data.data() + off, 1 << 20));
    // One bit is flipped in each of four chunks. They include the neighbours 9 and 10, which are
    // likely to be read at the same time, so chunk 10 may well be found bad first.
    for (uint64_t mib : {40, 9, 47, 10})
        data[(mib << 20) + 77] ^= 1;
    write_file(dir.file("img"), data);
    std::ostringstream sink;
    vsk::progress quiet(false, sink);
    try {
        // With nullptr instead of a list the whole image is checked, and chunk 9 is the lowest of
        // the four bad ones.
        vsk::check_chunks(dir.file("img"), data.size(), 1 << 20, want, nullptr, "checking",
                          "differs", quiet);
        FAIL() << "four bad chunks passed";
    } catch (const vsk::chunk_mismatch &e) {
        EXPECT_EQ(e.offset, 9u << 20) << e.what();
    }
    // Of the bad chunks only 40 is on this list, so 9 must not be reported: chunks off the list
    // are not to be judged.
    std::vector<uint64_t> some{0, 3, 8, 11, 40, 41};
    try {
        vsk::check_chunks(dir.file("img"), data.size(), 1 << 20, want, &some, "checking", "differs",
                          quiet);
        FAIL() << "chunk 40 passed";
    } catch (const vsk::chunk_mismatch &e) {
        EXPECT_EQ(e.offset, 40u << 20) << e.what();
    }
    // The same list without chunk 40. All five chunks match, so the call returns counts instead of
    // throwing: 5 chunks, 5 MiB.
    std::vector<uint64_t> good{0, 3, 8, 11, 41};
    vsk::chunk_check c = vsk::check_chunks(dir.file("img"), data.size(), 1 << 20, want, &good,
                                           "checking", "differs", quiet);
    EXPECT_EQ(c.chunks, 5u);
    EXPECT_EQ(c.bytes, 5u << 20);
}

// An image of 3 MiB with its manifest, data filled with fill, on base (an
// image name in dir) when base is not empty; returns the manifest's SHA-256.
std::string make_image(const vsk::temp_dir &dir, const std::string &name, uint8_t fill,
                       const std::string &base) {
    // The size is a whole number of 1 MiB chunks, which lets the loop below hash a full chunk at
    // each step without a short last one.
    std::vector<uint8_t> data(3 << 20, fill);
    // Changes the third chunk only; the first two have equal contents.
    data[(2 << 20) + 5] = (uint8_t)(fill + 1); // the chunks differ
    write_file(dir.file(name), data);
    vsk::image_manifest m;
    m.image = name;
    m.image_bytes = data.size();
    m.device = "8:0 3145728 /dev/sda";
    m.block_size = 4096;
    for (size_t off = 0; off < data.size(); off += 1 << 20)
        m.chunks.push_back(vsk::hash_chunk(data.data() + off, 1 << 20));
    if (!base.empty()) {
        m.base_path = "/elsewhere/" + base; // found beside the image
        // The link to the base is the hash of its manifest, so the base must have been made first.
        // Making the base again with other contents changes that hash and breaks the link of
        // images made before.
        m.base_sha256 = vsk::read_manifest(dir.file(base) + ".manifest").sha256;
    }
    std::string text = vsk::manifest_text(m);
    write_file(dir.file(name) + ".manifest", std::vector<uint8_t>(text.begin(), text.end()));
    // Reading the manifest back also checks that the text just written can be parsed, and gives
    // the hash as a reader sees it.
    return vsk::read_manifest(dir.file(name) + ".manifest").sha256;
}

// full <- incr1 <- incr2: the chain verifies link by link; a base swapped
// for another full image with a whole manifest of its own, a manifest
// damaged or missing, and a missing base are each refused with exit 1.
TEST(vsk_verify, chain_checked_link_by_link) {
    vsk::temp_dir dir("vsk-verify-test-");
    // The order matters: each image reads its base's manifest while it is made.
    make_image(dir, "full.img", 1, "");
    make_image(dir, "incr1.img", 2, "full.img");
    make_image(dir, "incr2.img", 3, "incr1.img");
    vsk_run r = run_vsk_args({"verify", dir.file("incr2.img"), "--chain"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("every chunk of 3 images"), std::string::npos) << r.out;

    struct broken_case {
        const char *name;
        std::function<void()> make; // breaks the chain
        const char *message;
    };
    // Each case does one kind of harm to a whole chain and names the text that the report must
    // contain. In the swapped link, incr1.img gets other contents and a matching manifest, so only
    // the hash recorded in incr2.img's manifest can tell.
    std::vector<broken_case> cases = {
        {"swapped link", [&] { make_image(dir, "incr1.img", 9, "full.img"); },
         "the chain is broken at "},
        {"damaged manifest",
         [&] {
             auto t = read_file(dir.file("full.img.manifest"));
             // One flipped bit in the middle of the manifest is enough; its size stays the same.
             t[t.size() / 2] ^= 1;
             write_file(dir.file("full.img.manifest"), t);
         },
         "is damaged"},
        {"missing manifest", [&] { unlink(dir.file("full.img.manifest").c_str()); }, "no manifest"},
        {"missing base", [&] { unlink(dir.file("incr1.img").c_str()); }, "is missing"},
    };
    for (const broken_case &c : cases) {
        // The chain is built anew for each case, because the case before it changed or deleted
        // files that these three calls write again.
        make_image(dir, "full.img", 1, "");
        make_image(dir, "incr1.img", 2, "full.img");
        make_image(dir, "incr2.img", 3, "incr1.img");
        c.make();
        vsk_run bad = run_vsk_args({"verify", dir.file("incr2.img"), "--chain"});
        EXPECT_EQ(bad.status, 1) << c.name << ": " << bad.out << bad.err;
        EXPECT_NE(bad.out.find(c.message), std::string::npos) << c.name << ": " << bad.out;
        // Without --chain only the named image and its manifest are checked, so harm done further
        // down the chain must not make this fail.
        EXPECT_EQ(run_vsk_args({"verify", dir.file("incr2.img")}).status, 0)
            << c.name << ": the image alone is whole";
    }
}

TEST(vsk_backup, partition_with_ext_blocks) {
    vsk::temp_dir dir("vsk-backup-test-");
    std::vector<uint8_t> image = random_bytes(12 << 20, 2);
    // Partition 2 starts right behind partition 1, at 2048 + 4096 = 6144 sectors or 3 MiB, and is
    // 8 MiB long. It ends at 11 MiB of 12, so a copy that ran on to the image's end would be too
    // long.
    const uint32_t p2_start = 6144, p2_sectors = 16384;
    // Clears the random bytes from the first sector, so that the two partition entries not set
    // below are empty. It must come before the entries are put in.
    std::fill(image.begin(), image.begin() + 512, 0);
    put_mbr_entry(image, 0, 0x83, 2048, 4096);
    put_mbr_entry(image, 1, 0x83, p2_start, p2_sectors);
    std::fill_n(image.begin() + (long)p2_start * 512, 4096, 0); // no stray superblock fields
    // Written after the clearing above, which covers the superblock's place at byte 1024 of the
    // partition. The size differs from the usual 4096 so that it is seen to come from the
    // superblock.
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

// Names in a folder, sorted.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file whose name starts with prefix somewhere under dir.
bool has_file(const std::string &dir, const std::string &prefix) {
    // With the error code a folder that can't be opened gives an empty walk and so false, where
    // the plain form would throw. The waiting loops below may ask before anything is there.
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The binary started with args, stdout and stderr into files.
pid_t start_binary(const std::vector<std::string> &args, const std::string &out,
                   const std::string &err) {
    // The child becomes the program and the parent gets its pid at once, which lets a test send a
    // signal in the middle of the run. The caller has to collect the child with wait_exit.
    pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        std::vector<char *> argv{const_cast<char *>(VSK_BINARY)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(VSK_BINARY, argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffers copied from
        // the test process; 127 is what a shell gives for a command it can't run.
        _exit(127);
    }
    return pid;
}

// The exit status of pid, or -1 (after a SIGKILL) when it has not ended in 120 s.
int wait_exit(pid_t pid) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int raw = 0;
    // With WNOHANG waitpid gives 0 as long as the child runs, so the loop polls every 10 ms until
    // it ends or the limit passes.
    while (waitpid(pid, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that none is left behind as a zombie.
            waitpid(pid, &raw, 0);
            return -1;
        }
        usleep(10000);
    }
    // Keeps a death by signal apart from an exit: a program that catches SIGINT and exits gives
    // 130, one that SIGINT kills gives 1000 + 2 = 1002.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
}

std::string text_of(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A signal and the exit status expected after it, 128 plus the signal's number: SIGINT is 2, so
// 130; SIGTERM is 15, so 143; SIGHUP is 1, so 129.
struct signal_case {
    int signo;
    int status;
};

// A signal in the middle of a run: the session stops, the scratch folder and
// the partial output go, an --out that was there stays as it was.
TEST(vsk_signals, backup_interrupted_leaves_nothing_behind) {
    for (signal_case c : {signal_case{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        vsk::temp_dir dir("vsk-signal-test-");
        mkdir(dir.file("scratch").c_str(), 0755);
        mkdir(dir.file("outdir").c_str(), 0755);
        write_file(dir.file("image"), random_bytes(16 << 20, 3));
        // An output from before, under the very name the backup is to write; it has to survive the
        // interruption.
        write_file(dir.file("outdir/out"), {'o', 'l', 'd'});
        // The 600 seconds are far more than the 60 the loop below waits, so the run can't end by
        // itself before the signal comes.
        pid_t pid =
            start_binary({"backup", "--image", dir.file("image"), "--out", dir.file("outdir/out"),
                          "--seconds", "600", "--scratch", dir.file("scratch")},
                         dir.file("stdout"), dir.file("stderr"));
        // Waits until both the partial output and the scratch disk exist. A signal sent earlier
        // would find nothing to clean up and prove nothing.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(has_file(dir.file("outdir"), ".out.vsk-") &&
                 has_file(dir.file("scratch"), "disk.img")) &&
               std::chrono::steady_clock::now() < limit)
            usleep(10000);
        ASSERT_TRUE(has_file(dir.file("outdir"), ".out.vsk-"))
            << "the partial output never appeared: " << text_of(dir.file("stderr"));
        kill(pid, c.signo);
        EXPECT_EQ(wait_exit(pid), c.status) << strsignal(c.signo);
        // The scratch folder given by the test stays, but whatever the run put into it is gone.
        EXPECT_EQ(entries(dir.file("scratch")), std::vector<std::string>{}) << strsignal(c.signo);
        EXPECT_EQ(entries(dir.file("outdir")), std::vector<std::string>{"out"});
        EXPECT_EQ(read_file(dir.file("outdir/out")), (std::vector<uint8_t>{'o', 'l', 'd'}));
        EXPECT_NE(text_of(dir.file("stderr")).find("interrupted by SIG"), std::string::npos)
            << text_of(dir.file("stderr"));
    }
}

// The first snapshot comes at a quarter of --seconds, the end after all of it.
TEST(vsk_signals, demo_interrupted_keeps_nothing) {
    vsk::temp_dir dir("vsk-signal-test-");
    // Only the scratch folder is made by the test. The keep folder is left to the demo, and the
    // last check lists it, so it must exist by then.
    std::string keep = dir.file("keep"), scratch = dir.file("scratch");
    mkdir(scratch.c_str(), 0755);
    pid_t pid = start_binary(
        {"demo", "--disk-size", "16M", "--seconds", "20", "--keep", keep, "--scratch", scratch},
        dir.file("stdout"), dir.file("stderr"));
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The full image in scratch means that the first snapshot has come, at about 5 of the 20
    // seconds. The signal thus falls when there is something that could wrongly be kept.
    while (!has_file(scratch, "full.img") && std::chrono::steady_clock::now() < limit)
        usleep(10000);
    ASSERT_TRUE(has_file(scratch, "full.img"))
        << "the full image never appeared: " << text_of(dir.file("stderr"));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 143);
    EXPECT_EQ(entries(scratch), std::vector<std::string>{});
    EXPECT_EQ(entries(keep), std::vector<std::string>{});
}

// The binary itself: status and message on stderr, as a shell sees them.
struct binary_case {
    const char *args;
    int status;
    const char *message; // on stderr, or nullptr
};

// Runs the built program through a shell, unlike run_vsk_args, so the exit status that reaches the
// caller is covered too. Bad arguments must give 2, and the message must name what was wrong.
TEST(vsk_binary, exit_status_and_messages) {
    vsk::temp_dir dir("vsk-binary-test-");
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
        // "OUT" in a case becomes a path in this test's folder, known only at run time. One
        // replacement is enough, as no case has it twice.
        size_t at = args.find("OUT");
        if (at != std::string::npos)
            args.replace(at, 3, dir.file("out"));
        std::string cmd = std::string(VSK_BINARY) + " " + args + " >" + dir.file("stdout") + " 2>" +
                          dir.file("stderr");
        // system returns a wait status, not the exit status itself, so it has to be taken apart
        // below.
        int raw = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << cmd;
        EXPECT_EQ(WEXITSTATUS(raw), c.status) << cmd;
        std::ifstream e(dir.file("stderr"));
        std::string err((std::istreambuf_iterator<char>(e)), {});
        // Runs that succeed must leave stderr empty; a stray warning is a failure.
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << cmd << ": " << err;
        else
            EXPECT_EQ(err, "") << cmd;
    }
}

// A restore checks the image against its manifest before it writes: a
// rotted chunk refuses it and the device keeps what it held; the image
// whole again is restored and the manifest named in the report.
TEST(vsk_restore, image_checked_against_its_manifest_first) {
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    vsk::temp_dir dir("vsk-restore-test-");
    make_image(dir, "full.img", 7, "");
    std::vector<uint8_t> good = read_file(dir.file("full.img"));
    write_file(dir.file("disk"), std::vector<uint8_t>(4 << 20, 0xAA));
    std::string dev = shell_output("losetup -f --show " + dir.file("disk") + " 2>/dev/null");
    if (dev.empty())
        GTEST_SKIP() << "no loop device to be had";
    // One bit in the second chunk, which starts at 1 << 20 = 1048576, the offset the refusal has
    // to name. The first chunk is whole, so a restore that checked and wrote chunk by chunk would
    // already have changed the device.
    std::vector<uint8_t> rotted = good;
    rotted[(1 << 20) + 100] ^= 1;
    write_file(dir.file("full.img"), rotted);
    vsk_run refused = run_vsk_args({"restore", dir.file("full.img"), "--device", dev});
    // Read now, because the restore that follows overwrites the device; it is compared later,
    // after the device is detached.
    std::vector<uint8_t> untouched = read_file(dir.file("disk"));
    // Only the image is put back. Its manifest was never changed, so the two match again.
    write_file(dir.file("full.img"), good);
    vsk_run r = run_vsk_args({"restore", dir.file("full.img"), "--device", dev, "--json"});
    shell_output("losetup -d " + dev);
    // Status 1 marks a failed check; a target that can't be used, as in the round-trip test, gives
    // 2.
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the chunk at byte 1048576"), std::string::npos) << refused.err;
    EXPECT_EQ(untouched, std::vector<uint8_t>(4 << 20, 0xAA)) << "written before the check";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = json_of(r);
    EXPECT_NE(j["manifest"].get<std::string>().find("full.img.manifest"), std::string::npos) << j;
    std::vector<uint8_t> disk = read_file(dir.file("disk"));
    EXPECT_TRUE(std::equal(good.begin(), good.end(), disk.begin()));
}

} // namespace
