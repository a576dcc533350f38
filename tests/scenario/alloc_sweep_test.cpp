// SPDX-License-Identifier: GPL-2.0
// The allocation-failure sweep: the end-to-end scenario runs once for each N
// with the Nth allocation made by driver code failing, until a run passes
// with nothing left to inject. Every run: no crash and no bug report of the
// model; an error line logged for the failure (or the allocation tried again
// and served); the command failed or the session invalidated; the live disk
// holding every write; the snapshot, when still valid, equal to the frozen
// state; nothing left allocated after unload.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/scenario_fixture.h"
#include "support/driver_code.h"

#include "driver/common/commands.h"
#include "platform/model/clock.h"
#include "platform/model/devnodes.h"
#include "platform/model/memory.h"
#include "platform/model/printk.h"
#include "platform/model/simfs.h"
#include "platform/syscalls.h"

namespace {

constexpr u64 FIRST_BLOCK = 1;
constexpr u64 BLOCKS = 12;
constexpr u64 UNWRITTEN = 2; // blocks after those, read through to the live disk

// The injection of one run. Written by the hook in whatever context the
// allocation runs in; read after the run.
struct injection {
    std::atomic<long> target{0};   // the driver allocation to fail, 1-based
    std::atomic<long> seen{0};     // driver allocations so far
    std::atomic<bool> done{false}; // target reached
    std::atomic<const void *> site{nullptr};
    const void *chain[4] = {}; // driver frames from the site out; written once, before done
    int chain_length = 0;
    std::atomic<uint64_t> log_seq{0}; // printk position when it failed
    std::atomic<int> retried{0};      // the next driver allocation came from the same site
};
// The bare function name of a demangled signature.
std::string bare_name(const std::string &signature) {
    std::string s = signature.substr(0, signature.find('('));
    size_t colon = s.rfind("::");
    return colon == std::string::npos ? s : s.substr(colon + 2);
}

injection inj;
// Set between runs only: the function whose first allocation a targeted run fails.
std::string target_function;
// Set on the thread whose allocation failed, until its next driver allocation:
// a retry is that next allocation coming from the same function.
thread_local const void *failed_here = nullptr;

bool fail_nth_driver_allocation(const void *) {
    const void *chain[4];
    int length = 0;
    if (!driver_code_made_allocation_chain(chain, 4, &length))
        return false;
    const void *site = chain[0];
    if (failed_here) {
        if (driver_code_same_function(site, failed_here))
            inj.retried = 1;
        failed_here = nullptr;
    }
    long n = ++inj.seen;
    bool pick = target_function.empty()
                    ? n == inj.target.load()
                    : !inj.done.load() && bare_name(driver_code_function(site)) == target_function;
    if (pick) {
        for (int i = 0; i < length; i++)
            inj.chain[i] = chain[i];
        inj.chain_length = length;
        inj.site = site;
        inj.log_seq = printk_seq();
        inj.done = true;
        failed_here = site;
        return true;
    }
    return false;
}

struct run_outcome {
    bool injected = false;
    std::string site;
    std::vector<std::string> chain; // the site and its driver callers
    bool loaded = false, started = false, invalidated = false, retried = false;
    std::string error_text;
    std::vector<std::string> error_lines; // "vsk: ERROR" lines after the injection
};

// Functions of the driver's sources that call an allocator: the sites a
// sweep could reach. A function starts on a line at column 0 with a '(' and
// no ';'; its body's lines are indented.
const char *const allocators[] = {
    "kmalloc",           "kzalloc",          "kcalloc",    "kmalloc_array",    "krealloc",
    "kvmalloc",          "kvzalloc",         "kvcalloc",   "kmem_cache_alloc", "kmem_cache_zalloc",
    "kmem_cache_create", "alloc_pages",      "alloc_page", "__get_free_pages", "__get_free_page",
    "get_zeroed_page",   "bio_alloc_bioset", "bio_alloc",  "bio_split",        "bioset_init",
    "kstrdup",           "kmemdup",
};

bool is_ident(char c) {
    return isalnum((unsigned char)c) || c == '_';
}

bool calls_allocator(const std::string &line) {
    for (const char *name : allocators) {
        std::string call = std::string(name) + "(";
        for (size_t at = line.find(call); at != std::string::npos; at = line.find(call, at + 1))
            if (at == 0 || !is_ident(line[at - 1]))
                return true;
    }
    return false;
}

// The name before the first '(' of a function's first line, or "".
std::string function_named(const std::string &line) {
    if (line.empty() || !is_ident(line[0]) || line.find(';') != std::string::npos)
        return "";
    size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0)
        return "";
    size_t end = paren;
    while (end > 0 && line[end - 1] == ' ')
        end--;
    size_t begin = end;
    while (begin > 0 && is_ident(line[begin - 1]))
        begin--;
    return line.substr(begin, end - begin);
}

