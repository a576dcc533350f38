// SPDX-License-Identifier: GPL-2.0
#include "tools/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "tools/host_files.h"
#include "tools/errors.h"
#include "tools/report.h"

namespace vsk {

// Advances pointer, offset and remaining length by what each pread returned. On false, buf may
// already hold part of the data. A len of 0 succeeds without reading, and the descriptor's own
// position is not moved.
bool pread_full(int fd, void *buf, size_t len, uint64_t off) {
    auto *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        // 0 is the end of the file; without stopping there the loop would never finish.
        if (n <= 0)
            return false;
        p += n;
        off += (uint64_t)n;
        len -= (size_t)n;
    }
    return true;
}

namespace fs = std::filesystem;

namespace {

// mkostemp creates files with mode 0600, so finished outputs need this set explicitly.
constexpr mode_t output_mode = 0644;

// A bare name such as "disk.img" has an empty parent, which stands for the current folder.
std::string parent_of(const std::string &path) {
    std::string dir = fs::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// A writable copy of a "...XXXXXX" name for mkdtemp and mkstemp.
std::vector<char> template_of(const std::string &pattern) {
    // mkdtemp and mkstemp overwrite the X's in place and expect a C string, hence the modifiable
    // buffer and the added terminator.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return name;
}

// fsync of a file or (with O_DIRECTORY) a folder, so that its data or its
// names are on the disk.
void sync_path(const std::string &path, int flags = 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0 || fsync(fd) != 0) {
        // close can change errno, so the cause is saved first.
        int err = errno;
        if (fd >= 0)
            close(fd);
        throw run_error("cannot sync " + path + ": " + strerror(err));
    }
    close(fd);
}

// An exclusive flock on path (a folder with O_DIRECTORY), kept on the
// returned descriptor; -1 when it cannot be had.
int take_owner_lock(const std::string &path, int flags) {
    // With O_NOFOLLOW, a symlink put under the name is refused instead of locking its target.
    // LOCK_NB makes a held lock fail at once, so a search for leftovers does not wait for a
    // running backup.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests for the process. EPERM means it exists but belongs
    // to another user, so it counts as alive.
    return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM;
}

// The pid of "PID-XXXXXX" (the end of a name mkstemp and mkdtemp made), or 0.
pid_t pid_of_suffix(const std::string &tail) {
    // For "1234-abCdEf" the dash is at 4 and the size is 11, which is 4 + 7: the dash and six
    // characters. The digits before it give 1234.
    size_t dash = tail.find('-');
    // A missing dash is npos, which is also above 9. The limit of nine digits keeps the number
    // within pid_t.
    if (dash == 0 || dash > 9 || tail.size() != dash + 7)
        return 0;
    for (size_t i = 0; i < tail.size(); i++)
        if (i < dash ? !isdigit((unsigned char)tail[i])
                     : i > dash && !isalnum((unsigned char)tail[i]))
            return 0;
    return (pid_t)std::stol(tail.substr(0, dash));
}

// The pid in a leftover's name: ".NAME.vsk-PID-XXXXXX" (a file) or an empty
// "vsk-store-PID-XXXXXX" (a folder); 0 for anything else.
pid_t leftover_owner(const fs::directory_entry &e) {
    const std::string name = e.path().filename().string();
    std::error_code ec;
    if (e.is_symlink(ec)) // never a run's own, whatever it points at
        return 0;
    if (e.is_directory(ec)) {
        const std::string prefix = "vsk-store-";
        // Only an empty folder qualifies. One that cannot be read sets ec and is left alone too.
        if (name.rfind(prefix, 0) != 0 || !fs::is_empty(e, ec) || ec)
            return 0;
        return pid_of_suffix(name.substr(prefix.size()));
    }
    // The last ".vsk-" is taken, so an output whose own name contains that text still parses. A
    // mark below 2 would leave no NAME between the leading dot and the marker.
    size_t mark = name.rfind(".vsk-");
    if (!e.is_regular_file(ec) || name[0] != '.' || mark == std::string::npos || mark < 2)
        return 0;
    return pid_of_suffix(name.substr(mark + 5));
}

} // namespace

