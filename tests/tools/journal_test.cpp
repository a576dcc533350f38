// SPDX-License-Identifier: GPL-2.0
// The change journal of vsk track and the incremental backup built from it:
// the journal's own rules on files, and the agent, the range conversion, the
// copy of the changed chunks onto the base, its manifest and its
// verification on the model machine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tools/host_files.h"
#include "machine/machine.h"
#include "machine/process.h"
#include "platform/syscalls.h"
#include "tests/tools/tool_test_util.h"
#include "tools/backup_image.h"
#include "tools/copy.h"
#include "tools/files.h"
#include "tools/journal.h"
#include "tools/ranges.h"
#include "tools/session.h"

// The driver's bound of its change-record queue (a module parameter).
extern "C" unsigned int max_change_records;

namespace {

const std::string device_line = "8:0 16777216 /dev/sda";

std::string text_of(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A journal of device_line whose lines after the header are `lines`.
void make_journal(const std::string &path, const std::string &lines) {
    vsk::journal_file::create(path, device_line);
    if (!lines.empty())
        vsk::journal_file(path).append(lines);
}

struct changes_case {
    const char *name;
    const char *before; // lines up to the base image's offset
    const char *after;  // lines past it
    const char *module_now;
    size_t records;     // the changes past the offset
    const char *broken; // part of the reason; "" when whole
};

class journal_changes : public ::testing::TestWithParam<changes_case> {};

// Only what lies past the base's offset counts, and anything there (or a new
// module load) that says changes were missed makes it broken.
TEST_P(journal_changes, past_the_base_offset) {
    const changes_case &c = GetParam();
    vsk::temp_dir dir("vsk-journal-");
    std::string j = dir.file("journal");
    make_journal(j, std::string("agent 10 started load1\n") + c.before);
    uint64_t offset = vsk::read_journal(j).bytes;
    vsk::journal_file(j).append(std::string(c.after) + "image 1:2:3.4 " + std::to_string(offset) +
                                " load1 /b/base.img\n");
    vsk::journal_state st = vsk::read_journal(j);
    ASSERT_EQ(st.images.size(), 1u);
    EXPECT_EQ(st.images[0].path, "/b/base.img");
    vsk::journal_changes got = vsk::changes_since(j, st.images[0], c.module_now);
    EXPECT_EQ(got.records.size(), c.records);
    if (*c.broken)
        EXPECT_NE(got.broken.find(c.broken), std::string::npos) << got.broken;
    else
        EXPECT_EQ(got.broken, "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, journal_changes,
    ::testing::Values(
        changes_case{"whole", "r 8 0 0 8\nfetched 0\n", "r 8 0 64 8\nr 8 0 128 16\nfetched 0\n",
                     "load1", 2, ""},
        changes_case{"broken_before_the_base_is_left_behind",
                     "broken the tracking session reported an error\n", "r 8 0 64 8\n", "load1", 1,
                     ""},
        changes_case{"error_flag_after_the_base", "",
                     "r 8 0 64 8\nbroken the tracking session reported an error\n", "load1", 1,
                     "reported an error"},
        changes_case{"module_loaded_again", "", "r 8 0 64 8\n", "load2", 1, "loaded again"},
        changes_case{"agent_on_another_load", "", "agent 11 started load2\nr 8 0 64 8\n", "load1",
                     1, "another load"},
        changes_case{"agent_restarted_on_the_same_load", "",
                     "agent 10 stopped\nagent 11 started load1\nr 8 0 64 8\n", "load1", 1, ""},
        changes_case{"unreadable_record", "", "r 8 0 x\n", "load1", 0, "cannot read"}),
    [](const auto &info) { return std::string(info.param.name); });

// An agent that ended without its "stopped" line may have taken records it
// never wrote: the next agent's start marks the journal broken.
TEST(journal_agents, a_killed_agent_breaks_the_journal) {
    vsk::temp_dir dir("vsk-journal-");
    std::string j = dir.file("journal");
    make_journal(j, "agent 10 started load1\nimage 1:2:3.4 0 load1 /b/base.img\n"
                    "agent 10 stopped\n");
    vsk::mark_unstopped_agent(j, vsk::read_journal(j));
    vsk::journal_file(j).append("agent 11 started load1\n");
    EXPECT_EQ(vsk::changes_since(j, vsk::read_journal(j).images[0], "load1").broken, "");
    vsk::mark_unstopped_agent(j, vsk::read_journal(j));
    EXPECT_NE(
        vsk::changes_since(j, vsk::read_journal(j).images[0], "load1").broken.find("11 ended"),
        std::string::npos);
}

// A journal joins a running agent: it is broken when the agent dropped
// records of its device before (nobody kept it meanwhile); the same journal
// or device twice is refused.
TEST(journal_agents, a_journal_joining_after_drops_of_its_device_is_broken) {
    vsk::temp_dir dir("vsk-journal-");
    std::string j = dir.file("journal"), k = dir.file("other");
    make_journal(j, "");
    make_journal(k, "");
    vsk::journal_router r;
    vsk::join_journal(r, j, 20, "load1");
    EXPECT_TRUE(vsk::read_journal(j).broken.empty());
    EXPECT_THROW(vsk::join_journal(r, j, 20, "load1"), vsk::usage_error);
    EXPECT_THROW(vsk::join_journal(r, k, 20, "load1"), vsk::usage_error) << "the same device";
    r.journals.clear();
    r.dropped[8 << 20 | 0] = 5;
    vsk::join_journal(r, k, 20, "load1");
    vsk::journal_state st = vsk::read_journal(k);
    ASSERT_EQ(st.broken.size(), 1u);
    EXPECT_NE(st.broken[0].find("dropped 5 records"), std::string::npos) << st.broken[0];
    EXPECT_EQ(st.agent_pid, 20);
}

TEST(journal_identity, another_device_is_refused) {
    vsk::temp_dir dir("vsk-journal-");
    make_journal(dir.file("journal"), "");
    vsk::journal_state st = vsk::read_journal(dir.file("journal"));
    EXPECT_NO_THROW(vsk::check_journal_device(st, "j", device_line));
    EXPECT_NO_THROW(vsk::check_journal_device(
        st, "j", vsk::device_identity(8, 0, 16777216, "/dev/disk/by-id/the-same")));
    for (const std::string &other : {vsk::device_identity(8, 1, 16777216, "/dev/sda1"),
                                     vsk::device_identity(8, 0, 33554432, "/dev/sda"),
                                     vsk::device_identity(8, 16, 16777216, "/dev/sda")})
        EXPECT_THROW(vsk::check_journal_device(st, "j", other), vsk::usage_error) << other;
    write_file(dir.file("other"), {'x', '\n'});
    EXPECT_THROW(vsk::read_journal(dir.file("other")), vsk::usage_error);
}

// The base is the very file noted, unchanged since.
TEST(journal_identity, base_is_the_noted_file_unchanged) {
    vsk::temp_dir dir("vsk-journal-");
    std::string j = dir.file("journal"), base = dir.file("base.img");
    write_file(base, std::vector<uint8_t>(4096, 1));
    write_file(dir.file("copy.img"), std::vector<uint8_t>(4096, 1));
    make_journal(j, "image " + vsk::file_id(base) + " 40 load1 " + base + "\n");
    EXPECT_EQ(vsk::find_base_image(vsk::read_journal(j), j, base).offset, 40u);
    EXPECT_THROW(vsk::find_base_image(vsk::read_journal(j), j, dir.file("copy.img")),
                 vsk::usage_error);
    struct timespec later[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, base.c_str(), later, 0), 0);
    EXPECT_THROW(vsk::find_base_image(vsk::read_journal(j), j, base), vsk::usage_error);
}

// Every append is on the file, whole, when its sync runs; a failed sync is an error.
TEST(journal_file, each_append_synced_and_a_failed_sync_throws) {
    vsk::temp_dir dir("vsk-journal-");
    std::string j = dir.file("journal");
    make_journal(j, "");
    std::vector<std::string> seen;
    bool fail = false;
    {
        vsk::journal_file f(j, [&](int fd) {
            seen.push_back(text_of(j));
            if (fail) {
                errno = EIO;
                return -1;
            }
            return fsync(fd);
        });
        f.append("r 8 0 0 8\n");
        f.append("fetched 0\n");
        fail = true;
        EXPECT_THROW(f.append("fetched 0\n"), vsk::run_error);
    }
    ASSERT_EQ(seen.size(), 3u);
    // Each line whole, with its checksum.
    EXPECT_EQ(seen[0].substr(seen[0].size() - 28, 11), "r 8 0 0 8 ~");
    EXPECT_EQ(seen[1].substr(seen[1].size() - 28, 11), "fetched 0 ~");
    EXPECT_EQ(seen[1].back(), '\n');
    EXPECT_THROW(vsk::journal_file::create(j, device_line), vsk::usage_error) << "it exists";
}

// Any edit, cut, reordering or emptying of the journal is found when it is
// read, and the reader is told to take a full backup.
TEST(journal_file, a_damaged_journal_says_take_a_full_backup) {
    vsk::temp_dir dir("vsk-journal-");
    std::string j = dir.file("journal");
    make_journal(j, "agent 10 started load1\nr 8 0 64 8\nr 8 0 128 8\nfetched 0\n");
    ASSERT_EQ(vsk::read_journal(j).records, 2u);
    std::string good = text_of(j);
    auto lines_of = [](const std::string &t) {
        std::vector<std::string> v;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);)
            v.push_back(l + "\n");
        return v;
    };
    std::vector<std::string> l = lines_of(good);
    auto replace = [](std::string t, const std::string &from, const std::string &to) {
        return t.replace(t.find(from), from.size(), to);
    };
    struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"edited", replace(good, "r 8 0 64 8", "r 8 0 64 9")},
        {"line removed", l[0] + l[1] + l[2] + l[4] + l[5]},
        {"lines swapped", l[0] + l[1] + l[2] + l[4] + l[3] + l[5]},
        {"checksum removed", l[0] + l[1] + l[2] + "r 8 0 64 8\n"},
        {"emptied", ""},
        {"first line cut", good.substr(3)},
    };
    for (const auto &c : cases) {
        std::ofstream(j, std::ios::trunc) << c.text;
        try {
            vsk::read_journal(j);
            ADD_FAILURE() << c.name << ": read as whole";
        } catch (const vsk::usage_error &e) {
            EXPECT_NE(std::string(e.what()).find("the journal is damaged: take a full backup"),
                      std::string::npos)
                << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("vsk backup --device DEV --journal " + j),
                      std::string::npos)
                << c.name;
        }
    }
}