// The ERROR formats of a source file: the string literals (adjacent ones
// joined) that follow each vsk_err( and vsk_err_nolf(.
std::vector<std::string> error_formats(const std::string &text) {
    std::vector<std::string> formats;
    for (size_t at = text.find("vsk_err"); at != std::string::npos;
         at = text.find("vsk_err", at + 1)) {
        size_t i = text.find('(', at);
        if (i == std::string::npos)
            break;
        std::string format;
        for (i++;;) {
            while (i < text.size() && isspace((unsigned char)text[i]))
                i++;
            if (i >= text.size() || text[i] != '"')
                break;
            for (i++; i < text.size() && text[i] != '"'; i++) {
                if (text[i] == '\\' && i + 1 < text.size())
                    i++;
                format += text[i];
            }
            i++;
        }
        if (!format.empty())
            formats.push_back(format);
    }
    return formats;
}

// True when text could have been printed from format: its literal pieces
// between conversions appear in order, the first at the start.
bool matches_format(const std::string &text, const std::string &format) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%') {
            pieces.back() += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            pieces.back() += '%';
            i++;
            continue;
        }
        while (i + 1 < format.size() && !isalpha((unsigned char)format[i + 1]))
            i++; // flags, width
        while (i + 1 < format.size() && strchr("hlzjt", format[i + 1]))
            i++; // length
        i++;     // the conversion
        pieces.emplace_back();
    }
    if (text.compare(0, pieces[0].size(), pieces[0]) != 0)
        return false;
    size_t at = pieces[0].size();
    for (size_t k = 1; k < pieces.size(); k++) {
        size_t found = text.find(pieces[k], at);
        if (found == std::string::npos)
            return false;
        at = found + pieces[k].size();
    }
    return pieces.size() > 1 || at == text.size();
}

// What the driver's sources say: the functions that call an allocator (the
// sites a sweep could reach), the file of each function, and the ERROR
// formats of each file.
struct driver_sources {
    std::set<std::string> sites;
    std::map<std::string, std::string> file_of;
    std::map<std::string, std::vector<std::string>> formats_of;

    driver_sources() {
        FILE *p = popen("find '" VSK_SOURCE_DIR "/driver' -name '*.cpp'", "r");
        if (!p)
            return;
        char path[4096];
        while (fgets(path, sizeof(path), p)) {
            std::string file(path);
            file.erase(file.find_last_not_of("\n") + 1);
            std::ifstream in(file);
            std::stringstream whole;
            whole << in.rdbuf();
            formats_of[file] = error_formats(whole.str());
            std::string line, function;
            while (std::getline(whole, line)) {
                std::string named = function_named(line);
                if (!named.empty()) {
                    function = named;
                    file_of.emplace(function, file);
                }
                if (!function.empty() && !line.empty() && line[0] == ' ' && calls_allocator(line))
                    sites.insert(function);
            }
        }
        pclose(p);
    }

