// SPDX-License-Identifier: GPL-2.0
#include "tools/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/errors.h"
#include "tools/files.h"
#include "tools/interrupt.h"
#include "tools/ranges.h"

namespace vsk {

namespace {

// A journal is a text file whose lines are chained by checksums, recording a device's changed
// sectors, the agent runs that collected them and the images taken. The agent joins a journal to
// its router, then each round sorts the fetched records by device and appends them with a
// "fetched" line. A backup reads the state back, looks up its base image and collects the records
// after that image's offset; a "broken" line there means the chain of changes has a hole.
// Compaction rewrites the file around the images still usable as a base. Appends and the rewrite
// meet on byte locks, and after taking one the code checks that the path still names the locked
// file.
std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Open file description locks on single bytes far past any journal's end
// (not flock, which NFS turns into a lock of the whole file): appends and
// the rewrite take append_byte; a backup's hold takes hold_byte for reading,
// which the rewrite tests.
constexpr off_t hold_byte = (off_t)1 << 60, append_byte = hold_byte + 1;

// These locks belong to the open file description, not the process: closing another descriptor of
// the same file leaves them in place, but a second open in the same process conflicts like a
// stranger's. With wait false a conflict returns false at once. A write lock needs a descriptor
// open for writing, a read lock one open for reading.
bool lock_byte(int fd, short type, off_t byte, bool wait) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = byte;
    l.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Each line after the first ends with " ~" and 16 hex digits: a checksum of
// the line and of the checksum before it, so that an edited, removed or
// reordered line, or a file put together from others, shows.
std::string line_sum(const std::string &prev, const std::string &text) {
    // Each part is followed by a newline before hashing, so bytes moved from one part to the other
    // change the sum. The first sealed line is hashed with an empty prev; each_line and append
    // must both start the chain that way.
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (const std::string *part : {&prev, &text})
        for (unsigned char c : *part + "\n") {
            h ^= c;
            h *= 1099511628211ull;
        }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
    return hex;
}

// The checksum a sealed line carries; empty when it has none.
std::string sum_of(const std::string &line) {
    size_t at = line.rfind(" ~");
    // The seal is 18 characters: the two of " ~" and 16 digits. The digits are not examined here;
    // a wrong one shows when each_line compares the sums.
    return at != std::string::npos && line.size() - at == 18 ? line.substr(at + 2) : "";
}

std::string damaged(const std::string &path, uint64_t line, const std::string &what) {
    return "the journal is damaged: take a full backup (" + path + ", line " +
           std::to_string(line) + ": " + what +
           "). Start a new journal and take the full backup with it: vsk track stop --journal " +
           path + "; mv " + path + " " + path +
           ".damaged; vsk track start --device DEV --journal " + path +
           "; vsk backup --device DEV --journal " + path + " --out FILE";
}

// Calls fn(text, offset_after_line) for every whole line from offset on,
// each checked against its checksum (from the first line on, whatever the
// offset) and passed without it; throws usage_error when one does not match.
template <typename Fn> void each_line(const std::string &path, uint64_t offset, Fn fn) {
    // Checking starts at the first line even for a late offset, because each sum depends on the
    // one before it. The callback therefore may already have run for earlier lines when a later
    // one throws.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw usage_error("--journal " + path + ": " + strerror(errno));
    std::string line, prev;
    uint64_t at = 0, n = 0;
    while (std::getline(in, line)) {
        // getline reaches the end of file only when the last line lacks its newline, so a
        // half-written line is neither checked nor counted.
        if (in.eof())
            break; // a line still being written
        // The newline is counted too, so at is the byte offset just after the line. With lines
        // ending at 12 and 50, offset 12 passes on only the second: a line that ends exactly at
        // the offset lies before it.
        at += line.size() + 1;
        n++;
        // The first line carries no checksum. A foreign file is told from a damaged journal by its
        // second line: unsealed there, and no "vsk-journal" at the start of the first, means it
        // was never a journal.
        if (n == 1) {
            std::string next;
            if (line != journal_magic && std::getline(in, next) && sum_of(next).empty() &&
                line.rfind("vsk-journal", 0) != 0)
                throw usage_error("--journal " + path + ": not a vsk journal (its first line is '" +
                                  line + "')");
            if (line != journal_magic)
                throw usage_error(damaged(path, n, "its first line is '" + line + "'"));
            if (at > offset)
                fn(line, at);
            continue;
        }
        std::string sum = sum_of(line);
        std::string text = line.substr(0, sum.empty() ? line.size() : line.size() - 18);
        if (sum.empty() || sum != line_sum(prev, text))
            throw usage_error(damaged(path, n, "its checksum does not match"));
        // Only a verified sum becomes the link for the next line.
        prev = sum;
        if (at > offset)
            fn(text, at);
    }
    // A file holding nothing but an unterminated line ends up here as well.
    if (n == 0)
        throw usage_error(damaged(path, 0, "it is empty"));
}

// The checksum of the last whole line of the file open at fd; empty for a
// file of the first line only.
std::string last_sum(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size == 0)
        return {};
    // Only the last 4096 bytes are read, which keeps an append cheap however long the journal
    // grows; the last line must fit in them. pread leaves the file position alone.
    off_t from = st.st_size > 4096 ? st.st_size - 4096 : 0;
    std::string tail((size_t)(st.st_size - from), '\0');
    ssize_t got = pread(fd, tail.data(), tail.size(), from);
    tail.resize(got > 0 ? (size_t)got : 0);
    if (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    return sum_of(tail.substr(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1));
}

// Takes everything after the leading blanks, so a path or reason with spaces in it stays whole.
// This is why such a field comes last on its line.
std::string rest_of(std::istringstream &f) {
    std::string rest;
    std::getline(f >> std::ws, rest);
    return rest;
}

struct agent_line {
    int pid = 0;
    bool started = false;
    std::string module;
};

// A line such as "agent 812 started ID" gives pid 812, started true and module ID. With another
// word in second place started is false, and a missing module stays empty.
agent_line parse_agent(std::istringstream &f) {
    agent_line a;
    std::string what;
    f >> a.pid >> what >> a.module;
    a.started = what == "started";
    return a;
}

} // namespace

// Replays the lines in order, so later ones override or add to earlier ones. Kinds it does not
// know are skipped.
journal_state read_journal(const std::string &path) {
    journal_state st;
    each_line(path, 0, [&](const std::string &line, uint64_t at) {
        st.bytes = at;
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "device") {
            st.device = rest_of(f);
        } else if (kind == "agent") {
            agent_line a = parse_agent(f);
            // Nonzero after the replay only if the last agent line was a start, which is how an
            // agent that never noted its stop is recognised. module_id outlives the stop.
            st.agent_pid = a.started ? a.pid : 0;
            if (a.started)
                st.module_id = a.module;
        } else if (kind == "r") {
            st.records++;
        } else if (kind == "fetched") {
            st.fetches++;
            f >> st.last_remaining;
        } else if (kind == "fetches") { // the count a rewrite kept
            uint64_t n = 0;
            f >> n >> st.last_remaining;
            // Added, not assigned: "fetches 40 0" followed by two "fetched" lines gives 42, so a
            // rewrite does not set the count back.
            st.fetches += n;
        } else if (kind == "broken") {
            st.broken.push_back(rest_of(f));
            // The end offset goes with the last entry of broken; journal_needs_full compares it
            // with an image's offset.
            st.last_broken_end = at;
        } else if (kind == "image") {
            journal_image img;
            f >> img.file_id >> img.offset >> img.module_id;
            img.path = rest_of(f);
            st.images.push_back(img);
        }
    });
    return st;
}