// The rewrite after a backup keeps, for each image still there unchanged,
// exactly the changes since it (merged) and its brokenness; records before
// the oldest such image and images gone are left out; a backup's hold
// defers it.
TEST(journal_file, rewritten_to_what_the_images_still_need) {
    vsk::temp_dir dir("vsk-journal-");
    std::string j = dir.file("journal");
    std::string b1 = dir.file("b1.img"), b2 = dir.file("b2.img"), b3 = dir.file("b3.img");
    for (const std::string &b : {b1, b2, b3})
        std::ofstream(b) << "image";
    make_journal(j, "agent 10 started load1\nr 8 0 0 8\nfetched 0\n");
    auto note = [&](const std::string &img, uint64_t offset) {
        vsk::journal_file(j).append("image " + vsk::file_id(img) + " " + std::to_string(offset) +
                                    " load1 " + img + "\n");
    };
    uint64_t o1 = vsk::read_journal(j).bytes;
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "r 8 0 64 8\nr 8 0 72 8\nfetched 0\n";
    vsk::journal_file(j).append(many);
    note(b1, o1);
    uint64_t o2 = vsk::read_journal(j).bytes;
    vsk::journal_file(j).append("r 8 0 1000 8\n");
    note(b2, o2);
    uint64_t o3 = vsk::read_journal(j).bytes;
    vsk::journal_file(j).append("r 8 0 2000 8\nbroken the tracking session reported an error\n");
    note(b3, o3);
    unlink(b2.c_str()); // gone: no base any more
    vsk::journal_state before = vsk::read_journal(j);

    {
        vsk::journal_hold hold(j);
        EXPECT_FALSE(vsk::compact_journal(j));
    }
    ASSERT_TRUE(vsk::compact_journal(j));
    vsk::journal_state st = vsk::read_journal(j);
    EXPECT_LT(st.bytes * 10, before.bytes);
    EXPECT_EQ(st.fetches, before.fetches);
    EXPECT_EQ(st.agent_pid, 10);
    ASSERT_EQ(st.images.size(), 2u);
    auto ranges = [&](const vsk::journal_image &img, std::string &broken) {
        vsk::journal_changes c = vsk::changes_since(j, img, "load1");
        broken = c.broken;
        return vsk::merge_changes(c.records, {8, 0, 16777216 / 512, 1});
    };
    std::string broken;
    EXPECT_EQ(ranges(st.images[0], broken),
              (std::vector<vsk::sector_range>{{64, 16}, {1000, 8}, {2000, 8}}));
    EXPECT_NE(broken.find("reported an error"), std::string::npos);
    EXPECT_EQ(ranges(st.images[1], broken), (std::vector<vsk::sector_range>{{2000, 8}}));
    EXPECT_NE(broken.find("reported an error"), std::string::npos);
    EXPECT_EQ(vsk::find_base_image(st, j, b3).path, b3);
    EXPECT_THROW(vsk::find_base_image(st, j, b2), vsk::usage_error);
}

