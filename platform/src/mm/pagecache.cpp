// SPDX-License-Identifier: GPL-2.0
// The page cache: pages of files and block devices kept in memory, read with
// readahead, dirtied by buffered writes and written back by the writer
// (fsync, sync) or by the flusher thread of the disk. Writeback bios go
// through submit_bio in the task that writes back, so whatever the disk's
// submit path does (an interception, say) runs in that task: a flusher
// kernel thread, a journal thread, a user task in fsync. Its memory is the
// host's, so fault injection aimed at a driver never hits it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "platform/wait_event.h"
#include "platform/model/pagecache.h"
#include "platform/model/tasks.h"
#include "kernel/transfer_internal.h"
#include "mm/pagecache_internal.h"

namespace {

constexpr unsigned int bio_pages = 32;  // pages per writeback or readahead bio
constexpr unsigned int ra_pages = 32;   // readahead window: 128 KiB
constexpr long throttle_pause = HZ / 5; // longest sleep of a throttled writer

struct pc_bdi;

struct cpage {
    struct page pg = {};
    bool uptodate = false;
    bool dirty = false;              // guarded by cache_lock
    std::atomic<bool> locked{false}; // a writer copies into it; changed under cache_lock
    std::atomic<bool> writeback{false};
    unsigned long dirtied_at = 0; // jiffies
};

struct pc_cache {
    struct address_space as = {};
    struct block_device *bdev = nullptr;
    const struct pc_ops *ops = nullptr;
    void *priv = nullptr;
    pc_bdi *bdi = nullptr;
    std::map<u64, cpage *> pages; // guarded by cache_lock
    long nr_dirty = 0;            // guarded by cache_lock
    std::atomic<long> nr_writeback{0};
    std::atomic<int> error{0};
    std::atomic<int> busy{0};  // flusher passes over the cache under way
    wait_queue_head_t wb_wait; // writeback of a page ended
};

// One disk's writeback: its caches and its flusher thread.
struct pc_bdi {
    struct gendisk *disk = nullptr;
    std::set<pc_cache *> caches; // guarded by cache_lock
    std::atomic<long> dirty{0}, writeback{0};
    std::atomic<bool> kick{false}, stop{false};
    struct task_struct *thread = nullptr;
    wait_queue_head_t wake;
};

std::mutex cache_lock; // guards every cache's pages and dirty state, and the disks
std::map<struct gendisk *, pc_bdi *> bdis;
std::set<struct task_struct *> flushers;
// Destroyed caches, guarded by cache_lock; never freed, the vector itself
// included, so that they stay reachable to the end of the process.
std::vector<pc_cache *> *retired_caches = new std::vector<pc_cache *>;
std::atomic<long> g_dirty{0}, g_writeback{0}, g_throttled{0}, g_passes{0}, g_written{0}, g_read{0};
std::atomic<long> lim_dirty{2048}, lim_background{1024}, lim_interval_ms{5000},
    lim_expire_ms{30000};
wait_queue_head_t throttle_wait = {};
std::once_flag throttle_once;

pc_cache *cache_of(struct address_space *m) {
    return static_cast<pc_cache *>(m->a_model);
}

wait_queue_head_t *throttle_queue() {
    std::call_once(throttle_once, [] { init_waitqueue_head(&throttle_wait); });
    return &throttle_wait;
}

cpage *new_page(pc_cache *c, u64 index) {
    auto *p = new cpage;
    void *mem = nullptr;
    if (posix_memalign(&mem, PAGE_SIZE, PAGE_SIZE))
        abort();
    memset(mem, 0, PAGE_SIZE);
    p->pg.virtual_address = mem;
    p->pg.mapping = &c->as;
    p->pg.index = index;
    return p;
}

void free_cpage(cpage *p) {
    free(p->pg.virtual_address);
    delete p;
}

// Counts a page dirty. Caller holds cache_lock. Does not sleep.
void set_dirty(pc_cache *c, cpage *p) {
    if (p->dirty)
        return;
    p->dirty = true;
    p->dirtied_at = jiffies;
    c->nr_dirty++;
    c->bdi->dirty++;
    g_dirty++;
}

void clear_dirty(pc_cache *c, cpage *p) {
    p->dirty = false;
    c->nr_dirty--;
    c->bdi->dirty--;
    g_dirty--;
}

// --- Writeback ---

struct wb_bio {
    struct bio bio;
    struct bio_vec vecs[bio_pages];
    pc_cache *cache;
    cpage *pages[bio_pages];
    unsigned int nr;
};

// The cache's own count drops last: a destroyer waiting for it may go on at once.
void end_writeback(pc_cache *c, cpage *p) {
    p->writeback = false;
    c->bdi->writeback--;
    g_writeback--;
    c->nr_writeback--;
}

// Completion of a writeback bio, in interrupt context. Does not sleep.
void wb_end_io(struct bio *bio) {
    auto *w = reinterpret_cast<wb_bio *>(bio);
    pc_cache *c = w->cache;
    if (bio->bi_status)
        c->error = -EIO;
    for (unsigned int i = 0; i < w->nr; i++)
        end_writeback(c, w->pages[i]);
    g_written += w->nr;
    bio_uninit(bio);
    delete w;
    wake_up_all(&c->wb_wait);
    wake_up_all(throttle_queue());
}

void submit_run(pc_cache *c, cpage **run, unsigned int nr, sector_t sector) {
    auto *w = new wb_bio;
    w->cache = c;
    w->nr = nr;
    bio_init(&w->bio, c->bdev, w->vecs, bio_pages, REQ_OP_WRITE);
    w->bio.bi_iter.bi_sector = sector;
    w->bio.bi_end_io = wb_end_io;
    for (unsigned int i = 0; i < nr; i++) {
        w->pages[i] = run[i];
        bio_add_page(&w->bio, &run[i]->pg, PAGE_SIZE, 0);
    }
    submit_bio(&w->bio);
}

// Takes the dirty pages to write (all, or those dirty since before
// expired_before when it is not 0), marks them under writeback. Pages under
// writeback already are left for the next pass; without allocate, so are
// pages that have no sector yet. Does not sleep.
std::vector<cpage *> take_dirty(pc_cache *c, unsigned long expired_before, bool allocate) {
    std::vector<cpage *> out;
    std::lock_guard<std::mutex> g(cache_lock);
    for (auto &[index, p] : c->pages) {
        sector_t s;
        if (!p->dirty || p->writeback || p->locked)
            continue;
        if (expired_before && time_after(p->dirtied_at, expired_before))
            continue;
        if (!allocate && !c->ops->map(&c->as, index, false, &s))
            continue;
        clear_dirty(c, p);
        p->writeback = true;
        c->nr_writeback++;
        c->bdi->writeback++;
        g_writeback++;
        out.push_back(p);
    }
    return out;
}

// One pass over the cache: maps and submits what take_dirty chose, runs of
// consecutive sectors per bio; with allocate inside the cache's writeback
// hooks. May sleep.
void write_pages(pc_cache *c, unsigned long expired_before, bool allocate) {
    if (allocate && c->ops->writeback_begin)
        c->ops->writeback_begin(&c->as);
    std::vector<cpage *> pages = take_dirty(c, expired_before, allocate);
    cpage *run[bio_pages];
    unsigned int nr = 0;
    sector_t first = 0, next = 0;
    for (cpage *p : pages) {
        sector_t s;
        if (!c->ops->map(&c->as, p->pg.index, allocate, &s)) {
            c->error = -EIO;
            end_writeback(c, p);
            continue;
        }
        if (nr && (s != next || nr == bio_pages)) {
            submit_run(c, run, nr, first);
            nr = 0;
        }
        if (!nr)
            first = s;
        run[nr++] = p;
        next = s + (PAGE_SIZE >> SECTOR_SHIFT);
    }
    if (nr)
        submit_run(c, run, nr, first);
    if (allocate && c->ops->writeback_end)
        c->ops->writeback_end(&c->as);
    wake_up_all(&c->wb_wait);
}

// --- The flusher ---

// The disk's own dirty pages count here: pages of another disk are its flusher's.
bool flusher_has_work(pc_bdi *b) {
    return b->kick || b->stop || b->dirty > lim_background;
}

void flusher_pass(pc_bdi *b, bool all) {
    std::vector<pc_cache *> caches;
    {
        std::lock_guard<std::mutex> g(cache_lock);
        for (pc_cache *c : b->caches) {
            c->busy++;
            caches.push_back(c);
        }
    }
    unsigned long expire = msecs_to_jiffies((unsigned int)lim_expire_ms.load());
    for (pc_cache *c : caches) {
        write_pages(c, all ? 0 : jiffies - expire, true);
        c->busy--;
        wake_up_all(&c->wb_wait);
    }
    g_passes++;
}

void flusher_loop(pc_bdi *b) {
    for (;;) {
        long interval_ms = lim_interval_ms;
        long timeout = interval_ms > 0 ? (long)msecs_to_jiffies((unsigned int)interval_ms)
                                       : MAX_SCHEDULE_TIMEOUT;
        wait_event_idle_timeout(b->wake, flusher_has_work(b), timeout);
        bool stop = b->stop;
        bool all = b->kick.exchange(false) || stop || b->dirty > lim_background;
        flusher_pass(b, all);
        if (stop)
            return;
    }
}

// The disk's writeback, its flusher started on first use. Caller holds
// cache_lock. May sleep.
pc_bdi *get_bdi(struct gendisk *disk) {
    auto it = bdis.find(disk);
    if (it != bdis.end())
        return it->second;
    auto *b = new pc_bdi;
    b->disk = disk;
    init_waitqueue_head(&b->wake);
    std::string name =
        "flush-" + std::to_string(disk->major) + ":" + std::to_string(disk->first_minor);
    b->thread = platform_start_kthread(name.c_str(), [b] { flusher_loop(b); });
    flushers.insert(b->thread);
    bdis[disk] = b;
    return b;
}

// Stops and frees the flusher of a disk whose last cache went: the caller
// took b out of bdis with that cache, so exactly one caller stops it. May sleep.
void stop_bdi(pc_bdi *b) {
    b->stop = true;
    wake_up_all(&b->wake);
    platform_join_task(b->thread);
    {
        std::lock_guard<std::mutex> g(cache_lock);
        flushers.erase(b->thread);
    }
    delete b;
}

// --- Throttling ---

long counted_dirty(pc_bdi *b) {
    if (current->flags & PF_LOCAL_THROTTLE)
        return b->dirty + b->writeback;
    return g_dirty + g_writeback;
}

// balance_dirty_pages: over the limit the writer wakes the flusher and
// sleeps until the count is under it; a fatal signal ends the wait. May sleep.
void balance_dirty_pages(pc_cache *c) {
    pc_bdi *b = c->bdi;
    for (;;) {
        long dirty = counted_dirty(b);
        if (dirty > lim_background && !b->kick) {
            b->kick = true;
            wake_up_all(&b->wake);
        }
        if (dirty <= lim_dirty || fatal_signal_pending(current))
            return;
        g_throttled++;
        wait_event_timeout(*throttle_queue(), counted_dirty(b) <= lim_dirty, throttle_pause);
    }
}

// --- Reading ---

// Reads pages [index, index + nr) that have sectors, sector by sector runs,
// into fresh pages; holes stay zero. Bytes of the object past size are not
// read (whole sectors only). 0 or a negative errno. May sleep.
int read_pages(pc_cache *c, cpage **pages, unsigned int nr, loff_t size) {
    struct bio_vec vecs[bio_pages];
    struct bio bio;
    unsigned int i = 0;
    while (i < nr) {
        sector_t s;
        if (!c->ops->map(&c->as, pages[i]->pg.index, false, &s)) {
            i++;
            continue;
        }
        bio_init(&bio, c->bdev, vecs, bio_pages, REQ_OP_READ);
        bio.bi_iter.bi_sector = s;
        sector_t next = s;
        while (i < nr) {
            sector_t t;
            if (!c->ops->map(&c->as, pages[i]->pg.index, false, &t) || t != next)
                break;
            loff_t start = (loff_t)pages[i]->pg.index * PAGE_SIZE;
            loff_t left = size - start;
            unsigned int len = left >= (loff_t)PAGE_SIZE
                                   ? PAGE_SIZE
                                   : (unsigned int)((left + SECTOR_SIZE - 1) & ~(SECTOR_SIZE - 1));
            bio_add_page(&bio, &pages[i]->pg, len, 0);
            next += PAGE_SIZE >> SECTOR_SHIFT;
            i++;
            if (len < PAGE_SIZE)
                break;
        }
        int ret = submit_bio_wait(&bio);
        bio_uninit(&bio);
        if (ret)
            return ret;
    }
    return 0;
}

// The uptodate page at index, read with up to want pages of readahead when
// it is not cached. nullptr with *err on a read error. May sleep.
cpage *get_page(pc_cache *c, u64 index, unsigned int want, loff_t size, int *err) {
    std::vector<cpage *> fresh;
    {
        std::lock_guard<std::mutex> g(cache_lock);
        auto it = c->pages.find(index);
        if (it != c->pages.end())
            return it->second;
        u64 end_index = (u64)((size + PAGE_SIZE - 1) / PAGE_SIZE);
        for (u64 i = index; fresh.size() < want && fresh.size() < bio_pages &&
                            (i == index || i < end_index) && !c->pages.count(i);
             i++)
            fresh.push_back(new_page(c, i));
    }
    *err = read_pages(c, fresh.data(), (unsigned int)fresh.size(), size);
    g_read += (long)fresh.size();
    std::lock_guard<std::mutex> g(cache_lock);
    cpage *found = nullptr;
    for (cpage *p : fresh) {
        auto [it, added] = c->pages.emplace(p->pg.index, p);
        if (!added || *err)
            free_cpage(p);
        if (!added || !*err)
            it->second->uptodate = true;
        if (added && *err)
            c->pages.erase(it);
    }
    auto it = c->pages.find(index);
    if (it != c->pages.end())
        found = it->second;
    return found;
}

// Takes the page for a writer: waits until no writeback reads it, and keeps
// the next one off it until the writer has copied (stable pages). May sleep.
void lock_page(cpage *p) {
    pc_cache *c = static_cast<pc_cache *>(p->pg.mapping->a_model);
    std::unique_lock<std::mutex> g(cache_lock);
    while (p->writeback || p->locked) {
        g.unlock();
        wait_event(c->wb_wait, !p->writeback.load() && !p->locked.load());
        g.lock();
    }
    p->locked = true;
}

int copy_out(char *dst, const void *src, size_t n, bool user) {
    if (user)
        return copy_to_user(dst, src, n) ? -EFAULT : 0;
    memcpy(dst, src, n);
    return 0;
}

int copy_in(void *dst, const char *src, size_t n, bool user) {
    if (user)
        return copy_from_user(dst, src, n) ? -EFAULT : 0;
    memcpy(dst, src, n);
    return 0;
}

} // namespace