// Returns the reason a full backup is needed, or an empty string when the newest image can serve
// as a base.
std::string journal_needs_full(const journal_state &st, const std::string &module_now) {
    if (st.images.empty())
        return "no image is noted in it yet";
    const journal_image *newest = &st.images[0];
    // The newest image is the one with the highest offset; on equal offsets the later line wins.
    for (const journal_image &img : st.images)
        newest = img.offset >= newest->offset ? &img : newest;
    if (newest->module_id != module_now)
        return "the module was loaded again (or the host started again) since " + newest->path +
               " was taken";
    // A break before the newest image does no harm, since only changes after that image's offset
    // are needed.
    if (!st.broken.empty() && st.last_broken_end > newest->offset)
        return st.broken.back();
    return {};
}

std::string device_identity(uint64_t major, uint64_t minor, uint64_t bytes,
                            const std::string &path) {
    return std::to_string(major) + ":" + std::to_string(minor) + " " + std::to_string(bytes) + " " +
           path;
}

void check_journal_device(const journal_state &st, const std::string &journal,
                          const std::string &identity) {
    // The number and the size; the path may be another name of the same node.
    auto number_and_size = [](const std::string &id) {
        // Cuts at the second blank: "8:0 1048576 /dev/sda" becomes "8:0 1048576". An identity with
        // fewer blanks is compared whole.
        return id.substr(0, id.find(' ', id.find(' ') + 1));
    };
    if (number_and_size(st.device) != number_and_size(identity))
        throw usage_error("--journal " + journal + " is the journal of " + st.device + ", not of " +
                          identity);
}