TEST(incremental_chunks, ranges_become_the_chunks_they_touch) {
    constexpr uint64_t mib_sectors = vsk::manifest_chunk_bytes / 512;
    const uint64_t device = 5 * vsk::manifest_chunk_bytes + 4096; // a short last chunk
    std::vector<vsk::sector_range> ranges{
        {mib_sectors * 3 - 1, 2}, {8, 8}, {0, 1}, {mib_sectors * 5, 8}, {mib_sectors * 2, 0}};
    EXPECT_EQ(vsk::chunks_of(ranges, device), (std::vector<uint64_t>{0, 2, 3, 5}));
    EXPECT_TRUE(vsk::chunks_of({}, device).empty());
}

TEST(incremental_chunks, a_seed_names_one_sample) {
    std::vector<uint64_t> from;
    for (uint64_t i = 0; i < 1000; i += 3)
        from.push_back(i);
    std::vector<uint64_t> a = vsk::sample_of(from, 64, 42), b = vsk::sample_of(from, 64, 42);
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), 64u);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_EQ(std::adjacent_find(a.begin(), a.end()), a.end()) << "a chunk twice";
    for (uint64_t c : a)
        EXPECT_EQ(c % 3, 0u) << c << " is not one of the chunks sampled from";
    EXPECT_NE(vsk::sample_of(from, 64, 43), a);
    EXPECT_EQ(vsk::sample_of(from, 5000, 1), from) << "a sample larger than the chunks: all";
}

