#include "tools/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/errors.h"

namespace vsk {

namespace {

std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Calls fn(line, offset_after_line) for every whole line from offset on.
template <typename Fn> void each_line(const std::string &path, uint64_t offset, Fn fn) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw usage_error("--journal " + path + ": " + strerror(errno));
    in.seekg((std::streamoff)offset);
    std::string line;
    uint64_t at = offset;
    while (std::getline(in, line)) {
        if (in.eof())
            break; // a line still being written
        at += line.size() + 1;
        fn(line, at);
    }
}

} // namespace

journal_state read_journal(const std::string &path) {
    journal_state st;
    bool magic = false;
    each_line(path, 0, [&](const std::string &line, uint64_t at) {
        st.bytes = at;
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (line == journal_magic) {
            magic = true;
        } else if (kind == "device") {
            std::getline(f >> std::ws, st.device);
        } else if (kind == "agent") {
            std::string pid, what, module;
            f >> pid >> what >> module;
            st.agent_pid = what == "started" ? std::atoi(pid.c_str()) : 0;
            if (what == "started") {
                st.module_id = module;
                st.module_ids.push_back(module);
            }
        } else if (kind == "r") {
            st.records++;
        } else if (kind == "fetched") {
            st.fetches++;
        } else if (kind == "broken") {
            std::string why;
            std::getline(f >> std::ws, why);
            st.broken.push_back(why);
        } else if (kind == "image") {
            journal_image img;
            f >> img.file_id >> img.offset;
            std::getline(f >> std::ws, img.path);
            st.images.push_back(img);
        }
    });
    if (!magic)
        throw usage_error("--journal " + path + ": not a vsk journal (its first line is '" +
                          first_line(path) + "')");
    return st;
}

std::vector<cru_entry_v2> journal_records_after(const std::string &path, uint64_t offset,
                                                const std::string &module_id,
                                                std::vector<std::string> &broken) {
    std::vector<cru_entry_v2> out;
    each_line(path, offset, [&](const std::string &line, uint64_t) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "r") {
            cru_entry_v2 e{};
            if (f >> e.major >> e.minor >> e.sector >> e.sectors)
                out.push_back(e);
        } else if (kind == "broken") {
            std::string why;
            std::getline(f >> std::ws, why);
            broken.push_back(why);
        } else if (kind == "agent") {
            std::string pid, what, module;
            f >> pid >> what >> module;
            if (what == "started" && module != module_id)
                broken.push_back("an agent started on another load of the module");
        }
    });
    return out;
}

void journal_append(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw run_error(std::string("cannot append to the journal: ") + strerror(errno));
        p += n;
        left -= (size_t)n;
    }
    if (fsync(fd) != 0)
        throw run_error(std::string("cannot sync the journal: ") + strerror(errno));
}

int journal_open_append(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        throw run_error("cannot open the journal " + path + ": " + strerror(errno));
    return fd;
}

std::string file_id(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string module_identity() {
    std::string boot = first_line("/proc/sys/kernel/random/boot_id");
    std::ifstream in("/proc/modules");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, size, refs, deps, state, addr;
        if (f >> name >> size >> refs >> deps >> state >> addr && name == "vskdriver")
            return (boot.empty() ? "noboot" : boot) + "/" + addr;
    }
    return "none";
}

bool agent_alive(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    return first_line("/proc/" + std::to_string(pid) + "/comm").rfind("tkr", 0) == 0;
}

} // namespace vsk