// The result points into st.images, so st must outlive it and stay unmodified.
const journal_image &find_base_image(const journal_state &st, const std::string &journal,
                                     const std::string &base) {
    std::string id = file_id(base);
    if (id.empty())
        throw usage_error("--base " + base + ": " + strerror(errno));
    // Searched from the end, so a file noted more than once gives its latest offset.
    for (auto it = st.images.rbegin(); it != st.images.rend(); ++it)
        if (it->file_id == id)
            return *it;
    throw usage_error("--base " + base + " is not an image noted in " + journal +
                      " (or it changed since): a full backup with that --journal is needed");
}

// Collects the records after the base's offset. A hole is reported in the result's broken field
// rather than thrown, and reading goes on after one, so a caller must look at broken before
// relying on records.
journal_changes changes_since(const std::string &path, const journal_image &base,
                              const std::string &module_now) {
    journal_changes c;
    // The first reason is kept; later ones are often only its consequences.
    auto broken = [&](const std::string &why) {
        if (c.broken.empty())
            c.broken = why;
    };
    if (base.module_id != module_now)
        broken("the module was loaded again since the base image was taken");
    each_line(path, base.offset, [&](const std::string &line, uint64_t) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "r") {
            cru_entry_v2 e{};
            // A record that does not parse breaks the chain instead of being skipped, because
            // skipping it would leave changed sectors out of the backup.
            if (f >> e.major >> e.minor >> e.sector >> e.sectors)
                c.records.push_back(e);
            else
                broken("a record it cannot read: '" + line + "'");
        } else if (kind == "broken") {
            broken(rest_of(f));
        } else if (kind == "agent") {
            agent_line a = parse_agent(f);
            // A restart on the same module load is no break in itself. Another load counts as one
            // even if the module loaded now matches the base again.
            if (a.started && a.module != base.module_id)
                broken("an agent started on another load of the module");
        }
    });
    return c;
}

journal_file::journal_file(const std::string &path, std::function<int(int)> sync)
    : path_(path), fd_(open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)), sync_(std::move(sync)) {
    if (fd_ < 0)
        throw run_error("cannot open the journal " + path + ": " + strerror(errno));
    // Without a caller's function each append ends in fsync; a given one replaces it and must
    // return 0 for success.
    if (!sync_)
        sync_ = [](int fd) { return fsync(fd); };
}

journal_file::~journal_file() {
    close(fd_);
}

void journal_file::append(const std::string &lines) {
    // Under the file's lock, which the agent's rewrite holds too: a file
    // rewritten meanwhile is opened again, so no line goes to the old one.
    if (!lock_byte(fd_, F_WRLCK, append_byte, true))
        throw run_error(std::string("cannot lock the journal: ") + strerror(errno));
    // This test counts only under the lock: a rewrite holds the same byte until its rename is
    // done, so a writer that waited for it finds here that its descriptor belongs to the old file.
    if (!still_at(path_)) {
        reopen(); // drops the old file's lock
        return append(lines);
    }
    // Read under the lock as well, so no other writer can add a line between this sum and the
    // lines chained to it.
    std::string sealed, prev = last_sum(fd_);
    bool first = size() == 0;
    // Splits at newlines, and a last line without one still gets it. Each sum is fed into the
    // next, so several lines in one call form the same chain as separate calls would.
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        std::string text = lines.substr(at, end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        if (first) {
            sealed += text + "\n"; // the magic line
            first = false;
            continue;
        }
        prev = line_sum(prev, text);
        sealed += text + " ~" + prev + "\n";
    }
    // Written and synced before the unlock, so the next writer chains to a line already on disk.
    write_all(sealed);
    lock_byte(fd_, F_UNLCK, append_byte, false);
}

