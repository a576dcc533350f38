// SPDX-License-Identifier: GPL-2.0
#include "support/snapshot_machine.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "support/driver_fixture.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "platform/model/devnodes.h"
#include "platform/model/kallsyms.h"
#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

// Plays the backup tool against a modelled machine: disks with mounted partitions, the driver, and
// sessions driven by ioctl. The constructor builds the disks, and load() brings in the module and
// hands it two routine addresses; both come before a session. session_start() then prepares the
// store, issues the start, launches an IO thread and waits for it. The tool_session record carries
// the state between these steps and is shared with that thread, which session_stop() and
// session_forget() join before they remove the store.
extern struct module __this_module;

#define SNAPSHOT_MAJOR 121

// A constructor cannot return an error, so ok_ becomes true only at the very end. After an early
// return, the disks and mounts made so far are already in disks_ and parts, where the destructor
// finds them.
snapshot_machine::snapshot_machine(const machine_options &opts) : opts_(opts) {
    const char *tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string tmpl = std::string(tmp) + "/vsk-machine.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return;
    temp_dir = tmpl;
    mknod_chr(MACHINE_CONTROL_NODE, MKDEV(COW_MAJOR, 0));
    for (int d = 0; d < opts.disks; d++) {
        memdisk_options mo;
        char name[8];
        snprintf(name, sizeof(name), "sd%c", 'a' + d);
        mo.name = name;
        mo.size_bytes = opts.disk_bytes;
        mo.irq_threads = opts.irq_threads;
        sector_t sectors = opts.disk_bytes / 512;
        // The first 2048 sectors stay outside the partitions and the rest is shared equally. A
        // disk of 131072 sectors with five partitions gives 25804 each, which the next line rounds
        // down to 25800.
        sector_t first = 2048, each = (sectors - first) / (sector_t)opts.partitions;
        each &= ~(sector_t)7; // whole 4 KiB blocks
        for (int p = 0; p < opts.partitions; p++)
            mo.partitions.push_back({first + each * (sector_t)p, each});
        struct memdisk *md = memdisk_create(mo);
        if (!md)
            return;
        disks_.push_back(md);
        for (int p = 1; p <= opts.partitions; p++) {
            machine_partition part = {};
            part.md = md;
            part.disk = d;
            part.partno = p;
            part.dev = memdisk_devt(md, p);
            part.major = (int)MAJOR(part.dev);
            part.minor = (int)MINOR(part.dev);
            simfs_options so;
            so.block_size = opts.block_size;
            so.write_through = opts.write_through;
            so.journal_commit_ms = opts.journal_commit_ms;
            part.sb = simfs_mount(part.dev, &so);
            // A partition that failed to mount is not added to parts, so the entries there have a
            // usable sb.
            if (IS_ERR_OR_NULL(part.sb))
                return;
            part.blocks = simfs_nr_blocks(part.sb);
            parts.push_back(part);
        }
    }
    ok_ = true;
}

snapshot_machine::~snapshot_machine() {
    if (control_fd_ >= 0)
        sys_close(control_fd_);
    // File systems are unmounted before the disks under them go. The final rmdir succeeds only on
    // an empty directory, so the sessions' backing files have to be removed by then.
    for (machine_partition &p : parts)
        if (!IS_ERR_OR_NULL(p.sb))
            simfs_unmount(p.sb);
    for (struct memdisk *md : disks_)
        memdisk_destroy(md);
    if (!temp_dir.empty())
        rmdir(temp_dir.c_str());
}

int snapshot_machine::load() {
    int ret = load_module(&__this_module);
    if (ret)
        return ret;
    control_fd_ = sys_open(MACHINE_CONTROL_NODE, O_RDWR);
    u64 submit = kallsyms_lookup_name("blk_mq_submit_bio");
    u64 ioprio = kallsyms_lookup_name("__get_task_ioprio");
    // If one of the two commands fails, its result is returned but the module stays loaded and
    // control_fd_ open, so unload() is still needed.
    long r = control_ioctl(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, &submit);
    if (r)
        return (int)r;
    return (int)control_ioctl(IOCTL_SET_GET_TASK_IOPRIO_FN, &ioprio);
}

int snapshot_machine::unload() {
    // The long-lived handle is closed first, since an open device file normally holds a reference
    // on its module. Resetting it to -1 keeps the destructor from closing it again.
    if (control_fd_ >= 0)
        sys_close(control_fd_);
    control_fd_ = -1;
    release_interception();
    return unload_module(&__this_module);
}

long control_ioctl(unsigned int cmd, void *arg) {
    // A failed open returns its own negative code, so callers see one result for both steps.
    int fd = sys_open(MACHINE_CONTROL_NODE, O_RDWR);
    if (fd < 0)
        return fd;
    long ret = sys_ioctl(fd, cmd, (unsigned long)arg);
    sys_close(fd);
    return ret;
}

