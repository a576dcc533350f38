// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "tools/syscalls.h"

namespace {

// Checks the helpers that read the host's state and explain it to the user. Most of them get text
// or structs written in the test: a symbol listing, the facts of a failed run, kernel log records
// and a mount table shared by two tests, so neither the driver nor a real disk is needed. The
// remaining tests use real folders, process ids and file locks, because telling an abandoned file
// from one in use depends on exactly those.
struct kallsyms_case {
    const char *name;
    // Text in the form of /proc/kallsyms: address, type letter and name, then for a module's
    // symbol a tab and the module in brackets.
    const char *listing;
    uint64_t address; // of blk_mq_submit_bio; 0: none
};

// Empty on purpose: it gives TEST_P a suite name and a parameter type, and the cases need no
// set-up.
class tool_kallsyms : public ::testing::TestWithParam<kallsyms_case> {};

// Only the kernel's own text entry of exactly that name is handed to the driver.
TEST_P(tool_kallsyms, exact_name_of_the_kernel_itself) {
    const kallsyms_case &c = GetParam();
    EXPECT_EQ(vsk::kallsyms_lookup(c.listing, "blk_mq_submit_bio"), c.address);
}

// Both T and t are text symbols and accepted; D is data and refused. In after_others the first two
// names merely contain the wanted one, so the third line's address is the answer. A module's entry
// is passed over even when it comes first. An unprivileged reader sees addresses as zeros, and
// that gives the same 0 as no match, so a caller has one value to test for.
INSTANTIATE_TEST_SUITE_P(
    cases, tool_kallsyms,
    ::testing::Values(
        kallsyms_case{"global_text", "ffffffff81000000 T blk_mq_submit_bio\n", 0xffffffff81000000},
        kallsyms_case{"local_text", "ffffffff81000010 t blk_mq_submit_bio\n", 0xffffffff81000010},
        kallsyms_case{"after_others",
                      "ffffffff81000000 T __blk_mq_submit_bio\n"
                      "ffffffff81000100 t blk_mq_submit_bio.cold\n"
                      "ffffffff81000200 T blk_mq_submit_bio\n",
                      0xffffffff81000200},
        kallsyms_case{"module_entry_skipped",
                      "ffffffffc0000000 t blk_mq_submit_bio\t[evil]\n"
                      "ffffffff81000300 T blk_mq_submit_bio\n",
                      0xffffffff81000300},
        kallsyms_case{"only_a_module", "ffffffffc0000000 t blk_mq_submit_bio\t[evil]\n", 0},
        kallsyms_case{"prefix_only", "ffffffff81000000 T blk_mq_submit_bio_list\n", 0},
        kallsyms_case{"data_not_text", "ffffffff82000000 D blk_mq_submit_bio\n", 0},
        kallsyms_case{"hidden_unprivileged", "0000000000000000 T blk_mq_submit_bio\n", 0},
        kallsyms_case{"absent", "ffffffff81000000 T vfs_read\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/host_files.h"
#include "tools/errors.h"
#include "tools/failure.h"
#include "tools/files.h"
#include "tools/host.h"
#include "tools/kernel_log.h"

namespace {

// The failed run's one line names the cause the driver and host know, and what to do.
struct failure_case {
    const char *name;
    bool session_failed;
    const char *session_error;
    // Bytes free in the store's folder, weighed against the fixed need of 64 MiB set in the test
    // body.
    uint64_t store_free;
    bool device_present;
    // Fragments to find in the two texts. An empty advice_has means more than "anything will do":
    // the advice must then be empty.
    const char *error_has, *advice_has;
    // This field and the next have defaults so that rows without a log line or a special session
    // can leave them out.
    const char *driver_log = "";
    int session_id = 1;
};

class tool_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(tool_failure, cause_and_advice) {
    const failure_case &c = GetParam();
    vsk::failure_facts f;
    // The bare symptom, the same for every case. The error must still contain it after a cause has
    // been put in front.
    f.what = "read of /dev/vsk1 at byte 35651584 failed: short read";
    f.session_id = c.session_id;
    f.driver_log = c.driver_log;
    f.session_failed = c.session_failed;
    f.session_error = c.session_error;
    f.store = "/tmp/store";
    f.store_free = c.store_free;
    // 64 << 20 bytes, which the advice shows as "64.0 MiB".
    f.store_need = 64 << 20;
    f.device = "/dev/vda";
    f.device_present = c.device_present;
    vsk::failure out = vsk::explain_failure(f);
    EXPECT_NE(out.error.find(c.error_has), std::string::npos) << out.error;
    EXPECT_NE(out.error.find("short read"), std::string::npos) << out.error;
    EXPECT_NE(out.advice.find(c.advice_has), std::string::npos) << out.advice;
    // Needed beside the check above, because find("") succeeds on any text: without this line,
    // advice given for an unknown cause would go unnoticed.
    EXPECT_EQ(out.advice.empty(), !*c.advice_has) << out.advice;
    std::string line = vsk::failure_line("backup", "/dev/vda", out);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // A "begins with" test: rfind from position 0 can match nowhere else.
    EXPECT_EQ(line.rfind("vsk: backup of /dev/vda failed: ", 0), 0u) << line;
}

// The rows separate causes that look alike. With 4096 bytes free the store is blamed; the same
// kind of session failure with 1 GiB free is reported by its error alone and points to dmesg. A
// missing device is named even though no session failed. When nothing is known, the symptom stands
// by itself without advice. The last two rows add the driver's own log line, and the final one has
// session 0, as the start itself was refused.
INSTANTIATE_TEST_SUITE_P(
    cases, tool_failure,
    ::testing::Values(
        failure_case{"store_full", true, "FILE IO ERROR", 4096, true,
                     "the store /tmp/store is full (4.0 KiB free) and the driver ended the "
                     "snapshot (session 1: FILE IO ERROR)",
                     "another device with up to 64.0 MiB free"},
        failure_case{"session_error_only", true, "IO THREAD KILLED", 1ULL << 30, true,
                     "session 1: IO THREAD KILLED", "dmesg"},
        failure_case{"device_gone", false, "", 1ULL << 30, false, "the device /dev/vda is gone",
                     "reconnect it"},
        failure_case{"nothing_known", false, "", 1ULL << 30, true, "short read", ""},
        failure_case{"store_full_as_logged", true, "FILE IO ERROR", 0, true,
                     "(session 1: FILE IO ERROR; it logged \"Out of space on file: offset "
                     "35651584, length 131072\")",
                     "up to 64.0 MiB free", "Out of space on file: offset 35651584, length 131072"},
        failure_case{"start_refused_as_logged", false, "", 1ULL << 30, true,
                     "the driver logged \"can not start mapping: no block-layer submit routine\", "
                     "so ",
                     "mend what the driver names",
                     "can not start mapping: no block-layer submit routine", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The driver's error lines of the kernel log, as /dev/kmsg gives its records.
TEST(tool_kernel_log, driver_errors_of_kmsg_records) {
    std::vector<std::string> messages;
    for (const char *record :
         {"6,1201,3051177,-;vsk: INFO: vsk session vsk1 started.\n",
          "3,1202,3051190,-;vsk: ERROR: Out of space on file: offset 35651584, length 131072\n"
          " SUBSYSTEM=block\n",
          "3,1203,3051191,c;vsk: ERROR: Failed to do file io!\n", "no record at all",
          "4,1204,3051200,-;EXT4-fs warning (device vda): ext4_end_bio: I/O error\n"}) {
        // Drops the comma-separated header up to the semicolon and keeps the text as far as the
        // newline, so the " SUBSYSTEM=block" line that continues the second record is lost. Text
        // that is not a record gives an empty string.
        std::string m = vsk::kmsg_message(record);
        if (!m.empty())
            messages.push_back(m);
    }
    // Five records went in; "no record at all" has no header and was left out.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "vsk: INFO: vsk session vsk1 started.");
    // Keeps the driver's ERROR lines and strips their prefix. The INFO line goes, and so does the
    // ext4 warning: it speaks of an I/O error but does not come from the driver.
    std::vector<std::string> errors = vsk::driver_errors(messages);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Out of space on file: offset 35651584, length 131072");
    EXPECT_EQ(errors[1], "Failed to do file io!");
}

// The lines differ in their optional fields before the lone dash: one, one, none and two. The file
// system type therefore has to be found from the dash and not by counting columns. The doubled
// backslash puts a literal \040 in the text, the kernel's octal escape for a space.
const char *const mountinfo = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                              "30 22 8:17 / /mnt/data rw shared:2 - ext4 /dev/sdb1 rw\n"
                              "31 22 0:40 / /mnt/my\\040disk rw - btrfs /dev/sdc rw\n"
                              "32 22 0:5 / /dev rw shared:3 master:9 - devtmpfs udev rw\n"
                              "garbage line\n";

TEST(tool_mounts, mountinfo_parsed) {
    std::vector<vsk::mount_entry> m = vsk::parse_mountinfo(mountinfo);
    // Five lines give four entries: the garbage line is skipped without spoiling the others.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1].dev, makedev(8, 17));
    EXPECT_EQ(m[1].source, "/dev/sdb1");
    EXPECT_EQ(m[1].mount_point, "/mnt/data");
    EXPECT_EQ(m[2].mount_point, "/mnt/my disk");
    EXPECT_EQ(m[3].fs_type, "devtmpfs");
}

// Stands in for the host's lookup of the disk a partition is on, assuming 16 minor numbers to a
// disk: 8:17 gives 17 / 16 * 16 = 16, thus 8:16, and a whole disk maps to itself.
dev_t test_disk_of(dev_t d) {
    return makedev(major(d), minor(d) / 16 * 16);
}

// Only a device with a file system mounted on exactly it can be snapshotted;
// the refusal says why and what to pass instead.
TEST(tool_mounts, snapshot_needs_a_mount_on_exactly_the_device) {
    std::vector<vsk::mount_entry> m = vsk::parse_mountinfo(mountinfo);
    struct dev_case {
        const char *path;
        dev_t devt;
        // The file system found on the device, mounted or not; empty when there is none.
        const char *fs;
        const char *refusal; // empty: accepted
    } cases[] = {
        {"/dev/sdb1", makedev(8, 17), "ext4", ""},
        {"/dev/sda2", makedev(8, 2), "ext4", ""},
        {"/dev/sdb", makedev(8, 16), "", "but on its partition /dev/sdb1 (on /mnt/data)"},
        {"/dev/sdb", makedev(8, 16), "", "pass --device /dev/sdb1"},
        {"/dev/sdd", makedev(8, 48), "ext4", "no file system is mounted on it (it holds ext4)"},
        {"/dev/sdd", makedev(8, 48), "", "libblkid finds none on it"},
    };
    // /dev/sdb (8:16) is not mounted itself, but the mounted 8:17 maps to the same disk, so the
    // refusal can name /dev/sdb1. For /dev/sdd nothing in the table matches, and the file system
    // field decides between the two messages. A device appears twice where two parts of one
    // message are checked.
    for (const dev_case &c : cases) {
        vsk::host_device d;
        d.path = c.path;
        d.devt = c.devt;
        d.file_system = c.fs;
        if (!*c.refusal) {
            EXPECT_NO_THROW(vsk::check_mounted_for_snapshot(d, m, test_disk_of)) << c.path;
            continue;
        }
        try {
            vsk::check_mounted_for_snapshot(d, m, test_disk_of);
            ADD_FAILURE() << c.path << " accepted";
        } catch (const vsk::usage_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// An --out on the device being copied is refused as a --store there is,
// unless --out-on-device insists.
TEST(tool_mounts, out_on_the_device_refused) {
    vsk::temp_dir dir("vsk-out-test-");
    struct stat st {};
    // The folder's real device number is needed, since the check compares it with that of the
    // device being copied.
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    vsk::host_device d;
    d.path = "/dev/fake";
    d.devt = st.st_dev; // the device the folder is on
    d.bytes = 1 << 30;
    std::string note;
    try {
        // full.img does not exist yet, so the answer has to come from the folder it would be
        // created in.
        vsk::check_out_on_device(dir.file("full.img"), d, false, note);
        ADD_FAILURE() << "accepted";
    } catch (const vsk::usage_error &e) {
        EXPECT_NE(std::string(e.what()).find("--out-on-device"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(vsk::check_out_on_device(dir.file("full.img"), d, true, note));
    EXPECT_NE(note.find("--out is on the device being copied"), std::string::npos);
    d.devt = makedev(250, 250); // another device
    // The note still holds the warning from the call before, which would make the final check fail
    // even if this call adds nothing.
    note.clear();
    EXPECT_NO_THROW(vsk::check_out_on_device(dir.file("full.img"), d, false, note));
    EXPECT_TRUE(note.empty());
}

// A pid that was a process and is gone.
pid_t dead_pid() {
    pid_t pid = fork();
    // _exit leaves the child at once, without running the test program's exit handlers or flushing
    // buffers copied from the parent.
    if (pid == 0)
        _exit(0);
    // Reaps the child. Until then it is a zombie whose pid still counts as existing, and the
    // leftover search would take the run for a live one.
    waitpid(pid, nullptr, 0);
    return pid;
}

// kill -9 leaves a hidden partial image and an empty store folder named
// with the dead run's pid: the next run removes them, and nothing else.
TEST(tool_leftovers, dead_runs_removed_and_said) {
    vsk::temp_dir dir("vsk-leftover-test-");
    namespace fs = std::filesystem;
    std::string dead = std::to_string(dead_pid()), alive = std::to_string(getpid());
    // The stream is a temporary, so the file is written and closed by the end of the statement.
    auto touch = [&](const std::string &name) { std::ofstream(dir.file(name)) << "partial"; };
    touch(".full.img.vsk-" + dead + "-a1B2c3");                      // removed
    touch(".full.img.vsk-" + alive + "-a1B2c3");                     // its run goes on
    touch("full.img.vsk-" + dead + "-a1B2c3");                       // not hidden: not ours
    touch(".full.img.vsk-" + dead + "-a1B2");                        // not the template
    fs::create_directory(dir.file("vsk-store-" + dead + "-Zz9yY8")); // removed
    fs::create_directory(dir.file("vsk-store-" + dead + "-Qq1wW2")); // a session may use it
    std::ofstream(dir.file("vsk-store-" + dead + "-Qq1wW2/backup.cow_vsk3")) << "x";
    fs::create_directory(dir.file("vsk-store-" + alive + "-Zz9yY8"));
    touch(".held.img.vsk-" + dead + "-a1B2c3"); // locked: a run of another host
    // The lock belongs to this open file, so the descriptor has to stay open until the first two
    // searches are done.
    int held = open(dir.file(".held.img.vsk-" + dead + "-a1B2c3").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    touch("target");
    // The link's name fits the pattern and its pid is dead, yet both the link and its target must
    // survive.
    fs::create_symlink(dir.file("target"), dir.file(".link.img.vsk-" + dead + "-a1B2c3"));
    std::ostringstream note;
    // Two: the hidden partial image and the empty store folder of the dead run.
    EXPECT_EQ(vsk::remove_leftovers(dir.path(), note), 2) << note.str();
    EXPECT_FALSE(fs::exists(dir.file(".full.img.vsk-" + dead + "-a1B2c3")));
    EXPECT_FALSE(fs::exists(dir.file("vsk-store-" + dead + "-Zz9yY8")));
    // The last plain name is wrapped in std::string because a braced list in a range-for needs
    // elements of one type.
    for (const std::string &kept :
         {".full.img.vsk-" + alive + "-a1B2c3", "full.img.vsk-" + dead + "-a1B2c3",
          ".full.img.vsk-" + dead + "-a1B2", "vsk-store-" + dead + "-Qq1wW2",
          ".link.img.vsk-" + dead + "-a1B2c3", std::string("target"),
          ".held.img.vsk-" + dead + "-a1B2c3", "vsk-store-" + alive + "-Zz9yY8"})
        EXPECT_TRUE(fs::exists(dir.file(kept))) << kept;
    EXPECT_NE(note.str().find("partial image"), std::string::npos) << note.str();
    EXPECT_NE(note.str().find("empty store folder"), std::string::npos) << note.str();
    EXPECT_NE(note.str().find("(pid " + dead + ")"), std::string::npos) << note.str();
    std::ostringstream again;
    // A second search finds nothing more: the first was complete, and what it spared is still
    // spared.
    EXPECT_EQ(vsk::remove_leftovers(dir.path(), again), 0);
    // Closing the descriptor releases the lock. The held file is then an ordinary leftover of a
    // dead pid, so the next search removes one.
    close(held);
    EXPECT_EQ(vsk::remove_leftovers(dir.path(), again), 1) << again.str(); // the lock let go
}

// The partial output and scratch folders carry the writer's pid, as the
// leftover search reads it.
TEST(tool_leftovers, names_carry_the_pid) {
    vsk::temp_dir dir("vsk-leftover-test-");
    std::string pid = std::to_string(getpid());
    // The partial file is made beside its target under a hidden name: a dot, the target's name,
    // ".vsk-", the pid, a dash and a random ending.
    vsk::atomic_output out(dir.file("full.img"));
    EXPECT_EQ(std::filesystem::path(out.partial_path())
                  .filename()
                  .string()
                  .rfind(".full.img.vsk-" + pid + "-", 0),
              0u)
        << out.partial_path();
    vsk::scratch_dir store(dir.path(), "vsk-store-");
    EXPECT_EQ(
        std::filesystem::path(store.path()).filename().string().rfind("vsk-store-" + pid + "-", 0),
        0u)
        << store.path();
    for (const std::string &path : {out.partial_path(), store.path()}) { // locked while they live
        // A second open gets its own lock state, so flock conflicts with the writer's lock even
        // inside one process. LOCK_NB turns the wait into a failure; without it the test would
        // hang.
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << path;
        close(fd);
    }
    // The folder "run" does not exist yet, so remember_folder has to create it before it can write
    // the list.
    std::string registry = dir.file("run/folders");
    vsk::remember_folder(dir.path(), registry);
    // Repeated on purpose: a folder already in the list must not be added again, so the count
    // below stays at 1.
    vsk::remember_folder(dir.path(), registry);
    EXPECT_EQ(vsk::remembered_folders(registry).size(), 1u);
}

} // namespace
