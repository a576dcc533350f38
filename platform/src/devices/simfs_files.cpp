// SPDX-License-Identifier: GPL-2.0
// simfs files: named files with a page cache, blocks given at writeback, and
// a journal whose commits order the writers, the flusher and fsync the way a
// journalling file system's do (handles, a locked transaction, ordered data,
// a commit record written with a flush).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/bio.h"
#include "platform/fs.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "platform/wait_event.h"
#include "platform/model/files.h"
#include "platform/model/hostfile.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"
#include "devices/simfs_internal.h"
#include "fs/super_internal.h"
#include "mm/pagecache_internal.h"

namespace {

struct fs_files;

// One named file. It sits in fs_files::files behind a unique_ptr, so its address stays fixed, and
// both inode.i_private and the page cache's private pointer lead back to it.
struct fs_inode {
    struct inode inode = {};
    fs_files *fs = nullptr;
    std::string name;
    simfs_file_options opts;
    std::map<u64, sector_t> blocks; // page index -> first sector; guarded by fs_files::lock
    bool ordered = false;           // given blocks in the running transaction; under lock
};

// Outermost handles count in updates while locked is false. A commit sets locked, waits for
// updates to fall to 0, then clears it.
struct journal {
    std::mutex lock; // guards updates, locked, request, stop
    long updates = 0;
    // Changed under lock, but atomic so that wait conditions can read it without taking lock.
    std::atomic<bool> locked{false};
    // Cleared as a commit begins, so a request made after that point brings another commit.
    bool request = false;
    bool stop = false;
    bool touched = false; // a handle ran since the last commit
    std::atomic<long> commits{0}, waited{0};
    wait_queue_head_t unlocked; // the transaction opened again
    wait_queue_head_t no_updates;
    wait_queue_head_t wake;      // the journal thread
    wait_queue_head_t committed; // a commit ended
    struct task_struct *thread = nullptr;
};

struct fs_files {
    struct super_block *sb = nullptr;
    simfs_options opts;
    std::mutex lock;      // guards files and next_block, and each inode's blocks
    std::mutex open_lock; // makes each file's page cache once; taken before any cache lock
    std::map<std::string, std::unique_ptr<fs_inode>> files;
    // Removed files stay until the file system goes: a descriptor may still
    // name them.
    std::vector<std::unique_ptr<fs_inode>> removed;
    std::set<u64> free_blocks; // first blocks of freed pages, taken lowest first
    // In file system blocks. Truncation does not move it back, so blocks dropped from a file are
    // not given out again.
    u64 next_block = 0;
    u64 commit_block = 0;
    journal j;
};

std::mutex table_lock; // guards table
std::map<struct super_block *, fs_files *> table;

// A task's open handles, by journal: a nested start joins the one it holds.
thread_local std::map<journal *, int> held;
// The flags from the outermost start, for the matching stop to restore. Being per thread, they
// require start and stop to run on the same thread.
thread_local std::map<journal *, unsigned int> saved_scope;

fs_files *files_of(struct super_block *sb) {
    std::lock_guard<std::mutex> g(table_lock);
    auto it = table.find(sb);
    return it == table.end() ? nullptr : it->second;
}

fs_inode *inode_of(struct address_space *m) {
    return static_cast<fs_inode *>(pc_private(m));
}

// Joins the running transaction, or sleeps while a commit has it locked. Each start needs one
// handle_stop.
void handle_start(journal *j) {
    might_sleep();
    // A nested start must not wait for the lock to open: the commit would be waiting for the
    // handle this thread already holds, and neither could go on.
    if (held[j]++ > 0)
        return;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(j->lock);
            // The test and the count share one hold of the lock, under which commit() also sets
            // locked. So either the commit sees this handle or the handle sees the closed
            // transaction.
            if (!j->locked) {
                j->updates++;
                j->touched = true;
                break;
            }
        }
        j->waited++;
        // Waking is no promise of entry, since another commit may lock the transaction first; the
        // loop tests again under the lock.
        wait_event(j->unlocked, !j->locked.load());
    }
    // A handle holder must not recurse into the file system to reclaim.
    saved_scope[j] = memalloc_nofs_save();
}

void handle_stop(journal *j) {
    if (--held[j] > 0)
        return;
    memalloc_nofs_restore(saved_scope[j]);
    std::lock_guard<std::mutex> g(j->lock);
    if (--j->updates == 0)
        wake_up_all(&j->no_updates);
}