void pagecache_set_limits(const struct pagecache_limits *limits) {
    pagecache_limits d;
    const pagecache_limits &l = limits ? *limits : d;
    lim_dirty = l.dirty_pages;
    lim_background = l.background_pages;
    lim_interval_ms = l.writeback_interval_ms;
    lim_expire_ms = l.dirty_expire_ms;
    std::lock_guard<std::mutex> g(cache_lock);
    for (auto &[disk, b] : bdis)
        wake_up_all(&b->wake);
}

struct pagecache_stats pagecache_get_stats(void) {
    return {g_dirty.load(),  g_writeback.load(), g_throttled.load(),
            g_passes.load(), g_written.load(),   g_read.load()};
}

void pagecache_wakeup_flusher(struct block_device *bdev) {
    std::lock_guard<std::mutex> g(cache_lock);
    auto it = bdis.find(bdev->bd_disk);
    if (it == bdis.end())
        return;
    it->second->kick = true;
    wake_up_all(&it->second->wake);
}

bool pagecache_is_flusher(struct task_struct *t) {
    std::lock_guard<std::mutex> g(cache_lock);
    return flushers.count(t) != 0;
}

struct address_space *pc_create(struct inode *host, struct block_device *bdev,
                                const struct pc_ops *ops, void *priv) {
    might_sleep();
    auto *c = new pc_cache;
    c->as.host = host;
    c->as.a_model = c;
    c->bdev = bdev;
    c->ops = ops;
    c->priv = priv;
    init_waitqueue_head(&c->wb_wait);
    std::lock_guard<std::mutex> g(cache_lock);
    c->bdi = get_bdi(bdev->bd_disk);
    c->bdi->caches.insert(c);
    return &c->as;
}