void journal_file::write_all(const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the loop goes on from where it stopped.
    while (left) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The descriptor stays open after a throw, so the lock has to be dropped by hand or
            // other writers would wait for this object's end.
            lock_byte(fd_, F_UNLCK, append_byte, false);
            throw run_error(std::string("cannot append to the journal: ") + strerror(errno));
        }
        p += n;
        left -= (size_t)n;
    }
    if (sync_(fd_) != 0) {
        lock_byte(fd_, F_UNLCK, append_byte, false);
        throw run_error(std::string("cannot sync the journal: ") + strerror(errno));
    }
}

void journal_file::reopen() {
    // The new file is opened before the old one is closed, so a failure leaves fd_ valid for the
    // destructor.
    int fd = open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        throw run_error("cannot open the journal " + path_ + ": " + strerror(errno));
    close(fd_);
    fd_ = fd;
}

// Device and inode decide. While fd_ is open its inode number cannot be given to another file, so
// a match really is the same file; a link count of 0 means it was deleted.
bool journal_file::still_at(const std::string &path) const {
    struct stat open_file {
    }, named{};
    if (fstat(fd_, &open_file) != 0 || open_file.st_nlink == 0)
        return false;
    return stat(path.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
           named.st_ino == open_file.st_ino;
}

uint64_t journal_file::size() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? (uint64_t)st.st_size : 0;
}

void journal_file::create(const std::string &path, const std::string &identity) {
    // O_EXCL makes an existing journal an error, so its history is never overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw usage_error("--journal " + path + ": " + strerror(errno));
    close(fd);
    // append sees an empty file and leaves the magic line unsealed; the device line is the first
    // link of the chain.
    journal_file(path).append(std::string(journal_magic) + "\ndevice " + identity + "\n");
    std::string dir = std::filesystem::path(path).parent_path().string();
    // Syncing the folder makes the new name itself survive a crash. A path without a folder part
    // means the current one.
    sync_dir(dir.empty() ? "." : dir);
}

// Parses the start of the device text: "8:0 1048576 /dev/sda" gives 8 and 0, and what follows is
// ignored.
bool journal_device_number(const journal_state &st, uint64_t &major, uint64_t &minor) {
    char colon = 0;
    std::istringstream f(st.device);
    return (bool)(f >> major >> colon >> minor) && colon == ':';
}

void join_journal(journal_router &r, const std::string &path, int pid, const std::string &module) {
    journal_state st = read_journal(path);
    routed_journal j;
    j.path = path;
    if (!journal_device_number(st, j.major, j.minor))
        throw usage_error("--journal " + path + ": its header names no device ('" + st.device +
                          "')");
    // Records are routed by device number, so two journals for one device would leave the second
    // without any.
    for (const routed_journal &k : r.journals)
        if (k.path == path || (k.major == j.major && k.minor == j.minor))
            throw usage_error("--journal " + path + ": the agent keeps " + k.path + " for device " +
                              std::to_string(j.major) + ":" + std::to_string(j.minor) + " already");
    // Comes after the checks, so a refused journal is not written to, and before the new start
    // line, which would hide that the previous agent never stopped.
    mark_unstopped_agent(path, st);
    j.file = std::make_unique<journal_file>(path);
    std::string text = "agent " + std::to_string(pid) + " started " + module + "\n";
    // The key packs major and minor into one number, minor in the low 20 bits: 8:1 is 8 * 1048576
    // + 1 = 8388609. journal_agent_round must build it the same way.
    auto lost = r.dropped.find(j.major << 20 | j.minor);
    if (lost != r.dropped.end() && lost->second)
        text += "broken the agent dropped " + std::to_string(lost->second) +
                " records of the device before it kept this journal\n";
    j.file->append(text);
    // Taken after the append, as the next round treats any other size as a change made by someone
    // else.
    j.own_size = j.file->size();
    r.journals.push_back(std::move(j));
}