    // True when one of the lines comes from an ERROR format of the file of
    // the site or of one of its driver callers (a creator that only returns
    // its failure leaves the line to its caller).
    bool logged_for_site(const std::vector<std::string> &chain,
                         const std::vector<std::string> &lines, std::string *why) const {
        std::set<std::string> files;
        for (const std::string &function : chain) {
            auto file = file_of.find(function);
            if (file != file_of.end())
                files.insert(file->second);
        }
        for (const std::string &line : lines) {
            std::string text = line.substr(strlen("vsk: ERROR: "));
            for (const auto &[name, formats] : formats_of) {
                if (!files.empty() && !files.count(name))
                    continue;
                for (const std::string &format : formats)
                    if (matches_format(text, format))
                        return true;
            }
        }
        *why = lines.empty() ? "nothing was logged" : "logged instead: " + lines.front();
        return false;
    }
};

const driver_sources &sources() {
    static driver_sources s;
    return s;
}

class alloc_sweep : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        std::string why;
        ASSERT_TRUE(driver_code_init(&why)) << why;
        platform_set_clock_speed(1000); // thread-wait and stop-retry time-outs
    }

    // One run of the scenario with driver allocation `target` failing (0: none).
    run_outcome run(long target) {
        run_outcome out;
        memory_state before = memory_snapshot();
        log_start_ = printk_seq();
        {
            snapshot_machine m;
            EXPECT_TRUE(m.ok());
            stamped_blocks live(m.parts[0], FIRST_BLOCK, BLOCKS);
            stamped_blocks other(m.parts[1], FIRST_BLOCK, BLOCKS);
            for (u64 i = 0; i < BLOCKS; i++) {
                EXPECT_EQ(live.write(i), 0);
                EXPECT_EQ(other.write(i), 0);
            }
            inj.target = target;
            inj.seen = 0;
            inj.done = false;
            inj.site = nullptr;
            inj.retried = 0;
            failed_here = nullptr;
            memory_fail_set_hook(fail_nth_driver_allocation);

            m.load(); // the kernel function commands may fail too; the module stays
            out.loaded = module_is_loaded(&__this_module);
            tool_session s;
            if (out.loaded) {
                scenario(m, live, other, &s, &out);
                EXPECT_EQ(m.unload(), 0) << "unload failed, run " << target;
            }
            memory_fail_clear();
            session_forget(&s);
            for (u64 i = 0; i < BLOCKS; i++) {
                EXPECT_EQ(live.on_disk(i), live.done(i)) << "run " << target << " block " << i;
                EXPECT_EQ(other.on_disk(i), other.done(i)) << "run " << target << " block " << i;
            }
        }
        devnodes_clear();
        out.injected = inj.done.load();
        out.retried = inj.retried.load() != 0;
        if (out.injected) {
            out.site = driver_code_function(inj.site.load());
            for (int i = 0; i < inj.chain_length; i++)
                out.chain.push_back(bare_name(driver_code_function(inj.chain[i])));
            for (const printk_line &line : printk_lines_since(inj.log_seq.load()))
                if (line.text.rfind("vsk: ERROR: ", 0) == 0)
                    out.error_lines.push_back(line.text);
        }
        std::string leaks = memory_leaks_since(before);
        EXPECT_EQ(leaks, "") << "run " << target << " (" << out.site << ") leaked";
        return out;
    }

    // Start, writes, snapshot reads, change records, queries, stop.
    void scenario(snapshot_machine &m, stamped_blocks &live, stamped_blocks &other, tool_session *s,
                  run_outcome *out) {
        session_options opts;
        opts.buffer_size = 64 << 10;
        opts.store.fallocate = false; // slots are zeroed with a page of zeros
        out->started = session_start(m, m.parts[0], opts, s);
        if (s->id && !out->started) {
            // The thread never came: the tool shuts the session down.
            snapshot_request req = {};
            req.session_id = s->id;
            control_ioctl(IOCTL_NO_THREAD_SHUTDOWN, &req);
        }
        for (u64 i = 0; i < BLOCKS; i++) {
            EXPECT_EQ(live.write(i), 0) << "a write of the snapshotted disk failed";
            EXPECT_EQ(other.write(i), 0);
        }
        if (s->id) {
            out->error_text = session_error(s->id);
            out->invalidated = !out->error_text.empty();
            std::vector<char> buf(4096);
            for (u64 i = BLOCKS; i < BLOCKS + UNWRITTEN; i++) {
                int r = snapshot_read(s->id, live.block(i) * 4096, buf.data(), buf.size());
                if (r == 0) {
                    EXPECT_EQ(live.decode(buf.data(), i), 0) << "unwritten block " << live.block(i);
                }
            }
            // Across two blocks: the request is cut at the block boundary.
            std::vector<char> across(4096), want(4096);
            if (snapshot_read(s->id, live.block(0) * 4096 + 2048, across.data(), 4096) == 0 &&
                !out->invalidated) {
                simfs_stamp_fill(buf.data(), 4096, live.block(0), 1);
                memcpy(want.data(), buf.data() + 2048, 2048);
                simfs_stamp_fill(buf.data(), 4096, live.block(1), 1);
                memcpy(want.data() + 2048, buf.data(), 2048);
                EXPECT_EQ(memcmp(across.data(), want.data(), 4096), 0) << "read across blocks";
            }
            for (u64 i = 0; i < BLOCKS; i++) {
                int r = snapshot_read(s->id, live.block(i) * 4096, buf.data(), buf.size());
                if (r == 0 && !out->invalidated) {
                    EXPECT_EQ(live.decode(buf.data(), i), 1) << "snapshot block " << live.block(i);
                } else if (r == 0) {
                    ADD_FAILURE() << "an invalidated snapshot (" << out->error_text
                                  << ") served a block; failed in "
                                  << driver_code_function(inj.site.load());
                }
            }
            out->error_text = session_error(s->id);
            out->invalidated = !out->error_text.empty();
        }
        queries(s->id);
        int tracking_ok = 0;
        std::map<u64, int> recorded = fetch_records(&tracking_ok);
        if (out->started && tracking_ok) {
            for (u64 i = 0; i < BLOCKS; i++)
                EXPECT_GE(recorded[live.block(i) * 8], 1)
                    << "no change record of block " << live.block(i)
                    << " with tracking reported ok";
        }
        if (s->id) {
            // A stop while the tool holds the snapshot device open is refused
            // and names the openers.
            int held = sys_open(snapshot_node(s->id).c_str(), O_RDONLY);
            if (held >= 0) {
                EXPECT_NE(session_stop(s), 0) << "stopped under an open snapshot device";
                sys_close(held);
            }
        }
        if (s->id) {
            // A stop that failed for want of memory is simply sent again.
            long stopped = session_stop(s);
            if (stopped != 0)
                stopped = session_stop(s);
            EXPECT_EQ(stopped, 0) << log_of_run();
        }
    }

    std::string log_of_run() const {
        std::string out;
        for (const printk_line &line : printk_lines_since(log_start_))
            out += "<" + std::to_string(line.level) + ">" + line.text + "\n";
        return out;
    }
    uint64_t log_start_ = 0;

    // Records of partition 1 by sector (sector -> records); *tracking_ok as reported.
    static std::map<u64, int> fetch_records(int *tracking_ok) {
        struct {
            s32 count, tracking_ok, remaining, reserved;
            u64 entries;
        } crr = {};
        std::vector<u64> entries(4 * 64);
        std::map<u64, int> recorded;
        crr.count = 64;
        crr.entries = (u64)(uintptr_t)entries.data();
        control_ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
        long n = control_ioctl(IOCTL_GET_CHANGED_RECORDS_V2, &crr);
        *tracking_ok = n >= 0 && crr.tracking_ok;
        for (long k = 0; k < n; k++)
            if (entries[4 * k + 1] == 1) // minor of partition 1
                recorded[entries[4 * k + 2]]++;
        return recorded;
    }

    // The query commands a tool sends; their allocations fail like any other.
    static void queries(int id) {
        session_info infos[SESSION_LIST_ENTRIES] = {};
        control_ioctl(IOCTL_GET_VK_LIST, infos);
        session_list_request list = {};
        list.count = 4;
        list.entries = (u64)(uintptr_t)infos;
        control_ioctl(IOCTL_GET_VK_LIST2, &list);
        string_request text = {};
        text.session_id = id;
        control_ioctl(IOCTL_GET_DEV_PATH, &text);
        control_ioctl(IOCTL_GET_BACKING_FILE, &text);
        control_ioctl(IOCTL_LIST_LOKCS, nullptr);
        set_file_request set_file = {};
        control_ioctl(IOCTL_SET_COW_FILE, &set_file);
        snapshot_request lookup = {};
        lookup.major = 8;
        lookup.minor = 1;
        control_ioctl(IOCTL_GET_VK_DEV, &lookup);
    }
};

} // namespace

