// SPDX-License-Identifier: GPL-2.0
#include "support/wait_for.h"
#include "support/test_session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/session/session_lifecycle.h"
#include "driver/store/io_thread.h"
#include "driver/store/placement.h"
#include "driver/store/store_map.h"
#include "platform/blkdev.h"
#include "platform/completion.h"
#include "platform/model/hostfile.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/rcupdate.h"
#include "platform/slab.h"
#include "platform/syscalls.h"

std::string make_temp_file(const char *prefix) {
    const char *dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string path = std::string(dir) + "/" + prefix + ".XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    close(fd);
    return path;
}

struct cow_session *make_test_session(u32 block_size, s32 session_id, bool with_io_threads,
                                      bool listed) {
    struct cow_session *cs = alloc_cow_session();
    if (!cs)
        return nullptr;
    cs->block_size = block_size;
    cs->blocks_per_chunk = VSK_CHUNK_SIZE / block_size;
    cs->session_id = session_id;
    cs->error_msg = (char *)kzalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL);
    if (with_io_threads) {
        cs->io_threads = (struct io_threads *)kzalloc(sizeof(struct io_threads), GFP_KERNEL);
        init_io_threads(cs->io_threads);
        new_io_threads(cs->io_threads);
    }
    // Listing comes last, so whoever finds the session on the list sees its sizes, id and
    // IO-thread table already filled in.
    if (listed) {
        down(&session_list_lock);
        list_add_tail_rcu(&cs->list, &session_list_head);
        up(&session_list_lock);
    }
    return cs;
}

void free_test_session(struct cow_session *cs) {
    // A null next pointer means the session was never listed, or that its unlisting was already
    // finished and the pointer cleared.
    if (cs->list.next) {
        down(&session_list_lock);
        list_del_rcu(&cs->list);
        up(&session_list_lock);
        // Writes select sessions without the lock too.
        synchronize_rcu();
    }
    if (cs->io_threads) {
        free_io_threads(cs->io_threads);
        kfree(cs->io_threads);
    }
    free_store_map(cs->store_map);
    kfree(cs->error_msg);
    kfree(cs);
}

namespace {

// The session's CTS as the start finds or makes it. Caller holds workLock.
struct cts_session *attach_cts(struct cow_session *cs) {
    // A CTS that already exists for the device is shared as it is. Only a new one is filled in
    // from the session and given the container.
    struct cts_session *cts = get_cts_session_cs(cs);
    if (cts)
        return cts;
    cts = alloc_cts_session();
    populate_cts_cs(cs, cts);
    cts->ssb = cs->ssb;
    // The new CTS takes its own reference on the container, apart from the session's, because it
    // can outlive the session that made it.
    grab_ssb(cts->ssb);
    return cts;
}

// Bitmaps and bio set of a session over bdev; false when one fails.
bool alloc_session_blocks(struct cow_session *cs) {
    // One bit per block, with one extra to cover a partial block at the end: 12 sectors are 6144
    // bytes, which at 4096 per block gives 1 + 1 = 2 bits.
    u64 bits = cs->bdev->bd_nr_sectors * SECTOR_SIZE / cs->block_size + 1;
    // The chain stops at the first failure and undoes nothing here; the caller releases whatever
    // was set up by dropping the session.
    if (init_spbm(&cs->copying, bits) || init_spbm(&cs->cowed, bits) ||
        init_spbm(&cs->reading, bits))
        return false;
    return bioset_init(&cs->bio_set, 256, 0, 0) == 0 &&
           bioset_init(&cs->copy_bio_set, BIO_POOL_SIZE, 0,
                       BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER) == 0;
}

} // namespace

struct cow_session *make_live_session(dev_t dev, const live_session_options &opts) {
    struct cow_session *cs = make_test_session(opts.block_size, opts.session_id, true, false);
    if (!cs)
        return nullptr;
    struct block_device *bdev = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
    if (IS_ERR_OR_NULL(bdev)) {
        // The session owns no device yet, so the plain free is enough. Once bdev is set, failures
        // go through put_cow_session instead.
        free_test_session(cs);
        return nullptr;
    }
    cs->dev = dev;
    cs->bdev = bdev;
    cs->disk_major = (u32)bdev->bd_disk->major;
    cs->disk_first_minor = (u32)bdev->bd_disk->first_minor;
    cs->flags = USER_SPACE_FILE | (opts.change_tracking ? CHANGE_TRACKING : 0);
    if (!alloc_session_blocks(cs)) {
        put_cow_session(cs); // the device and what the bitmaps and bio sets got
        return nullptr;
    }