// The commit record: one block at commit_block, after a flush, with FUA.
int write_commit_record(fs_files *fs, long tid) {
    // A whole zeroed block with tid in its first bytes. The buffer, page and bio can live on the
    // stack because submit_bio_wait returns after the I/O has completed.
    std::vector<u8> buf(fs->sb->s_blocksize);
    memcpy(buf.data(), &tid, sizeof(tid));
    struct page pg = {};
    pg.virtual_address = buf.data();
    struct bio_vec vec;
    struct bio bio;
    bio_init(&bio, fs->sb->s_bdev, &vec, 1, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA | REQ_SYNC);
    // Blocks to 512-byte sectors: with 4096-byte blocks, block 1000 starts at sector 8000.
    bio.bi_iter.bi_sector = fs->commit_block * (fs->sb->s_blocksize >> SECTOR_SHIFT);
    bio_add_page(&bio, &pg, (unsigned int)fs->sb->s_blocksize, 0);
    int ret = submit_bio_wait(&bio);
    bio_uninit(&bio);
    return ret;
}

// Collects and clears the ordered marks in one hold of the lock, so a file given blocks afterwards
// is marked afresh for a later commit.
std::vector<fs_inode *> take_ordered(fs_files *fs) {
    std::vector<fs_inode *> out;
    std::lock_guard<std::mutex> g(fs->lock);
    for (auto &[name, ino] : fs->files)
        if (ino->ordered) {
            ino->ordered = false;
            out.push_back(ino.get());
        }
    return out;
}

// One commit in the journal thread: close the transaction, wait for its
// handles, open the next, write its ordered data and its record. May sleep.
void commit(fs_files *fs) {
    journal *j = &fs->j;
    {
        std::lock_guard<std::mutex> g(j->lock);
        j->locked = true;
        j->request = false;
    }
    wait_event(j->no_updates, [j] {
        std::lock_guard<std::mutex> g(j->lock);
        return j->updates == 0;
    }());
    // Taken before the transaction reopens, so blocks given under later handles are left to the
    // next commit.
    std::vector<fs_inode *> ordered = take_ordered(fs);
    {
        // Reopened before the I/O, so new handles wait for the old ones to drain but not for the
        // writes below.
        std::lock_guard<std::mutex> g(j->lock);
        j->locked = false;
    }
    wake_up_all(&j->unlocked);
    for (fs_inode *ino : ordered)
        pc_write_mapped(ino->inode.i_mapping);
    // The ordered data goes out before this record, whose preflush covers writes the device has
    // already completed. The first commit writes number 1.
    write_commit_record(fs, j->commits + 1);
    // Raised before the wakeup, or a woken waiter would find its target not yet reached and sleep
    // on.
    j->commits++;
    wake_up_all(&j->committed);
}

bool journal_has_work(journal *j) {
    std::lock_guard<std::mutex> g(j->lock);
    return j->request || j->stop;
}

// Commits on request, or at a timeout if a handle has run since the last round. Ends once stop is
// set and no work is left.
void journal_loop(fs_files *fs, long interval_ms) {
    journal *j = &fs->j;
    // An interval of 0 or less turns periodic commits off.
    long timeout =
        interval_ms > 0 ? (long)msecs_to_jiffies((unsigned int)interval_ms) : MAX_SCHEDULE_TIMEOUT;
    for (;;) {
        wait_event_idle_timeout(j->wake, journal_has_work(j), timeout);
        {
            std::lock_guard<std::mutex> g(j->lock);
            bool idle = !j->request && !j->touched;
            // Cleared before the commit locks the transaction. A handle that slips in between sets
            // it again, which costs at most an extra commit later.
            j->touched = false;
            if (idle && j->stop)
                return;
            if (idle)
                continue;
        }
        commit(fs);
        std::lock_guard<std::mutex> g(j->lock);
        // A request that arrived during the commit gets another round even when stopping, since
        // its caller may be asleep on committed.
        if (j->stop && !j->request)
            return;
    }
}

// Does not wait. The request is a flag, not a count, so several made before a commit begins are
// met by that one.
void request_commit(journal *j) {
    std::lock_guard<std::mutex> g(j->lock);
    j->request = true;
    wake_up_all(&j->wake);
}

// Asks for a commit and waits until one that began after the call ended. May sleep.
void commit_and_wait(journal *j) {
    long target = j->commits + 1;
    request_commit(j);
    wait_event(j->committed, j->commits >= target);
}

