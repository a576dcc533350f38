// SPDX-License-Identifier: GPL-2.0
// Host files for user processes of the model. Each file wraps a host
// descriptor; the methods pass the caller's user pointers straight to
// pread(2) / pwrite(2), so the host kernel checks the user memory and
// answers EFAULT for unmapped (or, for reads, read-only) buffers instead of
// faulting the process.
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/fs.h"
#include "platform/uio.h"
#include "platform/context.h"
#include "platform/model/files.h"
#include "platform/model/hostfile.h"
#include "platform/model/clock.h"
#include "platform/model/devnodes.h"
#include "platform/model/bugs.h"
#include "devices/hostfile_internal.h"
#include "kernel/transfer_internal.h"
#include "fs/super_internal.h"

namespace {

struct hostfile {
    int fd; // host descriptor, closed by release
    struct hostfile_options opts;
    struct inode inode;
    std::string path;
    std::atomic<long> read_calls{0};
    std::atomic<long> write_calls{0};
};

struct hostfile *hostfile_of(struct file *file) {
    return static_cast<struct hostfile *>(file->f_model);
}

void add_count(std::atomic<long> hostfile_counters::*field, struct hostfile *hf, long n) {
    if (hf->opts.counters)
        (hf->opts.counters->*field) += n;
}

// Raises i_size to end when the file grew. Does not sleep.
void note_size(struct hostfile *hf, loff_t end) {
    loff_t size = __atomic_load_n(&hf->inode.i_size, __ATOMIC_RELAXED);
    while (end > size && !__atomic_compare_exchange_n(&hf->inode.i_size, &size, end, false,
                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

loff_t host_size(struct hostfile *hf) {
    struct stat st;
    return fstat(hf->fd, &st) ? -errno : (loff_t)st.st_size;
}

// One read at pos into user memory: bytes read or a negative errno. May sleep.
ssize_t host_pread(struct hostfile *hf, char __user *buf, size_t len, loff_t pos) {
    ssize_t ret;
    do {
        ret = pread(hf->fd, buf, len, pos);
    } while (ret < 0 && errno == EINTR);
    return ret < 0 ? -errno : ret;
}

// The bytes a write of len at pos may store under the size limit, or -ENOSPC.
ssize_t room_for(struct hostfile *hf, size_t len, loff_t pos) {
    long long limit = hf->opts.size_limit;
    if (limit < 0 || len == 0)
        return (ssize_t)len;
    if (pos >= limit)
        return -ENOSPC;
    return (ssize_t)((unsigned long long)(limit - pos) < len ? limit - pos : (long long)len);
}

// One write at pos from user memory, clipped to the size limit: bytes
// written or a negative errno. May sleep.
ssize_t host_pwrite(struct hostfile *hf, const char __user *buf, size_t len, loff_t pos) {
    ssize_t room = room_for(hf, len, pos);
    if (room <= 0)
        return room;
    ssize_t ret;
    do {
        ret = pwrite(hf->fd, buf, (size_t)room, pos);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0)
        return -errno;
    note_size(hf, pos + ret);
    return ret;
}

// The delay the options ask for after a call that moved `bytes` (< 0: none).
void slow_down(struct hostfile *hf, ssize_t bytes) {
    long long model_ns = hf->opts.delay_ns;
    if (bytes > 0)
        model_ns += hf->opts.delay_ns_per_kib * bytes / 1024;
    if (model_ns <= 0)
        return;
    long long host_ns = platform_model_to_host_ns(model_ns);
    struct timespec ts = {(time_t)(host_ns / 1000000000), (long)(host_ns % 1000000000)};
    while (nanosleep(&ts, &ts) && errno == EINTR) {
    }
}

// True when this call is the one the test asked to fail.
bool injected_failure(std::atomic<long> &calls, long nth) {
    long n = ++calls;
    return nth > 0 && n == nth;
}

// -EBADF unless the file was opened for the direction, as read(2) and
// write(2) answer. The file's own mode decides, not the host descriptor's,
// so that a caller who skips the check is caught on every file. The call
// still counts: the counters tell whether a method was reached. Does not sleep.
int check_mode(struct file *file, fmode_t mode) {
    return (file->f_mode & mode) ? 0 : -EBADF;
}

loff_t write_position(struct file *file, loff_t pos) {
    if (!(file->f_flags & O_APPEND))
        return pos;
    return host_size(hostfile_of(file));
}

ssize_t read_now(struct file *file, char __user *buf, size_t count, loff_t *pos) {
    struct hostfile *hf = hostfile_of(file);
    might_sleep();
    add_count(&hostfile_counters::reads, hf, 1);
    if (int err = check_mode(file, FMODE_READ))
        return err;
    // A host call moves its bytes at once: only the check before the first
    // page is modelled.
    if (int err = transfer_killed())
        return err;
    if (injected_failure(hf->read_calls, hf->opts.fail_read_nth))
        return -EIO;
    ssize_t ret = host_pread(hf, buf, count, *pos);
    if (ret <= 0)
        return ret;
    *pos += ret;
    add_count(&hostfile_counters::bytes_read, hf, ret);
    return ret;
}

ssize_t write_now(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
    struct hostfile *hf = hostfile_of(file);
    might_sleep();
    add_count(&hostfile_counters::writes, hf, 1);
    file_check_write_protection(file, "write");
    if (int err = check_mode(file, FMODE_WRITE))
        return err;
    if (int err = transfer_killed())
        return err;
    if (injected_failure(hf->write_calls, hf->opts.fail_write_nth))
        return -EIO;
    loff_t at = write_position(file, *pos);
    if (at < 0)
        return at;
    ssize_t ret = host_pwrite(hf, buf, count, at);
    if (ret <= 0)
        return ret;
    *pos = at + ret;
    add_count(&hostfile_counters::bytes_written, hf, ret);
    return ret;
}

// Moves the iterator's segments one host call each from pos on. A failure
// after some bytes moved ends the transfer with the short count, as a
// partial write(2) would. May sleep.
template <typename Transfer>
ssize_t for_each_segment(struct iov_iter *iter, loff_t pos, Transfer transfer) {
    ssize_t total = 0;
    while (iov_iter_count(iter)) {
        while (iter->nr_segs && iter->iov_offset >= iter->__iov->iov_len) {
            iter->__iov++;
            iter->nr_segs--;
            iter->iov_offset = 0;
        }
        if (!iter->nr_segs)
            break;
        char *base = (char *)iter->__iov->iov_base + iter->iov_offset;
        size_t len = iter->__iov->iov_len - iter->iov_offset;
        if (len > iov_iter_count(iter))
            len = iov_iter_count(iter);
        ssize_t ret = transfer(base, len, pos + total);
        if (ret < 0)
            return total ? total : ret;
        iov_iter_advance(iter, (size_t)ret);
        total += ret;
        if ((size_t)ret < len)
            break;
    }
    return total;
}

ssize_t read_iter_now(struct kiocb *iocb, struct iov_iter *to) {
    struct hostfile *hf = hostfile_of(iocb->ki_filp);
    might_sleep();
    add_count(&hostfile_counters::reads, hf, 1);
    if (int err = check_mode(iocb->ki_filp, FMODE_READ))
        return err;
    if (int err = transfer_killed())
        return err;
    if (injected_failure(hf->read_calls, hf->opts.fail_read_nth))
        return -EIO;
    ssize_t ret = for_each_segment(to, iocb->ki_pos, [hf](char *buf, size_t len, loff_t pos) {
        return host_pread(hf, buf, len, pos);
    });
    if (ret <= 0)
        return ret;
    iocb->ki_pos += ret;
    add_count(&hostfile_counters::bytes_read, hf, ret);
    return ret;
}

ssize_t write_iter_now(struct kiocb *iocb, struct iov_iter *from) {
    struct hostfile *hf = hostfile_of(iocb->ki_filp);
    might_sleep();
    add_count(&hostfile_counters::writes, hf, 1);
    file_check_write_protection(iocb->ki_filp, "write_iter");
    if (int err = check_mode(iocb->ki_filp, FMODE_WRITE))
        return err;
    if (int err = transfer_killed())
        return err;
    if (injected_failure(hf->write_calls, hf->opts.fail_write_nth))
        return -EIO;
    loff_t at = write_position(iocb->ki_filp, iocb->ki_pos);
    if (at < 0)
        return at;
    ssize_t ret = for_each_segment(from, at, [hf](char *buf, size_t len, loff_t pos) {
        return host_pwrite(hf, buf, len, pos);
    });
    if (ret <= 0)
        return ret;
    iocb->ki_pos = at + ret;
    add_count(&hostfile_counters::bytes_written, hf, ret);
    return ret;
}

long fallocate_now(struct file *file, int mode, loff_t offset, loff_t len) {
    struct hostfile *hf = hostfile_of(file);
    might_sleep();
    add_count(&hostfile_counters::fallocates, hf, 1);
    file_check_write_protection(file, "fallocate");
    if (int err = check_mode(file, FMODE_WRITE))
        return err;
    if (mode & hf->opts.fallocate_unsupported)
        return -EOPNOTSUPP;
    if (offset < 0 || len <= 0)
        return -EINVAL;
    bool grows = !(mode & (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE));
    if (grows && hf->opts.size_limit >= 0 && offset + len > hf->opts.size_limit)
        return -ENOSPC;
    if (fallocate(hf->fd, mode, offset, len))
        return -errno;
    if (grows)
        note_size(hf, offset + len);
    return 0;
}

// The methods: the work, then the delay of a slower medium.
ssize_t hostfile_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
    ssize_t ret = read_now(file, buf, count, pos);
    slow_down(hostfile_of(file), ret);
    return ret;
}

ssize_t hostfile_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
    ssize_t ret = write_now(file, buf, count, pos);
    slow_down(hostfile_of(file), ret);
    return ret;
}

ssize_t hostfile_read_iter(struct kiocb *iocb, struct iov_iter *to) {
    ssize_t ret = read_iter_now(iocb, to);
    slow_down(hostfile_of(iocb->ki_filp), ret);
    return ret;
}

ssize_t hostfile_write_iter(struct kiocb *iocb, struct iov_iter *from) {
    ssize_t ret = write_iter_now(iocb, from);
    slow_down(hostfile_of(iocb->ki_filp), ret);
    return ret;
}

long hostfile_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
    long ret = fallocate_now(file, mode, offset, len);
    slow_down(hostfile_of(file), 0);
    return ret;
}

loff_t hostfile_llseek(struct file *file, loff_t offset, int whence) {
    loff_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = file->f_pos;
        break;
    case SEEK_END:
        base = host_size(hostfile_of(file));
        if (base < 0)
            return base;
        break;
    default:
        return -EINVAL;
    }
    if (base + offset < 0)
        return -EINVAL;
    file->f_pos = base + offset;
    return file->f_pos;
}