    // workLock spans the container lookup, the CTS attach, the interception and the listing, so
    // another holder of the lock sees either none of these steps or all of them.
    down(&workLock);
    cs->ssb = get_ssb(bdev->bd_disk);
    if (opts.change_tracking)
        cs->cts = attach_cts(cs);
    set_sb(cs->ssb, bdev, cow_request);
    down(&session_list_lock);
    list_add_tail_rcu(&cs->list, &session_list_head);
    if (cs->cts) {
        // inc_mapped runs only on the change of mapped from 0 to 1, so a CTS reused by a later
        // session is not counted a second time in its container.
        if (!atomic_read(&cs->cts->mapped)) {
            atomic_set(&cs->cts->mapped, 1);
            inc_mapped(cs->cts->ssb);
        }
        cts_clear_error(cs->cts);
        start_cts(cs->cts);
    }
    up(&session_list_lock);
    up(&workLock);
    return cs;
}

int free_live_session(struct cow_session *cs) {
    struct io_threads *iot = cs->io_threads;

    // Marked as stopping before anything is taken down, while the session is still listed and can
    // still be selected.
    atomic_inc(&cs->shutdown);
    down(&workLock);
    int ret = unset_sb(cs->ssb);
    up(&workLock);
    // The stop count goes up before the wake-up, so a thread that wakes finds it set. The wake-up
    // is sent only if the thread has attached.
    atomic_inc(&iot->stop_threads);
    if (atomic_read(&iot->threads[0]->attached) > 0)
        wake_up(&iot->threads[0]->io_wait);
    // A write that selected the session without session_list_lock holds its
    // users count once the read-side sections open now have closed.
    synchronize_rcu();
    wait_for([cs] { return get_users(cs) == 0; }, "the stopping session's users went to 0");
    // Comes after the users wait: a write still holding the session could otherwise queue a
    // request behind this sweep, with no thread left to serve it.
    io_thread_fail_queued(iot);

    down(&session_list_lock);
    list_del_rcu(&cs->list);
    up(&session_list_lock);
    synchronize_rcu();
    // list_del_rcu leaves next in place so that readers standing on the entry can walk on. It is
    // cleared only after the grace period, and then marks the session as unlisted.
    cs->list.next = nullptr;

    // The driver's own release, as a stop does: the device, the container,
    // an unstarted change tracking and everything else the session owns.
    down(&workLock);
    put_cow_session(cs);
    up(&workLock);
    return ret;
}

// The process gets copies of the path and session id but keeps the pointers t and counters, so
// both must outlive it, until join_test_io_thread returns.
void start_test_io_thread(struct test_io_thread *t, struct cow_session *cs,
                          struct hostfile_counters *counters) {
    t->path = make_temp_file("vsk_cow_store");
    std::string path = t->path;
    s32 session_id = cs->session_id;
    t->proc = platform_start_process("vskbackup", nullptr, [t, path, session_id, counters] {
        hostfile_options opts;
        opts.counters = counters;
        constexpr s32 buffer_size = 256 * 1024;
        int fd = hostfile_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &opts);
        // aligned_alloc wants a size that is a multiple of the alignment; 262144 bytes are 64
        // pages of 4096.
        char *buffer = (char *)aligned_alloc(PAGE_SIZE, buffer_size);
        struct io_thread_request req = {0, session_id, fd, buffer_size, (u64)(uintptr_t)buffer};
        int ctl = sys_open("/dev/vskctl", O_RDWR);
        // The command occupies this thread for as long as it serves the session, so result keeps
        // its initial -100 until the serving has ended. The buffer and both descriptors are
        // released only after that.
        t->result.store(sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)&req));
        sys_close(ctl);
        sys_close(fd);
        free(buffer);
    });
    wait_for_completion_bounded(&cs->io_threads->thread_started, "the IO thread started");
}

