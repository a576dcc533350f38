// The host's backend of the system-call seam: the loaded kernel module.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/syscalls.h"

namespace vsk {

namespace {

// Turns the C library's -1 with errno into the negative errno the interface promises. It has to
// wrap the call directly, before anything else can change errno.
long result(long rc) {
    return rc < 0 ? -errno : rc;
}

// The thread runs from construction on. It must be joined before the object goes away, since
// destroying a joinable std::thread ends the process.
class host_thread : public joinable_thread {
  public:
    explicit host_thread(std::function<void()> fn) : t_(std::move(fn)) {}
    void join() override {
        // Makes a second join do nothing instead of throwing.
        if (t_.joinable())
            t_.join();
    }

  private:
    std::thread t_;
};

class host_system_calls : public system_calls {
  public:
    const char *name() const override { return "host"; }
    int open(const std::string &path, int flags, unsigned mode) const override {
        // O_CLOEXEC keeps the descriptor out of programs the tool executes. mode counts only when
        // flags create a file.
        return (int)result(::open(path.c_str(), flags | O_CLOEXEC, (mode_t)mode));
    }
    int close(int fd) const override { return (int)result(::close(fd)); }
    long ioctl(int fd, unsigned int cmd, void *arg) const override {
        return result(::ioctl(fd, cmd, arg));
    }
    ssize_t pread(int fd, void *buf, size_t len, uint64_t off) const override {
        return result(::pread(fd, buf, len, (off_t)off));
    }
    ssize_t pwrite(int fd, const void *buf, size_t len, uint64_t off) const override {
        return result(::pwrite(fd, buf, len, (off_t)off));
    }
    int fsync(int fd) const override { return (int)result(::fsync(fd)); }
    std::unique_ptr<joinable_thread> start_thread(std::function<void()> fn) const override {
        return std::make_unique<host_thread>(std::move(fn));
    }
    // O_EXCL: a file of that name already there is someone else's.
    int create_backing_file(const std::string &path, hostfile_counters *) const override {
        // A name already taken gives -EEXIST and leaves that file as it was. The counters are not
        // touched on this backend.
        return open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    uint64_t kernel_symbol(const char *name) const override {
        // Reads the whole listing anew on each call. If it can't be opened the text is empty, and
        // the lookup returns 0.
        std::ifstream in("/proc/kallsyms");
        std::stringstream text;
        text << in.rdbuf();
        return kallsyms_lookup(text.str(), name);
    }
};

} // namespace

uint64_t kallsyms_lookup(const std::string &listing, const std::string &name) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string addr, type, sym, module;
        // Needs three fields and no fourth: reading a fourth succeeds just for lines with a
        // module's name, and those are skipped.
        if (!(fields >> addr >> type >> sym) || (fields >> module))
            continue;
        // T and t mark global and local code, so a data symbol of the same name is passed over.
        if (sym != name || (type != "T" && type != "t"))
            continue;
        // The first match wins. Hidden addresses are listed as zeros and parse to 0, the same
        // answer as for a missing name.
        return std::stoull(addr, nullptr, 16);
    }
    return 0;
}

const system_calls &host_calls() {
    // Built on the first call, which C++ makes thread-safe, and kept until the program exits, so
    // callers may hold on to the reference.
    static const host_system_calls calls;
    return calls;
}

} // namespace vsk