int hostfile_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
    (void)start;
    (void)end;
    might_sleep();
    int fd = hostfile_of(file)->fd;
    return (datasync ? fdatasync(fd) : fsync(fd)) ? -errno : 0;
}

int hostfile_release(struct inode *inode, struct file *file) {
    (void)inode;
    struct hostfile *hf = hostfile_of(file);
    close(hf->fd);
    file->f_model = nullptr;
    file->f_path_name = nullptr;
    delete hf;
    return 0;
}

// One table per method set, with and without fallocate.
struct file_operations make_fops(enum hostfile_methods methods, bool with_fallocate) {
    struct file_operations fops = {};
    fops.llseek = hostfile_llseek;
    fops.fsync = hostfile_fsync;
    fops.release = hostfile_release;
    if (methods != HOSTFILE_ITER) {
        fops.read = hostfile_read;
        fops.write = hostfile_write;
    }
    if (methods != HOSTFILE_PLAIN) {
        fops.read_iter = hostfile_read_iter;
        fops.write_iter = hostfile_write_iter;
    }
    if (with_fallocate)
        fops.fallocate = hostfile_fallocate;
    return fops;
}

const struct file_operations hostfile_fops[3][2] = {
    {make_fops(HOSTFILE_BOTH, false), make_fops(HOSTFILE_BOTH, true)},
    {make_fops(HOSTFILE_PLAIN, false), make_fops(HOSTFILE_PLAIN, true)},
    {make_fops(HOSTFILE_ITER, false), make_fops(HOSTFILE_ITER, true)},
};