void *pc_private(struct address_space *m) {
    return cache_of(m)->priv;
}

void pc_truncate(struct address_space *m) {
    pc_cache *c = cache_of(m);
    might_sleep();
    // A flusher pass may take pages for writeback meanwhile: checked under the lock.
    std::unique_lock<std::mutex> g(cache_lock);
    while (c->nr_writeback != 0) {
        g.unlock();
        wait_event(c->wb_wait, c->nr_writeback == 0);
        g.lock();
    }
    for (auto &[index, p] : c->pages) {
        if (p->dirty)
            clear_dirty(c, p);
        free_cpage(p);
    }
    c->pages.clear();
}

void pc_destroy(struct address_space *m) {
    pc_cache *c = cache_of(m);
    pc_bdi *b = c->bdi;
    bool last;
    {
        std::lock_guard<std::mutex> g(cache_lock);
        b->caches.erase(c);
        // Decided with the erase: two caches of one disk destroyed at once
        // must not both stop its flusher.
        last = b->caches.empty();
        if (last)
            bdis.erase(b->disk);
    }
    wait_event(c->wb_wait, c->busy == 0);
    pc_truncate(m);
    if (last)
        stop_bdi(b);
    // Kept, not freed: a completion or a flusher pass still wakes the cache's
    // queue after dropping the count its destroyer waits for (the kernel keeps
    // the inode for that). The record lives as long as the model; its pages
    // are gone.
    std::lock_guard<std::mutex> g(cache_lock);
    retired_caches->push_back(c);
}