constexpr uint64_t disk_bytes = 16 << 20;

// A pattern for the bytes at off of generation gen.
std::vector<uint8_t> pattern(size_t n, uint64_t off, uint8_t gen) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)((off + i) / 512 * 31 + gen);
    return v;
}

void write_disk(const std::string &node, uint64_t off, size_t len, uint8_t gen) {
    int fd = sys_open(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto v = pattern(len, off, gen);
    ASSERT_EQ(sys_pwrite(fd, v.data(), len, (long long)off), (ssize_t)len);
    sys_close(fd);
}

std::vector<uint8_t> read_disk(const std::string &node) {
    std::vector<uint8_t> v(disk_bytes);
    int fd = sys_open(node.c_str(), O_RDONLY);
    EXPECT_EQ(sys_pread(fd, v.data(), v.size(), 0), (ssize_t)v.size());
    sys_close(fd);
    return v;
}

void corrupt(const std::string &path, uint64_t off) {
    int fd = open(path.c_str(), O_RDWR);
    char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, (off_t)off), 1);
    b = (char)~b;
    ASSERT_EQ(pwrite(fd, &b, 1, (off_t)off), 1);
    close(fd);
}

// Runs fn in the tool's process while an agent process of the tool's code
// routes the change records to journals; its log lines go to log.
void with_journal_agent(const std::vector<std::string> &journals, std::vector<std::string> *log,
                        const std::function<void(const vsk::control_device &)> &fn) {
    machine::run_user_process("vsk", [&] {
        vsk::control_device ctl(vsk::model_calls());
        ctl.set_kernel_functions();
        std::atomic<bool> stop{false}, ended{false};
        std::mutex log_lock;
        machine::user_process agent("tkr-agent", [&] {
            struct end_mark {
                std::atomic<bool> &ended;
                ~end_mark() { ended.store(true); }
            } mark{ended};
            vsk::control_device actl(vsk::model_calls());
            vsk::journal_router r;
            r.log = [&](const std::string &line) {
                std::lock_guard<std::mutex> g(log_lock);
                if (log)
                    log->push_back(line);
            };
            for (const std::string &j : journals)
                vsk::join_journal(r, j, 1, "model");
            while (!stop.load())
                vsk::journal_agent_round(actl, r);
            for (vsk::routed_journal &j : r.journals)
                j.file->append("agent 1 stopped\n");
        });
        auto stop_agent = [&] {
            stop.store(true);
            while (!ended.load()) {
                ctl.unblock_records(); // ends its waiting retrieval
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            agent.join();
        };
        try {
            fn(ctl);
        } catch (...) {
            stop_agent();
            throw;
        }
        stop_agent();
    });
}

// The model machine with one RAM disk (mounted, unwritten by its file system), the driver and a
// journal of the disk kept by an agent process of the tool's code.
class journal_machine : public ::testing::Test {
  protected:
    void SetUp() override {
        machine::disk_config cfg;
        cfg.size_bytes = disk_bytes;
        disk = &m.add_disk(cfg);
        m.mount(disk->devt(), simfs_options{}); // a session's device has a file system
        m.load_driver();
        vsk::journal_file::create(journal,
                                  vsk::device_identity(MAJOR(disk->devt()), MINOR(disk->devt()),
                                                       disk_bytes, disk->node()));
    }

    void with_agent(const std::function<void(const vsk::control_device &)> &fn) {
        with_journal_agent({journal}, nullptr, fn);
    }

    // A tracked snapshot; fn gets it once the agent has fetched what was queued.
    void snapshot(const vsk::control_device &ctl,
                  const std::function<void(const vsk::snapshot_session &, uint64_t)> &fn) {
        vsk::wait_for_journal_agent(ctl, journal);
        uint64_t offset = vsk::read_journal(journal).bytes;
        vsk::session_params p;
        p.major = MAJOR(disk->devt());
        p.minor = MINOR(disk->devt());
        p.device_path = disk->node();
        p.backing_base = dir.file("store");
        p.change_tracking = true;
        vsk::snapshot_session s(ctl, p);
        vsk::wait_for_journal_agent(ctl, journal);
        fn(s, offset);
        s.stop();
    }

    std::string identity() const {
        return vsk::device_identity(MAJOR(disk->devt()), MINOR(disk->devt()), disk_bytes,
                                    disk->node());
    }

    vsk::snapshot_facts facts(const vsk::snapshot_session &s) const {
        return {identity(), disk_bytes, s.id(), s.reply().snapshot_time, vsk::utc_now(), 4096};
    }

    // The full image with its manifest, noted in the journal.
    void full_backup(const vsk::control_device &ctl) {
        snapshot(ctl, [&](const vsk::snapshot_session &s, uint64_t offset) {
            vsk::atomic_output out(base);
            vsk::image_copy img = vsk::copy_full_image(ctl.sys(), m.snapshot_node(s.id()), facts(s),
                                                       out.partial_path(), prog);
            vsk::verify_image_copy(img, out.partial_path(), prog);
            EXPECT_EQ(img.verification.read_back_bytes, disk_bytes);
            vsk::commit_image(out, base, img);
            EXPECT_TRUE(img.verification.complete());
            vsk::journal_file(journal).append("image " + vsk::file_id(base) + " " +
                                              std::to_string(offset) + " model " + base + "\n");
        });
    }

    // The incremental on base from the snapshot s, with its manifest.
    vsk::image_copy incremental(const vsk::control_device &ctl, const vsk::snapshot_session &s,
                                const std::vector<vsk::sector_range> &ranges,
                                vsk::inherited_check level) {
        vsk::incremental_base b = vsk::load_base(base, identity(), disk_bytes);
        b.level = level;
        b.seed = 7;
        vsk::atomic_output out(incr);
        vsk::image_copy img = vsk::copy_incremental_image(
            ctl.sys(), m.snapshot_node(s.id()), facts(s), b, ranges, out.partial_path(), prog);
        vsk::verify_image_copy(img, out.partial_path(), prog);
        vsk::commit_image(out, incr, img);
        return img;
    }

    vsk::range_device range_dev() const {
        return {MAJOR(disk->devt()), MINOR(disk->devt()), disk_bytes / 512, 8};
    }

    vsk::temp_dir dir{"vsk-journal-"};
    std::string journal = dir.file("journal"), base = dir.file("base.img"),
                incr = dir.file("incr.img");
    machine::platform_machine m;
    machine::disk *disk = nullptr;
    vsk::progress prog{false, std::cerr};
};

// Records past the base, turned into the chunks they touch and copied onto
// a copy of the base, give the second snapshot; its manifest holds the
// second snapshot's hashes and names the base's, and the image's check finds
// a wrong byte in a copied chunk and in one taken over from the base.
TEST_F(journal_machine, incremental_equals_the_snapshot_and_is_verified) {
    std::vector<uint8_t> second;
    with_agent([&](const vsk::control_device &ctl) {
        write_disk(disk->node(), 0, disk_bytes, 1);
        full_backup(ctl);
        write_disk(disk->node(), 5 * 512, 1024, 2);    // within a block: the whole block is copied
        write_disk(disk->node(), 9 << 20, 3 << 16, 3); // 192 KiB at 9 MiB
        write_disk(disk->node(), disk_bytes - 4096, 4096, 4); // the last block
        vsk::journal_state st = vsk::read_journal(journal);
        snapshot(ctl, [&](const vsk::snapshot_session &s, uint64_t) {
            second = read_disk(disk->node());
            write_disk(disk->node(), 2 << 20, 4096, 5); // after the snapshot: not in it
            vsk::journal_changes c = vsk::changes_since(journal, st.images.back(), "model");
            ASSERT_EQ(c.broken, "");
            auto ranges = vsk::merge_changes(c.records, range_dev());
            std::vector<vsk::sector_range> want{
                {0, 8}, {(9 << 20) / 512, 384}, {(disk_bytes - 4096) / 512, 8}};
            for (const vsk::sector_range &w : want) // a write after the snapshot may add one
                EXPECT_NE(std::find(ranges.begin(), ranges.end(), w), ranges.end())
                    << w.start << "+" << w.count;
            vsk::image_copy img = incremental(ctl, s, ranges, vsk::inherited_check::full);
            const vsk::backup_verification &v = img.verification;
            uint64_t written = vsk::chunks_of(ranges, disk_bytes).size();
            EXPECT_GE(written, 3u);
            EXPECT_EQ(v.written_chunks, written);
            EXPECT_EQ(v.read_back_chunks, written);
            EXPECT_EQ(v.inherited_chunks, 16 - written);
            EXPECT_EQ(v.inherited_checked, 16 - written);
            EXPECT_TRUE(v.complete());
        });
    });
    EXPECT_EQ(read_file(incr), second);
    vsk::loaded_manifest im = vsk::read_manifest(vsk::manifest_path(incr));
    EXPECT_EQ(im.m.base_sha256, vsk::read_manifest(vsk::manifest_path(base)).sha256);
    EXPECT_EQ(im.m.image, "incr.img");
    ASSERT_EQ(im.m.chunks.size(), 16u);
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(im.m.chunks[i], vsk::hash_chunk(second.data() + (i << 20), 1 << 20)) << i;
    EXPECT_NO_THROW(vsk::verify_image_file(incr, prog));
    for (uint64_t off : {(9ULL << 20) + 100, (3ULL << 20) + 7}) { // copied, inherited
        corrupt(incr, off);
        try {
            vsk::verify_image_file(incr, prog);
            ADD_FAILURE() << "a wrong byte at " << off << " passed";
        } catch (const vsk::chunk_mismatch &e) {
            EXPECT_EQ(e.offset, off / (1 << 20) * (1 << 20));
        }
        corrupt(incr, off);
    }
    for (const printk_line &l : m.log())
        if (l.text.find("ERROR") != std::string::npos)
            ADD_FAILURE() << l.text;
    EXPECT_TRUE(m.shut_down().clean());
}

// Zeroes one 4 KiB block of path at off, its modification time kept (bit rot).
void rot_block(const std::string &path, uint64_t off) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    int fd = open(path.c_str(), O_WRONLY);
    std::vector<char> zeros(4096, 0);
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), (off_t)off), 4096);
    close(fd);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A base with one block rotted since its backup (its manifest and its journal
// entry intact): vsk verify names the chunk, and an incremental on it is
// refused, with every inherited chunk checked and with the sample (which
// covers a small disk whole), before anything is written.
TEST_F(journal_machine, rotted_base_is_found_and_refused) {
    with_agent([&](const vsk::control_device &ctl) {
        write_disk(disk->node(), 0, disk_bytes, 1);
        full_backup(ctl);
        rot_block(base, (5 << 20) + 8192);
        vsk_run r = run_vsk_args({"verify", base});
        EXPECT_EQ(r.status, vsk::exit_failed) << r.out << r.err;
        EXPECT_NE(r.out.find("the chunk at byte " + std::to_string(5 << 20)), std::string::npos)
            << r.out;
        write_disk(disk->node(), 9 << 20, 4096, 2);
        vsk::journal_state st = vsk::read_journal(journal);
        ASSERT_NO_THROW(vsk::find_base_image(st, journal, base)) << "the journal still takes it";
        snapshot(ctl, [&](const vsk::snapshot_session &s, uint64_t) {
            vsk::journal_changes c = vsk::changes_since(journal, st.images.back(), "model");
            auto ranges = vsk::merge_changes(c.records, range_dev());
            for (vsk::inherited_check level :
                 {vsk::inherited_check::full, vsk::inherited_check::sample}) {
                try {
                    incremental(ctl, s, ranges, level);
                    ADD_FAILURE() << "an incremental on a rotted base was made";
                } catch (const vsk::run_error &e) {
                    std::string what = e.what();
                    EXPECT_NE(what.find("--base " + base + " is damaged: the chunk at byte " +
                                        std::to_string(5 << 20)),
                              std::string::npos)
                        << what;
                }
                EXPECT_FALSE(std::filesystem::exists(incr));
                EXPECT_FALSE(std::filesystem::exists(vsk::manifest_path(incr)));
            }
        });
    });
    EXPECT_TRUE(m.shut_down().clean());
}

// --base's manifest must be there, whole, and of the device.
TEST(incremental_base, manifest_missing_damaged_or_of_another_device_is_refused) {
    vsk::temp_dir dir("vsk-base-test-");
    std::string img = dir.file("full.img");
    write_file(img, std::vector<uint8_t>(2 << 20, 1));
    vsk::image_manifest m;
    m.image = "full.img";
    m.image_bytes = 2 << 20;
    m.device = device_line;
    m.block_size = 4096;
    m.chunks.assign(2, vsk::hash_chunk(std::vector<uint8_t>(1 << 20, 1).data(), 1 << 20));
    std::string text = vsk::manifest_text(m);
    auto refused = [&](const std::string &manifest, const std::string &device, uint64_t bytes,
                       const std::string &why) {
        if (manifest.empty())
            unlink(vsk::manifest_path(img).c_str());
        else
            write_file(vsk::manifest_path(img),
                       std::vector<uint8_t>(manifest.begin(), manifest.end()));
        try {
            vsk::load_base(img, device, bytes);
            ADD_FAILURE() << why << ": taken";
        } catch (const vsk::usage_error &e) {
            EXPECT_NE(std::string(e.what()).find("--base " + img), std::string::npos) << e.what();
        }
    };
    std::string flipped = text;
    flipped[flipped.find("\nchunks ") + 12] ^= 1; // a digit of the first chunk hash
    refused("", device_line, 2 << 20, "missing");
    refused(flipped, device_line, 2 << 20, "a digit changed");
    refused(text.substr(0, text.size() - 10), device_line, 2 << 20, "cut short");
    refused(text, "8:16 16777216 /dev/sdb", 2 << 20, "another device");
    refused(text, device_line, 4 << 20, "another size");
    write_file(vsk::manifest_path(img), std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_NO_THROW(vsk::load_base(img, "8:0 2097152 /dev/disk/by-id/x", 2 << 20))
        << "the device's number and size tell it, not its path";
}

// The tracking's error flag, set after the base, reaches the journal before
// the next snapshot's start clears it: the incremental needs a full backup.
TEST_F(journal_machine, error_flag_marks_the_journal_broken) {
    with_agent([&](const vsk::control_device &ctl) {
        full_backup(ctl);
        write_disk(disk->node(), 0, 4096, 2);
        ASSERT_EQ(ctl.call(IOCTL_ERROR_CTS, nullptr), 0);
        vsk::journal_state st = vsk::read_journal(journal);
        snapshot(ctl, [&](const vsk::snapshot_session &, uint64_t) {
            vsk::journal_changes c = vsk::changes_since(journal, st.images.back(), "model");
            EXPECT_NE(c.broken.find("reported an error"), std::string::npos) << c.broken;
        });
        // A full backup then starts a whole journal again.
        full_backup(ctl);
        write_disk(disk->node(), 0, 4096, 3);
        st = vsk::read_journal(journal);
        snapshot(ctl, [&](const vsk::snapshot_session &, uint64_t) {
            vsk::journal_changes c = vsk::changes_since(journal, st.images.back(), "model");
            EXPECT_EQ(c.broken, "");
            EXPECT_FALSE(c.records.empty());
        });
    });
    EXPECT_EQ(vsk::read_journal(journal).broken.size(), 1u);
    EXPECT_TRUE(m.shut_down().clean());
}

// With no agent, the module's queue stops at its bound: the records are
// discarded, and the next agent's first retrieval breaks the journal, so the
// next backup is a full one.
TEST_F(journal_machine, the_bound_reached_without_an_agent_breaks_the_journal) {
    with_agent([&](const vsk::control_device &ctl) { full_backup(ctl); });
    unsigned int saved = max_change_records;
    max_change_records = 16;
    machine::run_user_process("writer", [&] {
        for (int i = 0; i < 64; i++)
            write_disk(disk->node(), (uint64_t)i * 4096, 4096, 7);
    });
    max_change_records = saved;
    vsk::journal_state st = vsk::read_journal(journal);
    with_agent([&](const vsk::control_device &ctl) {
        vsk::wait_for_journal_agent(ctl, journal);
        vsk::journal_changes c = vsk::changes_since(journal, st.images.back(), "model");
        EXPECT_NE(c.broken.find("reported an error"), std::string::npos) << c.broken;
    });
    EXPECT_TRUE(m.shut_down().clean());
}

// One tracked device of the host: a whole disk or a partition, mounted.
struct tracked_device {
    dev_t devt = 0;
    std::string node;
    uint64_t bytes = 0;
    std::string journal, base, full, incr;
};

// One agent keeps the journals of two disks and of a partition of a third
// while writers write to all of them (and to an untracked partition and a
// tracked device that has no journal): each journal holds only its device's
// records, and each incremental equals, byte for byte, a full copy of the
// same snapshot.
TEST(host_agent, every_record_in_its_devices_journal) {
    vsk::temp_dir dir("vsk-journal-");
    machine::platform_machine m;
    constexpr uint64_t mib = 1 << 20;
    std::vector<tracked_device> devs;
    auto track = [&](dev_t devt, const std::string &node, uint64_t bytes) {
        std::string name = std::to_string(devs.size());
        devs.push_back({devt, node, bytes, dir.file("j" + name), dir.file("base" + name),
                        dir.file("full" + name), dir.file("incr" + name)});
        m.mount(devt, simfs_options{});
        vsk::journal_file::create(devs.back().journal,
                                  vsk::device_identity(MAJOR(devt), MINOR(devt), bytes, node));
    };
    machine::disk_config a, b, c, d;
    a.name = "sda", a.size_bytes = 8 * mib;
    b.name = "sdb", b.size_bytes = 8 * mib;
    c.name = "sdc", c.size_bytes = 16 * mib;
    c.partitions = {{1, 2048, 6 * mib / 512}, {2, 2048 + 6 * mib / 512, 8 * mib / 512}};
    d.name = "sdd", d.size_bytes = 4 * mib;
    machine::disk &da = m.add_disk(a), &db = m.add_disk(b), &dc = m.add_disk(c),
                  &dd = m.add_disk(d);
    track(da.devt(), da.node(), a.size_bytes);
    track(db.devt(), db.node(), b.size_bytes);
    track(dc.devt(2), dc.node(2), 8 * mib);
    m.mount(dd.devt(), simfs_options{});
    m.load_driver();

    // Writers on every device, tracked or not, until the end.
    struct target {
        std::string node;
        uint64_t bytes;
    };
    std::vector<target> targets{{dc.node(1), 6 * mib}, {dd.node(), d.size_bytes}};
    for (const tracked_device &t : devs)
        targets.push_back({t.node, t.bytes});
    std::atomic<bool> stop_writers{false};
    std::atomic<uint64_t> writes{0};
    std::vector<std::string> log;
    with_journal_agent(
        {devs[0].journal, devs[1].journal, devs[2].journal}, &log,
        [&](const vsk::control_device &ctl) {
            auto snapshot = [&](const tracked_device &t, const vsk::snapshot_session *&out,
                                std::unique_ptr<vsk::snapshot_session> &s) {
                vsk::session_params p;
                p.major = MAJOR(t.devt);
                p.minor = MINOR(t.devt);
                p.device_path = t.node;
                p.backing_base = dir.file("store");
                p.change_tracking = true;
                s = std::make_unique<vsk::snapshot_session>(ctl, p);
                out = s.get();
            };
            // sdd is tracked by the driver, but no journal keeps it.
            {
                const vsk::snapshot_session *unused = nullptr;
                std::unique_ptr<vsk::snapshot_session> s;
                tracked_device untracked{dd.devt(), dd.node(), d.size_bytes, "", "", "", ""};
                snapshot(untracked, unused, s);
                s->stop();
            }
            std::vector<std::unique_ptr<machine::user_process>> writers;
            for (size_t w = 0; w < targets.size(); w++)
                writers.push_back(std::make_unique<machine::user_process>("writer", [&, w] {
                    // Opened once: an open reads the disk's operations table,
                    // which a session's start replaces.
                    const target &t = targets[w];
                    int fd = sys_open(t.node.c_str(), O_RDWR);
                    ASSERT_GE(fd, 0);
                    uint64_t x = w * 7919 + 1;
                    for (uint8_t gen = 1; !stop_writers.load(); gen++) {
                        x = x * 6364136223846793005ull + 1442695040888963407ull;
                        uint64_t off = (x >> 20) % (t.bytes / 4096) * 4096;
                        size_t len =
                            (size_t)std::min<uint64_t>(4096 * (1 + (x >> 8) % 4), t.bytes - off);
                        auto v = pattern(len, off, gen);
                        ASSERT_EQ(sys_pwrite(fd, v.data(), len, (long long)off), (ssize_t)len);
                        writes.fetch_add(1);
                    }
                    sys_close(fd);
                }));
            auto wait_writes = [&](uint64_t n) {
                uint64_t until = writes.load() + n;
                while (writes.load() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            // Full backups, noted in their journals.
            for (tracked_device &t : devs) {
                wait_writes(20);
                vsk::wait_for_journal_agent(ctl, t.journal);
                uint64_t offset = vsk::read_journal(t.journal).bytes;
                const vsk::snapshot_session *s = nullptr;
                std::unique_ptr<vsk::snapshot_session> own;
                snapshot(t, s, own);
                vsk::create_output_file(t.base);
                vsk::progress prog{false, std::cerr};
                vsk::copy_device(ctl.sys(), m.snapshot_node(s->id()), t.bytes, t.base, prog);
                vsk::journal_file(t.journal).append("image " + vsk::file_id(t.base) + " " +
                                                    std::to_string(offset) + " model " + t.base +
                                                    "\n");
                own->stop();
            }
            // Incrementals and full copies of the same snapshots.
            for (tracked_device &t : devs) {
                wait_writes(50);
                vsk::journal_state st = vsk::read_journal(t.journal);
                const vsk::snapshot_session *s = nullptr;
                std::unique_ptr<vsk::snapshot_session> own;
                snapshot(t, s, own);
                wait_writes(20); // written after the snapshot: in neither copy
                vsk::wait_for_journal_agent(ctl, t.journal);
                std::string node = m.snapshot_node(s->id());
                vsk::progress prog{false, std::cerr};
                vsk::create_output_file(t.full);
                vsk::copy_device(ctl.sys(), node, t.bytes, t.full, prog);
                vsk::journal_changes ch = vsk::changes_since(t.journal, st.images.back(), "model");
                EXPECT_EQ(ch.broken, "") << t.node;
                for (const cru_entry_v2 &e : ch.records)
                    ASSERT_TRUE(e.major == MAJOR(t.devt) && e.minor == MINOR(t.devt))
                        << t.journal << " holds a record of " << e.major << ":" << e.minor;
                EXPECT_FALSE(ch.records.empty()) << t.node;
                auto ranges = vsk::merge_changes(ch.records,
                                                 {MAJOR(t.devt), MINOR(t.devt), t.bytes / 512, 8});
                vsk::private_copy(t.base, t.incr);
                vsk::copy_ranges(ctl.sys(), node, ranges, t.incr, prog);
                EXPECT_TRUE(read_file(t.incr) == read_file(t.full)) << t.node;
                own->stop();
            }
            stop_writers.store(true);
            for (auto &w : writers)
                w->join();
        });
    bool dropped_line = false;
    std::string sdd = std::to_string(MAJOR(dd.devt())) + ":" + std::to_string(MINOR(dd.devt()));
    for (const std::string &l : log)
        dropped_line |=
            l.find("records of device " + sdd + ", which no journal tracks") != std::string::npos;
    EXPECT_TRUE(dropped_line) << "no line for the dropped records of " << sdd;
    EXPECT_TRUE(m.shut_down().clean());
}

} // namespace