const struct file_operations *fops_for(const struct hostfile_options &opts) {
    return &hostfile_fops[opts.methods][opts.fallocate ? 1 : 0];
}

bool is_hostfile_fops(const struct file_operations *fops) {
    const struct file_operations *first = &hostfile_fops[0][0];
    return fops >= first && fops < first + 6;
}

struct fallback_defaults {
    std::mutex lock; // guards opts
    struct hostfile_options opts;
};

fallback_defaults &defaults() {
    static fallback_defaults d;
    return d;
}

int host_flags(unsigned int flags) {
    return (int)(flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND)) | O_CLOEXEC;
}

int open_host_file(const char *path, unsigned int flags, umode_t mode,
                   const struct hostfile_options &opts, struct file **out) {
    might_sleep();
    if (!path || !*path)
        return -ENOENT;
    // O_APPEND is handled here: host pwrite(2) would ignore the offset.
    int fd = open(path, host_flags(flags) & ~O_APPEND, mode);
    if (fd < 0)
        return -errno;
    struct hostfile *hf = new hostfile();
    hf->fd = fd;
    hf->opts = opts;
    hf->path = path;
    hf->inode.i_mode = S_IFREG | (mode & 07777);
    hf->inode.i_size = host_size(hf);
    hf->inode.i_sb = opts.sb;
    struct stat st;
    if (!fstat(fd, &st)) {
        hf->inode.i_mode = (umode_t)st.st_mode;
        hf->inode.i_ino = st.st_ino;
    }
    struct file *file = alloc_file(&hf->inode, fops_for(opts), flags);
    file->f_model = hf;
    file->f_path_name = hf->path.c_str();
    *out = file;
    return 0;
}

} // namespace