// --- The cache's hooks ---

bool file_map(struct address_space *m, u64 index, bool alloc, sector_t *sector) {
    fs_inode *ino = inode_of(m);
    fs_files *fs = ino->fs;
    std::lock_guard<std::mutex> g(fs->lock);
    auto it = ino->blocks.find(index);
    if (it != ino->blocks.end()) {
        *sector = it->second;
        return true;
    }
    u64 per_page = PAGE_SIZE / fs->sb->s_blocksize;
    if (!alloc)
        return false;
    if (!fs->free_blocks.empty()) {
        // Freed blocks first, as an allocator refills the holes a removal left.
        *sector = *fs->free_blocks.begin() * (fs->sb->s_blocksize >> SECTOR_SHIFT);
        fs->free_blocks.erase(fs->free_blocks.begin());
    } else {
        if (fs->next_block + per_page > simfs_nr_blocks(fs->sb))
            return false;
        *sector = fs->next_block * (fs->sb->s_blocksize >> SECTOR_SHIFT);
        fs->next_block += per_page;
    }
    ino->blocks[index] = *sector;
    ino->ordered = true;
    return true;
}

// Holds a handle until file_writeback_end, so a commit cannot finish closing the transaction while
// writeback is giving out blocks.
void file_writeback_begin(struct address_space *m) {
    handle_start(&inode_of(m)->fs->j);
}

void file_writeback_end(struct address_space *m) {
    handle_stop(&inode_of(m)->fs->j);
}

const struct pc_ops file_cache_ops = {file_map, file_writeback_begin, file_writeback_end};

// --- The file's methods ---

fs_inode *file_ino(struct file *file) {
    return static_cast<fs_inode *>(file_inode(file)->i_private);
}

ssize_t fs_file_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    struct inode *inode = file_inode(file);
    ssize_t ret = pc_read(inode->i_mapping, *pos, buf, count, i_size_read(inode), true);
    if (ret > 0)
        *pos += ret;
    return ret;
}

ssize_t fs_file_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
    fs_inode *ino = file_ino(file);
    struct inode *inode = &ino->inode;
    file_check_write_protection(file, "write");
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (IS_IMMUTABLE(inode))
        return -EPERM;
    if (ino->opts.write_hook)
        ino->opts.write_hook();
    // The inode's times change first, inside a handle.
    handle_start(&ino->fs->j);
    handle_stop(&ino->fs->j);
    // Root may cut the file meanwhile.
    ssize_t ret = pc_write(inode->i_mapping, *pos, buf, count, i_size_read(inode), true);
    if (ret > 0 && ino->opts.counters) {
        ino->opts.counters->writes++;
        ino->opts.counters->bytes_written += ret;
    }
    if (ret > 0) {
        *pos += ret;
        if (*pos > __atomic_load_n(&inode->i_size, __ATOMIC_ACQUIRE))
            __atomic_store_n(&inode->i_size, *pos, __ATOMIC_RELEASE);
    }
    return ret;
}

// Syncs the whole file whatever the range or datasync. Writeback comes first, so the blocks it
// gives out are recorded before the commit is requested.
int fs_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
    (void)start;
    (void)end;
    (void)datasync;
    fs_inode *ino = file_ino(file);
    int ret = pc_writeback(file->f_mapping, true);
    commit_and_wait(&ino->fs->j);
    return ret;
}

const struct file_operations fs_file_ops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = fs_file_read,
    .write = fs_file_write,
    .fsync = fs_file_fsync,
};

// Creates the state and its journal thread on first use. Holding table_lock throughout keeps two
// first callers from making two journals.
fs_files *get_files(struct super_block *sb, const simfs_options &opts) {
    std::lock_guard<std::mutex> g(table_lock);
    auto it = table.find(sb);
    if (it != table.end())
        return it->second;
    auto *fs = new fs_files;
    fs->sb = sb;
    fs->opts = opts;
    // With 2048 blocks of 1024 bytes and no configured start, the record goes to block 1024 and
    // file data starts at 1028, one 4096-byte page further on.
    u64 first = opts.files_first_block ? opts.files_first_block : simfs_nr_blocks(sb) / 2;
    fs->commit_block = first;
    fs->next_block = first + PAGE_SIZE / sb->s_blocksize;
    journal *j = &fs->j;
    // The queues must be ready before the thread starts, because journal_loop waits on wake at
    // once.
    init_waitqueue_head(&j->unlocked);
    init_waitqueue_head(&j->no_updates);
    init_waitqueue_head(&j->wake);
    init_waitqueue_head(&j->committed);
    std::string name = "jbd2/" + std::string(sb->s_id);
    long interval = opts.journal_commit_ms;
    j->thread =
        platform_start_kthread(name.c_str(), [fs, interval] { journal_loop(fs, interval); });
    table[sb] = fs;
    return fs;
}