void sync_dir(const std::string &dir) {
    sync_path(dir, O_DIRECTORY);
}

std::string default_scratch_parent() {
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

scratch_dir::scratch_dir(const std::string &parent, const std::string &prefix) {
    std::string pattern = parent + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> name = template_of(pattern);
    if (!mkdtemp(name.data()))
        throw run_error("cannot make a scratch folder in " + parent + ": " + strerror(errno));
    path_ = name.data();
    // Registered as soon as the folder exists, so that a forced exit can remove it from here on.
    registered_ = std::make_unique<cleanup_path>(path_);
    // A lock that cannot be had leaves -1 and is no error; the run goes on without it.
    lock_fd_ = take_owner_lock(path_, O_DIRECTORY);
}

scratch_dir::~scratch_dir() {
    // The folder is emptied while the lock is still held, so it stays marked as in use until its
    // contents are gone.
    remove();
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

void scratch_dir::remove() {
    // The error_code form reports failures without throwing, which the destructor relies on. A
    // second call finds no path and does nothing.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

uint64_t scratch_dir::allocated_bytes() const {
    uint64_t n = 0;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(path_, ec))
        if (e.is_regular_file(ec))
            n += vsk::allocated_bytes(e.path().string());
    return n;
}

atomic_output::atomic_output(const std::string &path) : path_(path) {
    fs::path p(path);
    // The partial file must be in the target's folder, since rename cannot cross file systems.
    // Process 1234 writing /b/disk.img gets /b/.disk.img.vsk-1234-abCdEf, a form that
    // leftover_owner parses, so both must change together.
    std::string pattern = (fs::path(parent_of(path)) / ("." + p.filename().string() + ".vsk-" +
                                                        std::to_string(getpid()) + "-XXXXXX"));
    std::vector<char> name = template_of(pattern);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw run_error("cannot create a file beside " + path + ": " + strerror(errno));
    partial_ = name.data();
    registered_ = std::make_unique<cleanup_path>(partial_);
    flock(fd, LOCK_EX | LOCK_NB); // where the file system has locks
    // A constructor that throws gets no destructor call, so this path removes and closes the file
    // itself.
    if (fchmod(fd, output_mode) != 0) {
        int err = errno;
        unlink(partial_.c_str());
        close(fd);
        throw run_error("cannot set the mode of " + partial_ + ": " + strerror(err));
    }
    lock_fd_ = fd;
}

atomic_output::~atomic_output() {
    if (!committed_)
        unlink(partial_.c_str());
    close(lock_fd_);
}

void atomic_output::commit() {
    // The data must reach the disk before the name does; otherwise a crash after the rename could
    // leave path naming incomplete contents.
    sync_path(partial_);
    if (rename(partial_.c_str(), path_.c_str()) != 0)
        throw run_error("cannot rename " + partial_ + " to " + path_ + ": " + strerror(errno));
    // Set before the folder's sync: after the rename the partial name is gone, so even if sync_dir
    // throws there is nothing for the destructor to unlink.
    committed_ = true;
    sync_dir(parent_of(path_));
}

void create_output_file(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, output_mode);
    if (fd < 0)
        throw run_error("cannot create " + path + ": " + strerror(errno));
    // This also covers a file that already existed, whose old mode open leaves unchanged.
    int ret = fchmod(fd, output_mode); // whatever the umask made of it
    int err = errno;
    close(fd);
    if (ret != 0)
        throw run_error("cannot set the mode of " + path + ": " + strerror(err));
}

void move_into(const std::string &file, const std::string &dir) {
    std::string to = (fs::path(dir) / fs::path(file).filename()).string();
    std::error_code ec;
    fs::remove(to, ec); // from an earlier run kept in the same place
    if (rename(file.c_str(), to.c_str()) != 0) {
        // EXDEV means the folder is on another file system, the one case where a copy is tried
        // instead.
        if (errno != EXDEV)
            throw run_error("cannot move " + file + " to " + dir + ": " + strerror(errno));
        try {
            vsk::private_copy(file, to);
        } catch (const std::exception &e) {
            // A failed copy must not stay under the final name, where it would look like a
            // finished file.
            fs::remove(to, ec);
            throw run_error("cannot copy " + file + " to " + dir + ": " + e.what());
        }
        chmod(to.c_str(), output_mode);
        sync_path(to);
    }
    sync_dir(dir);
}

void check_writable_dir(const std::string &flag, const std::string &dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw usage_error(flag + " " + dir + ": no such folder");
    // Creating a real file also catches what mode bits do not show, such as a read-only mount.
    std::string probe = (fs::path(dir) / ".vsk-probe-XXXXXX").string();
    std::vector<char> name = template_of(probe);
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw usage_error(flag + " " + dir + ": cannot create files there: " + strerror(errno));
    close(fd);
    unlink(name.data());
}

void check_free_space(const std::vector<space_need> &needs) {
    struct total {
        uint64_t bytes = 0;
        uint64_t free = 0;
        std::string where;
    };
    // Needs are summed by file system, not by folder. Two folders on one file system with 4 GiB
    // free that need 3 GiB and 2 GiB each fit alone, but their 5 GiB total is refused.
    std::map<dev_t, total> by_fs;
    for (const space_need &n : needs) {
        struct stat st;
        struct statvfs vfs;
        if (stat(n.dir.c_str(), &st) != 0 || statvfs(n.dir.c_str(), &vfs) != 0)
            throw usage_error(n.flag + " " + n.dir + ": " + strerror(errno));
        total &t = by_fs[st.st_dev];
        t.bytes += n.bytes;
        t.free = (uint64_t)vfs.f_bavail * vfs.f_frsize;
        t.where += (t.where.empty() ? "" : " and ") + n.flag + " " + n.dir;
    }
    for (const auto &[dev, t] : by_fs)
        if (t.free < t.bytes)
            throw usage_error(t.where + ": the run may need " + human_bytes(t.bytes) + " (" +
                              std::to_string(t.bytes) + " bytes) there, the file system has " +
                              human_bytes(t.free) + " free");
}

int remove_leftovers(const std::string &dir, std::ostream &note) {
    int removed = 0;
    std::error_code ec;
    // With ec given, a folder that is missing or cannot be opened yields no entries instead of an
    // exception.
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        pid_t owner = leftover_owner(e);
        // A pid since taken by an unrelated process counts as alive, so such a leftover stays
        // until a later search.
        if (owner <= 0 || process_alive(owner))
            continue;
        std::error_code kind;
        int lock = take_owner_lock(e.path().string(), e.is_directory(kind) ? O_DIRECTORY : 0);
        if (lock < 0)
            continue; // a run holds it: on another host, or with another pid namespace
        close(lock);
        std::error_code rm;
        bool file = e.is_regular_file(rm);
        // Measured before the removal, while the file can still be looked up.
        uint64_t bytes = file ? vsk::allocated_bytes(e.path().string()) : 0;
        // fs::remove deletes a folder only if it is empty, so one that gained a file since
        // leftover_owner looked at it stays.
        if (!fs::remove(e.path(), rm) || rm)
            continue;
        removed++;
        note << "vsk: removed " << e.path().string()
             << (file ? ", the partial image (" + human_bytes(bytes) + " on disk)"
                      : ", the empty store folder")
             << " of a vsk run that is gone (pid " << owner << ")\n";
    }
    return removed;
}

std::vector<std::string> remembered_folders(const std::string &registry) {
    std::vector<std::string> dirs;
    // A registry that does not exist reads as an empty list.
    std::ifstream in(registry);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            dirs.push_back(line);
    return dirs;
}

void remember_folder(const std::string &dir, const std::string &registry) {
    std::error_code ec;
    // The canonical path gives one entry per folder, however it was spelled or linked. A folder
    // that cannot be resolved is silently not remembered.
    std::string path = fs::canonical(dir, ec).string();
    if (ec)
        return;
    std::vector<std::string> known = remembered_folders(registry);
    if (std::find(known.begin(), known.end(), path) != known.end())
        return;
    fs::create_directories(fs::path(registry).parent_path(), ec);
    // Written as one path per line, the form remembered_folders reads back; a failed write is not
    // reported.
    std::ofstream(registry, std::ios::app) << path << "\n";
}

} // namespace vsk