std::string snapshot_node(int id) {
    std::string path = "/dev/vsk" + std::to_string(id);
    mknod_blk(path.c_str(), MKDEV(SNAPSHOT_MAJOR, id)); // -EEXIST after the first time
    return path;
}

// O_DIRECT, through a page-aligned buffer: the read reaches the driver as
// asked, without a readahead window around it.
int snapshot_read(int id, uint64_t offset, void *buf, size_t len) {
    int fd = sys_open(snapshot_node(id).c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0)
        return fd;
    void *bounce = nullptr;
    // A zero length still asks for one byte, because an allocation of size zero may yield a null
    // pointer.
    if (posix_memalign(&bounce, PAGE_SIZE, len ? len : 1))
        abort();
    ssize_t n = sys_pread(fd, bounce, len, (long long)offset);
    if (n > 0)
        memcpy(buf, bounce, (size_t)n);
    free(bounce);
    sys_close(fd);
    if (n < 0)
        return (int)n;
    // A short read counts as a failure although its bytes are already in buf: asking for 8192 and
    // getting 4096 returns -EIO.
    return (size_t)n == len ? 0 : -EIO;
}

std::string session_error(int id) {
    string_request req = {};
    req.session_id = id;
    // A query can fail for want of memory; it is asked once more.
    if (control_ioctl(IOCTL_GET_SESSION_ERROR, &req) != 0 &&
        control_ioctl(IOCTL_GET_SESSION_ERROR, &req) != 0)
        return "(query failed)";
    // Terminated here whatever the reply holds, so that the conversion to a string ends inside the
    // array.
    req.text[sizeof(req.text) - 1] = 0;
    return req.text;
}

namespace {

// The tool's IO thread: opens the backing file in its own process, maps its
// buffer and stays in the run-IO-thread command until the session ends.
void start_io_thread(const session_options &opts, tool_session *s) {
    // The process outlives this call, so the options are copied to locals and captured by value. s
    // is captured as a pointer and must stay valid until join_io_thread().
    std::string path = s->backing_path;
    hostfile_options store = opts.store;
    struct super_block *fs = opts.store_fs;
    simfs_file_options file = opts.store_file;
    int id = s->id, size = opts.buffer_size;
    std::string made = s->store_name;
    s->io_task = platform_start_process("vsk", nullptr, [path, store, fs, file, id, size, s, made] {
        std::string name = path.substr(path.rfind('/') + 1);
        // There are three kinds of store. One made beforehand is opened without O_TRUNC, which
        // would drop the extents reported to the driver; otherwise a new file is created on
        // store_fs, or on the host when no file system is given.
        int bfd = !made.empty() ? simfs_file_open(fs, made.c_str(), O_RDWR, &file)
                  : fs ? simfs_file_open(fs, name.c_str(), O_RDWR | O_CREAT | O_TRUNC, &file)
                       : hostfile_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &store);
        // Opened for writing first: an immutable file opens read-only only.
        if (!made.empty() && bfd >= 0)
            simfs_file_set_immutable(fs, made.c_str(), true);
        void *buf =
            mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        io_thread_request req = {};
        req.session_id = id;
        req.fd = bfd;
        req.buffer_size = size;
        req.buffer_address = (u64)(uintptr_t)buf;
        // The command returns when the thread's work is over, and storing its result also tells
        // the retry loop in session_start() that waiting longer is pointless.
        s->io_result = control_ioctl(IOCTL_RUN_IO_THREAD, &req);
        if (bfd >= 0)
            sys_close(bfd);
        munmap(buf, (size_t)size);
    });
}

// The store as the tool makes it on the snapshotted file system: written in
// full (no holes, no unwritten extents) and synced before the start. False
// when it cannot be. May sleep.
bool allocate_store(struct super_block *sb, const std::string &name, u64 bytes) {
    bool ok = true;
    platform_run_process("vsk", nullptr, [&] {
        int fd = simfs_file_open(sb, name.c_str(), O_RDWR | O_CREAT | O_TRUNC, nullptr);
        std::string zeros(PAGE_SIZE, '\0');
        // Whole pages are written, so the size is rounded up: 10000 bytes with 4096-byte pages
        // become three pages, 12288 bytes. A failed open skips the loop and the sync and ends as
        // false.
        for (u64 done = 0; fd >= 0 && done < bytes && ok; done += PAGE_SIZE)
            ok = sys_write(fd, zeros.data(), zeros.size()) == (ssize_t)PAGE_SIZE;
        ok = ok && fd >= 0 && sys_fsync(fd) == 0;
        if (fd >= 0)
            sys_close(fd);
    });
    return ok;
}