// Empties the file: its cached pages go, its blocks are free for any file.
// May sleep.
void cut_file(fs_files *fs, fs_inode *ino) {
    pc_truncate(ino->inode.i_mapping);
    std::lock_guard<std::mutex> g(fs->lock);
    u64 sectors_per_block = fs->sb->s_blocksize >> SECTOR_SHIFT;
    for (auto &[index, sector] : ino->blocks)
        fs->free_blocks.insert(sector / sectors_per_block);
    ino->blocks.clear();
    __atomic_store_n(&ino->inode.i_size, 0, __ATOMIC_RELEASE);
}

// The file of that name, or nullptr. May sleep.
fs_inode *find_file(fs_files *fs, const char *name) {
    std::lock_guard<std::mutex> g(fs->lock);
    auto it = fs->files.find(name);
    return it == fs->files.end() ? nullptr : it->second.get();
}

} // namespace

int simfs_file_open(struct super_block *sb, const char *name, unsigned int flags,
                    const struct simfs_file_options *opts) {
    might_sleep();
    fs_files *fs = get_files(sb, simfs_options_of(sb));
    fs_inode *ino;
    {
        std::lock_guard<std::mutex> g(fs->lock);
        auto it = fs->files.find(name);
        if (it == fs->files.end()) {
            if (!(flags & O_CREAT))
                return -ENOENT;
            auto made = std::make_unique<fs_inode>();
            made->fs = fs;
            made->name = name;
            made->inode.i_mode = S_IFREG | 0600;
            made->inode.i_sb = sb;
            made->inode.i_ino = fs->files.size() + 12;
            made->inode.i_private = made.get();
            it = fs->files.emplace(name, std::move(made)).first;
        }
        ino = it->second.get();
        // As may_open: an immutable file is opened for reading only.
        if (IS_IMMUTABLE(&ino->inode) && (flags & O_ACCMODE) != O_RDONLY)
            return -EPERM;
        if (opts)
            ino->opts = *opts;
    }
    {
        std::lock_guard<std::mutex> g(fs->open_lock);
        if (!__atomic_load_n(&ino->inode.i_mapping, __ATOMIC_ACQUIRE))
            __atomic_store_n(&ino->inode.i_mapping,
                             pc_create(&ino->inode, sb->s_bdev, &file_cache_ops, ino),
                             __ATOMIC_RELEASE);
    }
    if ((flags & O_TRUNC) && IS_IMMUTABLE(&ino->inode))
        return -EPERM;
    if (flags & O_TRUNC)
        cut_file(fs, ino);
    struct file *file = alloc_file(&ino->inode, &fs_file_ops, flags);
    int fd = install_file(file);
    if (fd < 0)
        free_file_unopened(file);
    return fd;
}

// Returns -1 for an unknown file system or name, and for a page that has no block yet.
long long simfs_file_sector(struct super_block *sb, const char *name, u64 index) {
    fs_files *fs = files_of(sb);
    if (!fs)
        return -1;
    std::lock_guard<std::mutex> g(fs->lock);
    auto it = fs->files.find(name);
    if (it == fs->files.end())
        return -1;
    auto b = it->second->blocks.find(index);
    return b == it->second->blocks.end() ? -1 : (long long)b->second;
}

struct simfs_journal_stats simfs_journal_get_stats(struct super_block *sb) {
    fs_files *fs = files_of(sb);
    if (!fs)
        return {0, 0, false, 0};
    std::lock_guard<std::mutex> g(fs->j.lock);
    return {fs->j.commits.load(), fs->j.updates, fs->j.locked.load(), fs->j.waited.load()};
}

// Opens a handle for the calling thread, creating the journal if needed; commits stall until that
// thread calls simfs_journal_stop.
void simfs_journal_start(struct super_block *sb) {
    handle_start(&get_files(sb, simfs_options_of(sb))->j);
}