// Resetting proc and path makes a second call, or a call on a record that was never started, do
// nothing.
void join_test_io_thread(struct test_io_thread *t) {
    if (t->proc)
        platform_join_task(t->proc);
    t->proc = nullptr;
    if (!t->path.empty())
        unlink(t->path.c_str());
    t->path.clear();
}

namespace {

struct sync_rec {
    struct completion done;
};

// Only signals. The pages and the bio stay with the waiter, which still has to read the status and
// data.
void sync_endio(struct bio *bio) {
    complete(&((sync_rec *)bio->bi_private)->done);
}

// A bio over fresh pages holding data (or len bytes for a read).
struct bio *data_bio(struct block_device *bdev, blk_opf_t opf, u64 sector, size_t len,
                     const char *data) {
    // Rounds up to whole pages: with 4096-byte pages, 6144 bytes take 2, filled with 4096 and then
    // 2048 bytes. A length of 0 still allocates a bio with room for one vector but adds no page.
    unsigned short pages = (unsigned short)((len + PAGE_SIZE - 1) / PAGE_SIZE);
    struct bio *bio = bio_alloc(bdev, pages ? pages : 1, opf, GFP_KERNEL);
    for (size_t off = 0; off < len; off += PAGE_SIZE) {
        struct page *page = alloc_page(GFP_KERNEL);
        size_t n = len - off < PAGE_SIZE ? len - off : PAGE_SIZE;
        if (data)
            memcpy(page_address(page), data + off, n);
        bio_add_page(bio, page, (unsigned int)n, 0);
    }
    bio->bi_iter.bi_sector = sector;
    return bio;
}

// Copies the data out (when out is set) and frees the pages and the bio.
void drop_data_bio(struct bio *bio, std::string *out) {
    // Walks the vector table rather than bi_iter, because completion advances the iterator while
    // the table still describes every page that was added.
    for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        if (out)
            out->append((char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
        __free_page(bv->bv_page);
    }
    bio_put(bio);
}

} // namespace

int test_write_sync(struct block_device *bdev, u64 sector, const std::string &data, u32 opf_flags) {
    struct bio *bio = data_bio(bdev, REQ_OP_WRITE | opf_flags, sector, data.size(), data.data());
    // submit_bio_wait does not release the bio, so the pages and the bio are dropped here whether
    // the write succeeded or not.
    int ret = submit_bio_wait(bio);
    drop_data_bio(bio, nullptr);
    return ret;
}

int test_write_sync_armed(struct block_device *bdev, u64 sector, const std::string &data,
                          const std::function<void()> &arm) {
    struct bio *bio = data_bio(bdev, REQ_OP_WRITE, sector, data.size(), data.data());
    arm();
    int ret = submit_bio_wait(bio);
    drop_data_bio(bio, nullptr);
    return ret;
}

int test_read_sync(struct block_device *bdev, u64 sector, size_t len, std::string *out) {
    return test_read_sync_armed(bdev, sector, len, out, [] {});
}

int test_read_sync_armed(struct block_device *bdev, u64 sector, size_t len, std::string *out,
                         const std::function<void()> &arm) {
    struct bio *bio = data_bio(bdev, REQ_OP_READ, sector, len, nullptr);
    arm();
    int ret = submit_bio_wait(bio);
    // drop_data_bio appends, so old contents must go first. out is filled even when the read
    // failed, so look at the result before using the data.
    out->clear();
    drop_data_bio(bio, out);
    return ret;
}

std::string read_store_block(struct cow_session *cs, u64 block) {
    sync_rec rec;
    init_completion(&rec.done);
    // No block device is given, since the bio goes directly to the IO thread's queue. The sector
    // is an offset into the store: block 3 of 4096 bytes starts at sector 24.
    struct bio *bio = data_bio(nullptr, REQ_OP_READ, block * cs->block_size / SECTOR_SIZE,
                               cs->block_size, nullptr);
    bio->bi_end_io = sync_endio;
    bio->bi_private = &rec;
    io_thread_queue_bio(cs->io_threads, bio);
    if (!wait_for_completion_bounded(&rec.done, "the IO thread served the store read"))
        return ""; // the request stays the thread's
    std::string data;
    // The status is taken before drop_data_bio, which gives up the bio.
    bool ok = bio->bi_status == BLK_STS_OK;
    drop_data_bio(bio, &data);
    return ok ? data : "";
}