TEST_F(alloc_sweep, every_driver_allocation_failing_in_turn) {
    run_outcome clean = run(0);
    ASSERT_TRUE(clean.loaded && clean.started) << printk_dump();
    ASSERT_FALSE(clean.invalidated) << clean.error_text;
    long driver_allocations = inj.seen.load();
    ASSERT_GT(driver_allocations, 0);

    std::map<std::string, int> failed_sites; // function -> runs that failed one of its allocations
    std::map<std::string, std::set<std::string>> lines_of; // function -> first error lines
    long runs = 0, invalidations = 0, failed_commands = 0, retries = 0;
    // Allocation counts vary a little between runs (resubmitted writes pass
    // the write path again), so the sweep ends after three runs in a row had
    // nothing left to inject.
    int empty_runs = 0;
    for (long n = 1; empty_runs < 3; n++) {
        run_outcome out = run(n);
        runs++;
        if (!out.injected) {
            empty_runs++;
            continue;
        }
        empty_runs = 0;
        failed_sites[bare_name(out.site)]++;
        if (!out.error_lines.empty() && !out.retried)
            lines_of[bare_name(out.site)].insert(out.error_lines.front());
        invalidations += out.invalidated;
        failed_commands += !out.loaded || !out.started;
        retries += out.retried;
        std::string why;
        // Tried again, or logged where detected, or (where the failure has no
        // line of its own, as a failed split) the session invalidated with
        // its reason.
        EXPECT_TRUE(out.retried || sources().logged_for_site(out.chain, out.error_lines, &why) ||
                    out.invalidated)
            << "run " << n << ": the failed allocation in " << out.site
            << " was neither tried again nor reported with its line: " << why;
        ASSERT_LT(n, 100000) << "the sweep does not end";
        if (HasFatalFailure())
            return;
    }

    // Allocation positions shift a little between runs, so a site can slip
    // between two values of N: each site not failed yet gets a run that fails
    // its first allocation.
    std::set<std::string> never;
    long targeted = 0;
    for (const std::string &site : sources().sites) {
        if (failed_sites.count(site))
            continue;
        target_function = site;
        run_outcome out = run(0);
        target_function.clear();
        runs++;
        targeted++;
        if (!out.injected) {
            never.insert(site);
            continue;
        }
        failed_sites[site]++;
        if (!out.error_lines.empty() && !out.retried)
            lines_of[site].insert(out.error_lines.front());
        invalidations += out.invalidated;
        retries += out.retried;
        std::string why;
        EXPECT_TRUE(out.retried || sources().logged_for_site(out.chain, out.error_lines, &why) ||
                    out.invalidated)
            << "targeted run: the failed allocation in " << out.site
            << " was neither tried again nor reported with its line: " << why;
    }
    std::ostringstream report;
    report << "allocation sweep: " << runs << " runs (" << targeted << " aimed at one site; "
           << driver_allocations << " driver allocations in the clean run), " << failed_sites.size()
           << " sites failed, " << failed_commands << " ended a command, " << invalidations
           << " invalidated the session, " << retries << " served by a retry\n";
    for (const auto &[site, count] : failed_sites) {
        report << "  failed: " << site << " x" << count << "\n";
        for (const std::string &line : lines_of[site])
            report << "      " << line << "\n";
    }
    for (const std::string &site : never)
        report << "  never reached: " << site << "\n";
    printf("%s", report.str().c_str());
    RecordProperty("runs", (int)runs);
}