void simfs_journal_stop(struct super_block *sb) {
    handle_stop(&files_of(sb)->j);
}

void simfs_journal_request_commit(struct super_block *sb) {
    request_commit(&get_files(sb, simfs_options_of(sb))->j);
}

int simfs_files_sync(struct super_block *sb) {
    fs_files *fs = files_of(sb);
    if (!fs)
        return 0;
    std::vector<fs_inode *> inodes;
    {
        std::lock_guard<std::mutex> g(fs->lock);
        // A file opened meanwhile gets its cache outside this lock.
        for (auto &[name, ino] : fs->files)
            if (__atomic_load_n(&ino->inode.i_mapping, __ATOMIC_ACQUIRE))
                inodes.push_back(ino.get());
    }
    int ret = 0;
    for (fs_inode *ino : inodes)
        if (int err = pc_writeback(ino->inode.i_mapping, true))
            ret = err;
    commit_and_wait(&fs->j);
    return ret;
}

void simfs_files_release(struct super_block *sb) {
    fs_files *fs = files_of(sb);
    if (!fs)
        return;
    simfs_files_sync(sb);
    {
        std::lock_guard<std::mutex> g(fs->j.lock);
        fs->j.stop = true;
    }
    wake_up_all(&fs->j.wake);
    platform_join_task(fs->j.thread);
    for (auto &[name, ino] : fs->files)
        if (ino->inode.i_mapping)
            pc_destroy(ino->inode.i_mapping);
    for (auto &ino : fs->removed)
        if (ino->inode.i_mapping)
            pc_destroy(ino->inode.i_mapping);
    {
        std::lock_guard<std::mutex> g(table_lock);
        table.erase(sb);
    }
    delete fs;
}

namespace {

// Cuts name of sb to no blocks, for its removal or truncation; 0, or -ENOENT
// or -EPERM (an immutable file), with *out the file's tables.
int cut_named_file(struct super_block *sb, const char *name, fs_files **out) {
    fs_files *fs = files_of(sb);
    fs_inode *ino = fs ? find_file(fs, name) : nullptr;
    if (!ino)
        return -ENOENT;
    if (IS_IMMUTABLE(&ino->inode))
        return -EPERM;
    if (__atomic_load_n(&ino->inode.i_mapping, __ATOMIC_ACQUIRE))
        cut_file(fs, ino);
    *out = fs;
    return 0;
}

} // namespace

int simfs_file_unlink(struct super_block *sb, const char *name) {
    might_sleep();
    fs_files *fs = nullptr;
    if (int rc = cut_named_file(sb, name, &fs); rc)
        return rc;
    std::lock_guard<std::mutex> g(fs->lock);
    auto it = fs->files.find(name);
    fs->removed.push_back(std::move(it->second));
    fs->files.erase(it);
    return 0;
}

int simfs_file_truncate(struct super_block *sb, const char *name) {
    might_sleep();
    fs_files *fs = nullptr;
    return cut_named_file(sb, name, &fs);
}

int simfs_file_set_immutable(struct super_block *sb, const char *name, bool immutable) {
    fs_files *fs = files_of(sb);
    fs_inode *ino = fs ? find_file(fs, name) : nullptr;
    if (!ino)
        return -ENOENT;
    if (immutable)
        __atomic_fetch_or(&ino->inode.i_flags, (unsigned int)S_IMMUTABLE, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&ino->inode.i_flags, ~(unsigned int)S_IMMUTABLE, __ATOMIC_SEQ_CST);
    return 0;
}

std::vector<simfs_extent> simfs_file_extents(struct super_block *sb, const char *name) {
    std::vector<simfs_extent> out;
    fs_files *fs = files_of(sb);
    fs_inode *ino = fs ? find_file(fs, name) : nullptr;
    if (!ino)
        return out;
    std::lock_guard<std::mutex> g(fs->lock);
    u64 pages = ((u64)ino->inode.i_size + PAGE_SIZE - 1) / PAGE_SIZE;
    for (u64 index = 0; index < pages; index++) {
        auto b = ino->blocks.find(index);
        if (b == ino->blocks.end())
            return {}; // a hole: no stable extents yet
        u64 device = (u64)b->second * SECTOR_SIZE;
        if (!out.empty() && out.back().device_offset + out.back().length == device)
            out.back().length += PAGE_SIZE;
        else
            out.push_back({index * PAGE_SIZE, device, PAGE_SIZE});
    }
    return out;
}