int hostfile_path_open(const char *path, unsigned int flags, umode_t mode, struct file **out) {
    if (!strncmp(path, "/dev/", 5))
        return -ENOENT;
    struct hostfile_options opts;
    {
        std::lock_guard<std::mutex> g(defaults().lock);
        opts = defaults().opts;
    }
    return open_host_file(path, flags, mode, opts, out);
}

struct file *hostfile_open_file(const char *path, unsigned int flags, umode_t mode,
                                const struct hostfile_options *opts) {
    struct hostfile_options fallback;
    struct file *file = nullptr;
    int ret = open_host_file(path, flags, mode, opts ? *opts : fallback, &file);
    return ret ? (struct file *)ERR_PTR(ret) : file;
}

int hostfile_open(const char *path, unsigned int flags, umode_t mode,
                  const struct hostfile_options *opts) {
    struct file *file = hostfile_open_file(path, flags, mode, opts);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    int fd = install_file(file);
    if (fd < 0)
        fput(file);
    return fd;
}

bool hostfile_is_host_file(const struct file *file) {
    return file && is_hostfile_fops(file->f_op);
}

int hostfile_host_fd(const struct file *file) {
    if (!hostfile_is_host_file(file))
        return -1;
    return static_cast<const struct hostfile *>(file->f_model)->fd;
}

void hostfile_install_fallback(const struct hostfile_options *opts) {
    {
        std::lock_guard<std::mutex> g(defaults().lock);
        defaults().opts = opts ? *opts : hostfile_options();
    }
    devnode_set_fallback(hostfile_path_open);
}