// One retrieval serves all journals. Text is gathered per journal first, so each gets at most one
// append, and thus one sync, per round.
void journal_agent_round(const control_device &ctl, journal_router &r, int batch) {
    std::vector<cru_entry_v2> got;
    crr reply = ctl.changed_records(batch, got);
    std::vector<std::string> text(r.journals.size());
    std::map<uint64_t, uint64_t> dropped; // this retrieval's
    for (const cru_entry_v2 &e : got) {
        size_t i = 0;
        while (i < r.journals.size() &&
               (r.journals[i].major != e.major || r.journals[i].minor != e.minor))
            i++;
        if (i == r.journals.size()) {
            dropped[e.major << 20 | e.minor]++;
            continue;
        }
        text[i] += "r " + std::to_string(e.major) + " " + std::to_string(e.minor) + " " +
                   std::to_string(e.sector) + " " + std::to_string(e.sectors) + "\n";
    }
    // A full batch suggests that more records wait. Journals without news are then skipped, while
    // a short round writes "fetched" to each one still in place, which wait_for_journal_agent
    // counts.
    bool short_round = (int)got.size() < batch;
    for (size_t i = 0; i < r.journals.size(); i++) {
        routed_journal &j = r.journals[i];
        if (!j.file->still_at(j.path))
            continue; // deleted or replaced meanwhile: the agent drops it next
        uint64_t size = j.file->size();
        // The notice goes in front of this round's records, since the hole lies before them.
        if (size < j.own_size)
            text[i] = "broken the journal was cut short under the agent\n" + text[i];
        // A new image sets a new offset, and an error noted before it would not count against it.
        // Clearing the flag gets a lasting error written again behind that image.
        if (size != j.own_size)
            j.reported = false; // an image was noted since (or it was cut)
        if (!reply.tracking_ok && !j.reported)
            text[i] += "broken the tracking session reported an error\n";
        // While the error lasts it is noted once, and after a good round a new error is noted
        // again.
        j.reported = !reply.tracking_ok;
        if (text[i].empty() && !short_round)
            continue;
        j.file->append(text[i] + "fetched " + std::to_string(reply.remaining) + "\n");
        j.own_size = j.file->size();
    }
    for (const auto &[dev, n] : dropped) {
        uint64_t &all = r.dropped[dev];
        // The old total decides whether to log: from 5 to 7 both need 3 bits and nothing is
        // logged, from 7 to 9 the width grows to 4 and a line appears.
        uint64_t before = all;
        all += n;
        // A line at the first drop, then each time the count doubles: a
        // busy device nobody keeps does not flood the log.
        if (r.log && (before == 0 || std::bit_width(all) > std::bit_width(before)))
            r.log("dropped " + std::to_string(n) + " change records of device " +
                  std::to_string(dev >> 20) + ":" + std::to_string(dev & 0xfffff) +
                  ", which no journal tracks (" + std::to_string(all) +
                  " since the agent started)");
    }
}