ssize_t pc_read(struct address_space *m, loff_t pos, char *buf, size_t len, loff_t size,
                bool user) {
    pc_cache *c = cache_of(m);
    might_sleep();
    if (pos >= size)
        return 0;
    if ((loff_t)len > size - pos)
        len = (size_t)(size - pos);
    size_t done = 0;
    int err = 0;
    while (done < len && !err) {
        if ((err = transfer_killed()))
            break;
        u64 index = (u64)(pos + (loff_t)done) / PAGE_SIZE;
        size_t off = (size_t)(pos + (loff_t)done) % PAGE_SIZE;
        size_t n = PAGE_SIZE - off < len - done ? PAGE_SIZE - off : len - done;
        unsigned int need = (unsigned int)((off + (len - done) + PAGE_SIZE - 1) / PAGE_SIZE);
        cpage *p = get_page(c, index, need > ra_pages ? need : ra_pages, size, &err);
        if (!p)
            break;
        err = copy_out(buf + done, (char *)p->pg.virtual_address + off, n, user);
        if (!err)
            done += n;
    }
    return done ? (ssize_t)done : err;
}

ssize_t pc_write(struct address_space *m, loff_t pos, const char *buf, size_t len, loff_t size,
                 bool user) {
    pc_cache *c = cache_of(m);
    might_sleep();
    size_t done = 0;
    int err = 0;
    while (done < len && !err) {
        if ((err = transfer_killed()))
            break;
        loff_t at = pos + (loff_t)done;
        u64 index = (u64)at / PAGE_SIZE;
        size_t off = (size_t)at % PAGE_SIZE;
        size_t n = PAGE_SIZE - off < len - done ? PAGE_SIZE - off : len - done;
        cpage *p = nullptr;
        bool whole = off == 0 && n == PAGE_SIZE;
        if (whole || (loff_t)index * (loff_t)PAGE_SIZE >= size) {
            std::lock_guard<std::mutex> g(cache_lock);
            auto [it, added] = c->pages.emplace(index, nullptr);
            if (added)
                it->second = new_page(c, index);
            it->second->uptodate = true;
            p = it->second;
        } else {
            p = get_page(c, index, 1, size, &err);
            if (!p)
                break;
        }
        lock_page(p);
        err = copy_in((char *)p->pg.virtual_address + off, buf + done, n, user);
        {
            std::lock_guard<std::mutex> g(cache_lock);
            p->locked = false;
            if (!err)
                set_dirty(c, p);
        }
        wake_up_all(&c->wb_wait);
        if (err)
            break;
        done += n;
        balance_dirty_pages(c);
    }
    return done ? (ssize_t)done : err;
}

int pc_writeback(struct address_space *m, bool wait) {
    pc_cache *c = cache_of(m);
    might_sleep();
    if (wait)
        wait_event(c->wb_wait, c->nr_writeback == 0);
    write_pages(c, 0, true);
    if (wait)
        wait_event(c->wb_wait, c->nr_writeback == 0);
    return c->error.exchange(0);
}

void pc_write_mapped(struct address_space *m) {
    pc_cache *c = cache_of(m);
    might_sleep();
    write_pages(c, 0, false);
    wait_event(c->wb_wait, c->nr_writeback == 0);
}

long pc_dirty_pages(struct address_space *m) {
    std::lock_guard<std::mutex> g(cache_lock);
    return cache_of(m)->nr_dirty;
}