// Hands the store's extents to session id: the command's result.
long hand_store_extents(struct super_block *sb, const std::string &name, int id, u64 bytes) {
    std::vector<store_extent> extents;
    for (const simfs_extent &e : simfs_file_extents(sb, name.c_str()))
        extents.push_back({e.file_offset, e.device_offset, e.length});
    store_extents_request req = {};
    req.session_id = id;
    req.count = (u32)extents.size();
    req.store_bytes = bytes;
    // The request carries just the address of the array, so extents has to live until the command
    // returns.
    req.extents = (u64)(uintptr_t)extents.data();
    return control_ioctl(IOCTL_SET_STORE_EXTENTS, &req);
}

void join_io_thread(tool_session *s) {
    // The thread uses the store until its command returns, so the join comes before any removal.
    // The immutable mark is then cleared, since an immutable file cannot be unlinked.
    if (s->io_task)
        platform_join_task(s->io_task);
    s->io_task = nullptr;
    if (s->store_sb) {
        simfs_file_set_immutable(s->store_sb, s->store_name.c_str(), false);
        simfs_file_unlink(s->store_sb, s->store_name.c_str());
        s->store_sb = nullptr;
        s->store_name.clear();
    }
    if (!s->backing_path.empty())
        unlink(s->backing_path.c_str());
}

} // namespace

bool session_start(snapshot_machine &m, const machine_partition &part, const session_options &opts,
                   tool_session *s) {
    snapshot_request req = {};
    req.major = part.major;
    req.minor = part.minor;
    req.flags = opts.flags;
    snprintf(req.label, sizeof(req.label), "%s", opts.label.c_str());
    snprintf(req.real_device_path, sizeof(req.real_device_path), "/dev/sd%c%d", 'a' + part.disk,
             part.partno);
    static std::atomic<int> serial{0};
    // The counter is shared by all machines in the test program, so no two starts get the same
    // store name.
    std::string base = m.temp_dir + "/store" + std::to_string(++serial);
    snprintf(req.backing_file, sizeof(req.backing_file), "%s", base.c_str());
    s->store_sb = nullptr;
    s->store_name.clear();
    if (opts.store_fs && opts.store_on_device_bytes) {
        std::string name = base.substr(base.rfind('/') + 1) + ".store";
        if (!allocate_store(opts.store_fs, name, opts.store_on_device_bytes)) {
            s->id = 0;
            s->last_error = "cannot allocate the store";
            return false;
        }
        s->store_sb = opts.store_fs;
        s->store_name = name;
    }
    s->start_result = control_ioctl(IOCTL_START_VK2, &req);
    if (s->start_result != 0) {
        // No IO thread exists yet and the file is not immutable, so a plain unlink is enough here.
        if (s->store_sb)
            simfs_file_unlink(s->store_sb, s->store_name.c_str());
        s->store_sb = nullptr;
        s->id = 0;
        return false;
    }
    // The start command leaves the new session's id in the request; the backing file name is built
    // from it, such as "store1.cow_vsk3" for id 3.
    s->id = req.session_id;
    s->backing_path = base + ".cow_vsk" + std::to_string(s->id);
    // Has to be set before the thread starts, or it could overwrite the real result.
    s->io_result = -100; // a record used for an earlier session says its thread returned
    s->wait_result = -1;
    s->last_error.clear();
    // A refusal is noted but does not end the start: the wait below decides the return value, so
    // true can come with last_error set.
    if (s->store_sb &&
        hand_store_extents(s->store_sb, s->store_name, s->id, opts.store_on_device_bytes) != 0)
        s->last_error = "the driver refused the store's extents";
    start_io_thread(opts, s);
    snapshot_request wait = {};
    wait.session_id = s->id;
    // The wait is 30 s of model time, short when a test speeds the clock up
    // on a loaded machine; while the IO thread has not given up, wait again.
    s->wait_result = control_ioctl(IOCTL_THREAD_WAIT_TIMEOUT, &wait);
    // Gives up after 51 waits in all, or as soon as io_result shows that the thread has returned.
    for (int again = 0; again < 50 && s->wait_result != 0 && s->io_result.load() == -100; again++)
        s->wait_result = control_ioctl(IOCTL_THREAD_WAIT_TIMEOUT, &wait);
    // After a failed wait the id and the IO thread are left in place, so the caller still has to
    // stop or forget the session.
    if (s->wait_result != 0)
        s->last_error = session_error(s->id);
    return s->wait_result == 0;
}

long session_stop(tool_session *s) {
    snapshot_request req = {};
    req.session_id = s->id;
    long ret = control_ioctl(IOCTL_STOP_VK, &req);
    // Joined only after a successful stop, because otherwise the thread may still be inside its
    // command and the join would hang. A failed stop keeps the id, so it can be tried again.
    if (ret == 0) {
        join_io_thread(s);
        s->id = 0;
    }
    return ret;
}

void session_forget(tool_session *s) {
    // Sends no stop command, so this suits a session that has ended by other means; while the IO
    // thread is still running, the join blocks.
    join_io_thread(s);
    s->id = 0;
}
