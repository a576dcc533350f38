// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tools/host_files.h"
#include "tests/tools/tool_test_util.h"
#include "tools/backup.h"
#include "tools/cli.h"
#include "tools/files.h"

namespace {

// Exercises the tool's command line at three depths. Size strings and argument arrays go straight
// to the parser, while whole runs go through run_vsk_args, which hands back exit status, output
// and error text for comparison. A parameterized fixture gives each bad-usage case its own folder
// of small files and turns "@name" arguments into paths inside it. The planning tests skip
// parsing: they fill backup_options by hand, write an image built in memory, and check which
// offset, length and block size plan_backup takes from it.
struct size_case {
    const char *text;
    // Units are powers of 1024, so the expected values are written as shifts: 64K is 64 << 10 =
    // 65536.
    uint64_t bytes;
};

TEST(tool_cli, parse_size_units) {
    // A bare number and the B suffix both count bytes. Letter case does not matter (64K and 64k,
    // 1gib), and the iB ending changes nothing: 64M and 64MiB both give 67108864.
    const size_case cases[] = {
        {"4096", 4096},       {"512B", 512},        {"64K", 64ULL << 10},
        {"64k", 64ULL << 10}, {"64M", 64ULL << 20}, {"64MiB", 64ULL << 20},
        {"2G", 2ULL << 30},   {"1gib", 1ULL << 30}, {"3T", 3ULL << 40},
    };
    for (const size_case &c : cases)
        EXPECT_EQ(vsk::parse_size(c.text), c.bytes) << c.text;
}

TEST(tool_cli, parse_size_refuses) {
    // The first five are malformed: empty, no digits, unknown unit, a fraction, a sign. The last
    // two are well formed but too large for 64 bits: the run of nines overflows before any unit
    // applies, while 20000000T has a harmless number that overflows when multiplied by 2^40 (about
    // 2.2e19 against a limit of about 1.8e19). A parser that wrapped around would return a small,
    // plausible size instead of throwing.
    for (const char *text : {"", "M", "12Q", "1.5G", "-4M", "99999999999999999999", "20000000T"})
        EXPECT_THROW(vsk::parse_size(text), vsk::usage_error) << text;
}

TEST(tool_cli, defaults_and_subcommands) {
    // Receives the text the parser prints, such as the usage, so the test can read it without
    // capturing standard output.
    std::ostringstream out;
    // With the program name alone, argc is 1 and the parser has to settle on help by itself.
    const char *no_args[] = {"vsk"};
    EXPECT_EQ(vsk::parse_command_line(1, no_args, out).cmd, vsk::command::help);
    EXPECT_NE(out.str().find("Usage: vsk"), std::string::npos) << out.str(); // no demo run
    out.str("");

    const char *demo[] = {"vsk",       "demo", "--disk-size", "32M",    "--writers", "3",
                          "--seconds", "0.5",  "--keep",      "/tmp/k", "--json"};
    // The literal 11 is argc and must equal the length of the array above. Adding an option there
    // without raising it would leave the tail unparsed.
    vsk::command_line cl = vsk::parse_command_line(11, demo, out);
    EXPECT_EQ(cl.cmd, vsk::command::demo);
    // 32M passes through the same 1024-based units as parse_size: 32 << 20 = 33554432 bytes.
    EXPECT_EQ(cl.demo.disk_size, 32ULL << 20);
    EXPECT_EQ(cl.demo.writers, 3);
    EXPECT_DOUBLE_EQ(cl.demo.seconds, 0.5);
    EXPECT_EQ(cl.demo.keep_dir, "/tmp/k");
    EXPECT_TRUE(cl.demo.json);

    // Here --json comes before the subcommand, in the demo line after it; both places must set the
    // flag in the options of the subcommand that runs. The test creates no file named a, so
    // parsing has to succeed without the image being there.
    const char *backup[] = {"vsk", "--json",      "backup", "--image",      "a",   "--out",
                            "b",   "--partition", "2",      "--block-size", "1024"};
    cl = vsk::parse_command_line(11, backup, out);
    EXPECT_EQ(cl.cmd, vsk::command::backup);
    EXPECT_EQ(cl.backup.partition, 2);
    EXPECT_EQ(cl.backup.block_size, 1024u);
    EXPECT_TRUE(cl.backup.json);

    const char *shutdown[] = {"vsk", "shutdown"};
    EXPECT_EQ(vsk::parse_command_line(2, shutdown, out).cmd, vsk::command::shutdown);
}

struct help_case {
    // The words after the program name, which the table leaves out.
    std::vector<std::string> args;
    const char *shows; // in the help text
};

TEST(tool_cli, help_and_version_exit_zero) {
    // Help can be asked for in two ways, "demo --help" and "help demo", and both must show the
    // subcommand's own options. Each expected text is therefore something that belongs to that
    // page, such as --keep for demo. The version row compares with the tool's own constant, so a
    // new version needs no edit here.
    const help_case cases[] = {
        {{"--help"}, "Subcommands"},
        {{"help"}, "Subcommands"},
        {{"demo", "--help"}, "--keep"},
        {{"help", "demo"}, "--keep"},
        {{"backup", "-h"}, "--image"},
        {{"help", "backup"}, "--block-size"},
        {{"help", "version"}, "--json"},
        {{"--version"}, vsk::tool_version},
        {{"help", "shutdown"}, "until reboot"},
    };
    for (const help_case &c : cases) {
        vsk_run r = run_vsk_args(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.args[0] << ": " << r.out;
        // Help that was asked for is a normal result: it belongs on standard output, and a script
        // watching the error stream must see nothing.
        EXPECT_EQ(r.err, "");
    }
}

// Bad arguments and bad files: exit status 2 and a message naming the problem.
struct usage_case {
    // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
    // be unique and hold just letters, digits and underscores, as GoogleTest requires.
    const char *name;
    std::vector<std::string> args; // "@img" and "@dir" stand for the test's files
    // Looked for anywhere in the error text, so a row may give one option name or pin down a whole
    // clause.
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as usage_case. Without it a failing case would be shown as a dump of the
// struct's bytes.
void PrintTo(const usage_case &c, std::ostream *os) {
    *os << c.name;
}

// GoogleTest constructs a new fixture object for each case, so every row starts from a fresh
// folder with the same files and cannot see what another row's run wrote.
class tool_cli_usage : public ::testing::TestWithParam<usage_case> {
  protected:
    void SetUp() override {
        dir_ = std::make_unique<vsk::temp_dir>("vsk-cli-");
        // 1 << 20 bytes are 2048 sectors of 512 bytes, numbered 0 to 2047.
        std::vector<uint8_t> img(1 << 20);
        // Index 0 in the table is partition 1 on the command line. It starts at sector 2048, one
        // past the last, so asking for it gives "too small for its partition 1".
        put_mbr_entry(img, 0, 0x83, 2048, 4096); // beyond the 2048-sector image
        write_file(dir_->file("img"), img);
        // 1000 bytes are one sector of 512 and 488 left over, which triggers the whole-sectors
        // refusal.
        write_file(dir_->file("odd"), std::vector<uint8_t>(1000));
        write_file(dir_->file("empty"), {});
        // One whole sector: it passes the sector check that stops "odd" and fails the next one, as
        // 512 bytes do not fill a 4096-byte block.
        write_file(dir_->file("tiny"), std::vector<uint8_t>(512));
        std::vector<uint8_t> fits(1 << 20);
        // Sectors 34 to 133 lie well inside the 2048, so partition 1 is valid here. Rows that use
        // this file fail on the number they ask for, not on the image.
        put_mbr_entry(fits, 0, 0x83, 34, 100);
        write_file(dir_->file("fits"), fits);
        // 64 KiB of zeros: whole sectors, but no partition table. Rows that need just some
        // existing regular file, for instance as a journal or base, use it too.
        write_file(dir_->file("plain"), std::vector<uint8_t>(1 << 16));
        mkdir(dir_->file("sub").c_str(), 0755);
    }
    // Replaces a leading '@' with the folder's path: "@plain/k" becomes a path below the file
    // plain, and "@nodir" a path where nothing exists. An empty argument is passed on unchanged,
    // since a[0] of an empty std::string is the null character; the rows that pass "" rely on
    // that.
    std::vector<std::string> expand(const std::vector<std::string> &args) const {
        std::vector<std::string> out;
        for (const std::string &a : args)
            out.push_back(a[0] == '@' ? dir_->file(a.substr(1)) : a);
        return out;
    }
    // Held by pointer because the folder is made in SetUp, after the fixture object is
    // constructed.
    std::unique_ptr<vsk::temp_dir> dir_;
};

TEST_P(tool_cli_usage, exits_2_with_message) {
    const usage_case &c = GetParam();
    // The names are expanded here and not in the table, because the table is built before any case
    // has a folder.
    vsk_run r = run_vsk_args(expand(c.args));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // rfind with position 0 can match at the start alone, so this is a "begins with" test.
    EXPECT_EQ(r.err.rfind("vsk: ", 0), 0u) << r.err;
    // Exactly one newline: a usage text printed after the error, or a second message, would fail
    // the case.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
}

// Each row is meant to be wrong in one way, so that the message can be tied to it. Partition 0 is
// tried on @fits, whose table is valid, and the device rows name /dev/null, which exists without
// being a disk. Near misses sit beside plain garbage: 1e6 seconds is a number but above 3600, 1e1
// is refused for writers, and a store of 64K is half of the 128K minimum. Rows quoting the value,
// as in "--seconds: ''", check that even an empty one is shown.
INSTANTIATE_TEST_SUITE_P(
    cases, tool_cli_usage,
    ::testing::Values(
        usage_case{"unknown_subcommand", {"bogus"}, "bogus"},
        usage_case{"unknown_option", {"demo", "--frobnicate"}, "--frobnicate"},
        usage_case{"writers_not_a_number", {"demo", "--writers", "x"}, "--writers"},
        usage_case{"writers_zero", {"demo", "--writers", "0"}, "--writers"},
        usage_case{"writers_too_many", {"demo", "--writers", "65"}, "--writers"},
        usage_case{"seconds_zero", {"demo", "--seconds", "0"}, "--seconds"},
        usage_case{"disk_too_small", {"demo", "--disk-size", "4M"}, "--disk-size"},
        usage_case{"seconds_nan", {"demo", "--seconds", "nan"}, "--seconds: 'nan'"},
        usage_case{"seconds_inf", {"demo", "--seconds", "inf"}, "--seconds: 'inf'"},
        usage_case{"seconds_empty", {"demo", "--seconds", ""}, "--seconds: ''"},
        usage_case{"seconds_trailing_text", {"demo", "--seconds", "2s"}, "--seconds: '2s'"},
        usage_case{"seconds_too_long", {"demo", "--seconds", "1e6"}, "at most 3600"},
        usage_case{"writers_exponent", {"demo", "--writers", "1e1"}, "from 1 to 64"},
        usage_case{"writers_negative",
                   {"backup", "--image", "@plain", "--out", "@o", "--writers", "-1"},
                   "--writers"},
        usage_case{"keep_empty", {"demo", "--keep", ""}, "--keep: ''"},
        usage_case{"scratch_empty", {"demo", "--scratch", ""}, "--scratch: ''"},
        usage_case{"scratch_missing", {"demo", "--scratch", "@nodir"}, "--scratch"},
        usage_case{"keep_under_a_file", {"demo", "--keep", "@plain/k"}, "--keep"},
        usage_case{"help_unknown_command", {"help", "bogus"}, "'bogus' is not a subcommand"},
        usage_case{"backup_neither_image_nor_device", {"backup", "--out", "@o"}, "give one of"},
        usage_case{"backup_image_and_device",
                   {"backup", "--image", "@plain", "--device", "/dev/null", "--out", "@o"},
                   "give one of --image FILE"},
        usage_case{"backup_device_with_writers",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--writers", "2"},
                   "--writers is for --image"},
        usage_case{"backup_image_with_store",
                   {"backup", "--image", "@plain", "--out", "@o", "--store", "/tmp"},
                   "--store is for --device"},
        usage_case{"store_size_without_store_on_device",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--store-size", "1G"},
                   "--store-size is for --store-on-device"},
        usage_case{"store_size_below_a_slot",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--store-on-device",
                    "--store-size", "64K"},
                   "--store-size: '64K' is not accepted; it takes a size of at least 128K"},
        usage_case{"store_size_with_image",
                   {"backup", "--image", "@plain", "--out", "@o", "--store-size", "1G"},
                   "--store-size is for --device"},
        usage_case{"stop_id_not_a_number", {"stop", "x"}, "ID: 'x' is not accepted"},
        usage_case{"stop_id_zero", {"stop", "0"}, "ID: '0' is not accepted"},
        usage_case{"stop_without_id", {"stop"}, "ID"},
        usage_case{"shutdown_takes_no_argument", {"shutdown", "now"}, "now"},
        usage_case{"incremental_without_base",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--incremental", "--journal",
                    "@plain"},
                   "--incremental needs --base FILE"},
        usage_case{"base_without_incremental",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--base", "@plain"},
                   "--base is for --incremental"},
        usage_case{"verify_without_incremental",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--verify", "full"},
                   "--verify is for --incremental"},
        usage_case{"verify_level_unknown",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--incremental", "--base",
                    "@plain", "--journal", "@plain", "--verify", "most"},
                   "--verify: 'most' is not accepted; it takes full or sample"},
        usage_case{"verify_seed_not_a_number",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--incremental", "--base",
                    "@plain", "--journal", "@plain", "--verify-seed", "-1"},
                   "--verify-seed: '-1'"},
        usage_case{"verify_seed_with_full",
                   {"backup", "--device", "/dev/null", "--out", "@o", "--incremental", "--base",
                    "@plain", "--journal", "@plain", "--verify", "full", "--verify-seed", "3"},
                   "--verify-seed chooses the sample"},
        usage_case{"verify_seed_with_image",
                   {"backup", "--image", "@plain", "--out", "@o", "--verify-seed", "3"},
                   "--verify-seed is for --device"},
        usage_case{"verify_without_image", {"verify"}, "IMAGE"},
        usage_case{"verify_missing_image", {"verify", "@nofile"}, "nofile"},
        usage_case{"verify_a_folder", {"verify", "@sub"}, "not a regular file"},
        usage_case{"journal_with_image",
                   {"backup", "--image", "@plain", "--out", "@o", "--journal", "@plain"},
                   "--journal is for --device"},
        usage_case{"out_on_device_with_image",
                   {"backup", "--image", "@plain", "--out", "@o", "--out-on-device"},
                   "--out-on-device is for --device"},
        usage_case{"restore_without_device", {"restore", "@plain"}, "--device"},
        usage_case{"restore_without_image", {"restore", "--device", "/dev/null"}, "IMAGE"},
        usage_case{"restore_of_a_folder",
                   {"restore", "@sub", "--device", "/dev/null"},
                   "not a regular file"},
        usage_case{"restore_onto_a_character_device",
                   {"restore", "@plain", "--device", "/dev/null"},
                   "--device /dev/null: not a block device"},
        usage_case{"track_unknown_action", {"track", "begin", "--journal", "@o"}, "ACTION"},
        usage_case{"track_start_without_device", {"track", "start", "--journal", "@o"}, "--device"},
        usage_case{"track_without_journal", {"track", "status"}, "--journal"},
        usage_case{"backup_partition_zero",
                   {"backup", "--image", "@fits", "--out", "@o", "--partition", "0"},
                   "--partition: '0' is not accepted; it takes a partition number from 1 to 15"},
        usage_case{"backup_partition_empty",
                   {"backup", "--image", "@fits", "--out", "@o", "--partition", ""},
                   "--partition: ''"},
        usage_case{"backup_block_size_zero",
                   {"backup", "--image", "@plain", "--out", "@o", "--block-size", "0"},
                   "--block-size: '0' is not accepted; it takes 512, 1024, 2048 or 4096"},
        usage_case{
            "backup_image_empty_name", {"backup", "--image", "", "--out", "@o"}, "--image: ''"},
        usage_case{"backup_out_folder_is_a_file",
                   {"backup", "--image", "@plain", "--out", "@plain/o"},
                   "--out"},
        usage_case{"backup_scratch_missing",
                   {"backup", "--image", "@plain", "--out", "@o", "--scratch", "@nodir"},
                   "--scratch"},
        usage_case{"disk_size_garbage", {"demo", "--disk-size", "lots"}, "--disk-size: 'lots'"},
        usage_case{"keep_not_a_directory", {"demo", "--keep", "@plain/x"}, "--keep"},
        usage_case{"backup_without_image", {"backup", "--out", "@o"}, "--image"},
        usage_case{"backup_missing_image",
                   {"backup", "--image", "@missing", "--out", "@o"},
                   "No such file or directory"},
        usage_case{"backup_image_is_a_directory",
                   {"backup", "--image", "@sub", "--out", "@o"},
                   "not a regular file"},
        usage_case{"backup_empty_image", {"backup", "--image", "@empty", "--out", "@o"}, "empty"},
        usage_case{"backup_image_not_whole_sectors",
                   {"backup", "--image", "@odd", "--out", "@o"},
                   "512-byte sectors"},
        usage_case{"backup_image_too_small_for_partition",
                   {"backup", "--image", "@img", "--out", "@o", "--partition", "1"},
                   "too small for its partition 1"},
        usage_case{"backup_no_such_partition",
                   {"backup", "--image", "@fits", "--out", "@o", "--partition", "2"},
                   "has no partition 2 (its partitions: 1)"},
        usage_case{"backup_no_partition_table",
                   {"backup", "--image", "@plain", "--out", "@o", "--partition", "1"},
                   "no partition table"},
        usage_case{"backup_partition_out_of_range",
                   {"backup", "--image", "@plain", "--out", "@o", "--partition", "16"},
                   "--partition"},
        usage_case{"backup_bad_block_size",
                   {"backup", "--image", "@plain", "--out", "@o", "--block-size", "3000"},
                   "--block-size"},
        usage_case{"backup_out_is_the_image",
                   {"backup", "--image", "@plain", "--out", "@plain"},
                   "is the image itself"},
        usage_case{"backup_out_in_missing_directory",
                   {"backup", "--image", "@plain", "--out", "@nodir/o"},
                   "no folder"},
        usage_case{"backup_device_smaller_than_a_block",
                   {"backup", "--image", "@tiny", "--out", "@o"},
                   "smaller than one 4096-byte block"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(tool_cli_plan, partition_and_ext_block_size) {
    vsk::temp_dir dir("vsk-plan-");
    // 4 MiB are 8192 sectors. Partition 1 takes 2048 to 4095 and partition 2 takes 4096 to 8191,
    // ending exactly at the end of the image, which must still count as fitting.
    std::vector<uint8_t> img(4 << 20);
    put_mbr_entry(img, 0, 0x83, 2048, 2048);
    put_mbr_entry(img, 1, 0x83, 4096, 4096);
    // The superblock goes at the byte where partition 2 starts, 4096 * 512 = 2097152, so it is
    // found when that partition is planned and not when the whole image is.
    put_ext_super(img, 4096 * 512, 1024);
    write_file(dir.file("img"), img);

    vsk::backup_options o;
    o.image = dir.file("img");
    o.out = dir.file("out");
    o.partition = 2;
    vsk::backup_plan p = vsk::plan_backup(o);
    // Offset and length are the same figure because partition 2 both starts at sector 4096 and is
    // 4096 sectors long.
    EXPECT_EQ(p.device_offset, 4096u * 512);
    EXPECT_EQ(p.device_bytes, 4096u * 512);
    EXPECT_EQ(p.block_size, 1024u);
    EXPECT_EQ(p.block_size_from, "ext2 superblock");
    // Nothing was overridden, so there is nothing to tell the user.
    EXPECT_EQ(p.note, "");
    ASSERT_EQ(p.partitions.size(), 2u);

    o.block_size = 4096; // the option overrides the superblock, and says so
    p = vsk::plan_backup(o);
    EXPECT_EQ(p.block_size, 4096u);
    EXPECT_EQ(p.block_size_from, "--block-size");
    EXPECT_NE(p.note.find("overrides the 1024 bytes of the ext2 superblock"), std::string::npos)
        << p.note;

    // Zero in both fields means not given. The plan then covers the whole image, whose start holds
    // no superblock, so the block size falls back to the default of 4096.
    o.partition = 0;
    o.block_size = 0;
    p = vsk::plan_backup(o);
    EXPECT_EQ(p.device_bytes, img.size());
    EXPECT_EQ(p.block_size, 4096u);
    EXPECT_EQ(p.block_size_from, "default");
}

TEST(tool_cli_plan, file_system_blocks_beyond_a_page_refused_without_the_option) {
    vsk::temp_dir dir("vsk-plan-");
    std::vector<uint8_t> img(1 << 20);
    // Offset 0 and no partition table: the file system fills the whole image, and no partition has
    // to be chosen.
    put_ext_super(img, 0, 8192);
    write_file(dir.file("img"), img);
    vsk::backup_options o;
    o.image = dir.file("img");
    o.out = dir.file("out");
    EXPECT_THROW(vsk::plan_backup(o), vsk::usage_error);
    // The image is unchanged, so the explicit option alone makes the plan acceptable. The tool
    // does not cut 8192 down to 4096 by itself.
    o.block_size = 4096;
    EXPECT_EQ(vsk::plan_backup(o).block_size, 4096u);
}

TEST(tool_cli_plan, too_little_free_space_names_the_figure) {
    vsk::temp_dir dir("vsk-plan-");
    try {
        // Each entry gives the option to blame, the folder and the bytes needed. 1 << 60 bytes
        // divided by the 1 << 40 of a TiB is 1 << 20, the 1048576.0 TiB expected below.
        vsk::check_free_space({{"--scratch", dir.path(), 1ULL << 60}});
        // Reached when nothing was thrown. An exception of another type leaves the try block and
        // fails the test as well.
        ADD_FAILURE() << "1 EiB fits in " << dir.path();
    } catch (const vsk::usage_error &e) {
        EXPECT_NE(std::string(e.what()).find("--scratch " + dir.path() +
                                             ": the run may need 1048576.0 TiB"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