// Returns once two more retrievals are counted and the last left nothing behind. It asks up to
// 3000 times, 10 ms apart, and an interrupt ends the wait by throwing.
void wait_for_journal_agent(const control_device &ctl, const std::string &journal) {
    uint64_t before = read_journal(journal).fetches;
    for (int i = 0; i < 3000; i++) {
        // The first retrieval counted may have begun before this call.
        journal_state st = read_journal(journal);
        if (st.fetches >= before + 2 && st.last_remaining == 0)
            return;
        ctl.unblock_records();
        sleep_until_or_interrupt(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
    throw run_error("the agent of " + journal + " fetched nothing within 30 s");
}

// Goes only by the journal's last agent line and does not test whether that process still runs;
// the caller has to know that it does not.
void mark_unstopped_agent(const std::string &path, const journal_state &st) {
    if (st.agent_pid == 0)
        return;
    journal_file(path).append("broken the agent " + std::to_string(st.agent_pid) +
                              " ended without stopping\n");
}

// A rename keeps this identity, while a copy or a later write changes it. The nanoseconds are not
// zero-padded, so the text is for comparing, not for reading as a decimal time. On failure it is
// empty and errno still holds stat's reason.
std::string file_id(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Combines boot, sysfs node and load address, so both a restart of the host and a reload of the
// module give a new text. It contains no blanks, which the journal's field parsing relies on.
std::string module_identity() {
    struct stat node {};
    if (stat("/sys/module/vskdriver", &node) != 0)
        return "none";
    std::string boot = first_line("/proc/sys/kernel/random/boot_id");
    std::string addr = "noaddr";
    std::ifstream in("/proc/modules");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, size, refs, deps, state, at;
        if (f >> name >> size >> refs >> deps >> state >> at && name == "vskdriver")
            addr = at;
    }
    // A new load gets a new sysfs node number; the address may come back.
    return (boot.empty() ? "noboot" : boot) + "/" + std::to_string(node.st_ino) + "/" + addr;
}

// Signal 0 only tests that the process can be signalled. The pid must be positive, as kill takes 0
// and negative numbers for groups, and the name check catches a number since reused by another
// program.
bool agent_alive(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    return first_line("/proc/" + std::to_string(pid) + "/comm").rfind("tkr", 0) == 0;
}

} // namespace vsk

namespace vsk {

namespace {

bool same_file(int fd, const std::string &path) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

struct journal_line {
    std::string text;
    uint64_t end; // offset after it
};

} // namespace

// A shared lock, so several backups can hold one journal at once, while a rewrite needs the byte
// for itself. It lasts until the descriptor closes.
journal_hold::journal_hold(const std::string &path) {
    for (;;) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw usage_error("--journal " + path + ": " + strerror(errno));
        if (!lock_byte(fd_, F_RDLCK, hold_byte, true))
            throw run_error("cannot lock the journal " + path + ": " + strerror(errno));
        // The file may have been replaced between open and lock; a lock on the old one would hold
        // back no later rewrite.
        if (same_file(fd_, path))
            return;
        close(fd_); // rewritten meanwhile: hold the new one
    }
}

journal_hold::~journal_hold() {
    close(fd_);
}

// Returns false when nothing was rewritten because the journal is missing, held or cannot be
// locked, and throws when reading the old one or writing the new one fails. Until the rename the
// old journal stays as it was.
bool compact_journal(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Closing the descriptor releases both locks on each way out, exceptions included.
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } guard{fd};
    if (!lock_byte(fd, F_WRLCK, hold_byte, false) || !same_file(fd, path))
        return false; // a backup holds it: the next request compacts
    // Waiting is fine here: appends hold this byte only briefly. From now until the rename no line
    // can reach the old file and get lost.
    if (!lock_byte(fd, F_WRLCK, append_byte, true))
        return false;

    journal_state st = read_journal(path);
    std::vector<journal_line> lines;
    each_line(path, 0, [&](const std::string &text, uint64_t end) {
        lines.push_back({text, end});
    });
    // The images that can still be a base: their file is there, unchanged.
    std::vector<journal_image> kept;
    for (const journal_image &img : st.images)
        if (file_id(img.path) == img.file_id)
            kept.push_back(img);
    // Each image's records end where the next one's begin, so neighbours must be in offset order.
    std::sort(kept.begin(), kept.end(),
              [](const journal_image &a, const journal_image &b) { return a.offset < b.offset; });
    uint64_t major = 0, minor = 0, bytes = 0;
    journal_device_number(st, major, minor);
    // Reads the size after the first blank: "8:0 1048576 /dev/sda" gives 1048576 bytes, or 2048
    // sectors below.
    std::istringstream(st.device.substr(st.device.find(' ') + 1)) >> bytes;

    std::string out = std::string(journal_magic) + "\ndevice " + st.device + "\n";
    std::string last_start, last_stop;
    for (const journal_line &l : lines) {
        if (l.text.rfind("agent ", 0) != 0)
            continue;
        // A start clears an earlier stop, so what remains is the last start with its own stop, if
        // any, and agent_pid reads the same after the rewrite.
        if (l.text.find(" started ") != std::string::npos)
            last_start = l.text, last_stop.clear();
        else
            last_stop = l.text;
    }
    for (const std::string &a : {last_start, last_stop})
        if (!a.empty())
            out += a + "\n";
    // The rewrite seals the lines; offsets count the sealed lengths.
    auto sealed_size = [](const std::string &text) {
        // Must match what append writes: each line with its newline, plus 18 characters of seal on
        // all but the first. A 20-character line counts 21 as the first and 39 later.
        uint64_t n = 0;
        std::istringstream in(text);
        bool first = true;
        for (std::string l; std::getline(in, l); first = false)
            n += l.size() + 1 + (first ? 0 : 18);
        return n;
    };
    out += "fetches " + std::to_string(st.fetches) + " " + std::to_string(st.last_remaining) + "\n";
    std::string images;
    for (size_t k = 0; k < kept.size(); k++) {
        // With images at 100 and 500, a line ending at 500 belongs to the first and one ending at
        // 501 to the second, the same boundary each_line uses. Lines up to the oldest kept image
        // are dropped, as no base needs them.
        uint64_t from = kept[k].offset,
                 to = k + 1 < kept.size() ? kept[k + 1].offset : ~(uint64_t)0;
        std::vector<cru_entry_v2> records;
        std::string broken;
        for (const journal_line &l : lines) {
            if (l.end <= from || l.end > to)
                continue;
            std::istringstream f(l.text);
            std::string kind;
            f >> kind;
            cru_entry_v2 e{};
            if (kind == "r" && (f >> e.major >> e.minor >> e.sector >> e.sectors))
                records.push_back(e);
            else if (kind == "r")
                broken = broken.empty() ? "a record it cannot read: '" + l.text + "'" : broken;
            else if (kind == "broken" && broken.empty())
                broken = rest_of(f);
            else if (kind == "agent" && broken.empty()) {
                agent_line a = parse_agent(f);
                // The start lines were moved to the front, before all offsets, where changes_since
                // no longer sees them. A change of module load in this stretch is therefore turned
                // into a "broken" line.
                if (a.started && a.module != kept[k].module_id)
                    broken = "an agent started on another load of the module";
            }
        }
        // Set before the records are added, so that they lie after the image's new offset.
        kept[k].offset = sealed_size(out);
        for (const sector_range &r : merge_changes(records, {major, minor, bytes / 512, 1}))
            out += "r " + std::to_string(major) + " " + std::to_string(minor) + " " +
                   std::to_string(r.start) + " " + std::to_string(r.count) + "\n";
        if (!broken.empty())
            out += "broken " + broken + "\n";
    }
    for (const journal_image &img : kept)
        out += "image " + img.file_id + " " + std::to_string(img.offset) + " " + img.module_id +
               " " + img.path + "\n";

    std::string fresh = path + ".new";
    // Clears a leftover of an earlier rewrite that did not finish, which O_EXCL would refuse.
    unlink(fresh.c_str());
    int nfd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (nfd < 0)
        throw run_error("cannot write " + fresh + ": " + strerror(errno));
    close(nfd);
    journal_file(fresh).append(out); // sealed and synced
    // The new content is on disk before the rename puts it in place, so a crash leaves either the
    // old journal or the complete new one.
    if (rename(fresh.c_str(), path.c_str()) != 0)
        throw run_error("cannot rename " + fresh + ": " + strerror(errno));
    std::string dir = std::filesystem::path(path).parent_path().string();
    sync_dir(dir.empty() ? "." : dir);
    return true;
}

// The process is checked first because SIGUSR1 ends a program that has no handler for it.
// Unblocking the record retrieval afterwards lets a waiting agent notice the request sooner.
void ask_for_compaction(int pid) {
    if (!agent_alive(pid) || kill(pid, SIGUSR1) != 0)
        return;
    try {
        control_device ctl(host_calls());
        ctl.unblock_records();
    } catch (const std::exception &) {
        // the agent compacts at its next retrieval
    }
}

} // namespace vsk
