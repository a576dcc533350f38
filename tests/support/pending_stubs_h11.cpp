// Temporary stand-ins for the interception, change-tracking and snapshot
// device functions that the session code calls, until their real versions
// are merged. They keep the counts the sessions rely on and install nothing.
#include "driver/control/globals.h"
#include "driver/control/log.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "platform/blkdev.h"
#include "platform/slab.h"

namespace {
struct saved_sb stub_containers[16];
bool stub_container_used[16];
struct cow_session *stub_slots[CLONE_SLOTS];
} // namespace

struct saved_sb *get_ssb(struct gendisk *disk) {
    int free_slot = -1;
    for (int i = 0; i < 16; i++) {
        if (stub_container_used[i] && stub_containers[i].major == (u32)disk->major &&
            stub_containers[i].first_minor == (u32)disk->first_minor) {
            atomic_inc(&stub_containers[i].refs);
            return &stub_containers[i];
        }
        if (!stub_container_used[i] && free_slot < 0)
            free_slot = i;
    }
    if (free_slot < 0)
        return nullptr;
    struct saved_sb *c = &stub_containers[free_slot];
    memset(c, 0, sizeof(*c));
    stub_container_used[free_slot] = true;
    c->major = (u32)disk->major;
    c->first_minor = (u32)disk->first_minor;
    atomic_set(&c->refs, 1);
    return c;
}

void grab_ssb(struct saved_sb *c) {
    atomic_inc(&c->refs);
}

void put_ssb(struct saved_sb *c) {
    if (atomic_dec_return(&c->refs) == 0 && atomic_read(&c->mapped) <= 0)
        stub_container_used[c - stub_containers] = false;
}

void inc_mapped(struct saved_sb *c) {
    if (c)
        atomic_inc(&c->mapped);
}

int set_sb(struct saved_sb *c, struct block_device *, void (*)(struct bio *)) {
    atomic_inc(&c->mapped);
    return 0;
}

int unset_sb(struct saved_sb *c) {
    atomic_dec(&c->mapped);
    return 0;
}

void fsync_bdev(struct block_device *device) {
    sync_blockdev(device);
}

void cow_request(struct bio *bio) {
    bio_io_error(bio);
}

struct cts_session *alloc_cts_session(void) {
    return (struct cts_session *)kzalloc(sizeof(struct cts_session), GFP_KERNEL);
}

void populate_cts_cs(struct cow_session *cs, struct cts_session *cts) {
    cts->dev = cs->dev;
    cts->disk_major = cs->disk_major;
    cts->disk_first_minor = cs->disk_first_minor;
    cts->start_sect = cs->bdev->bd_start_sect;
    cts->nr_sects = cs->bdev->bd_nr_sectors;
    cts->error = 0;
    cts->started = 0;
}

struct cts_session *get_cts_session_cs(struct cow_session *cs) {
    struct cts_session *cts;
    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts->disk_major == cs->disk_major && cts->disk_first_minor == cs->disk_first_minor &&
            cts->start_sect == cs->bdev->bd_start_sect && cts->nr_sects == cs->bdev->bd_nr_sectors)
            return cts;
    }
    return nullptr;
}

void start_cts(struct cts_session *cts) {
    if (cts->started)
        return;
    list_add_tail(&cts->list, &ct_list_head);
    cts->started = 1;
}

void cts_set_error(struct cts_session *cts) {
    if (!cts)
        return;
    vsk_info("CTS has been disabled %d.%d[%llu+%llu]", cts->disk_major, cts->disk_first_minor,
             (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
    cts->error = 1;
}

void cts_clear_error(struct cts_session *cts) {
    if (cts)
        cts->error = 0;
}

int next_replica(void) {
    for (int i = 1; i < CLONE_SLOTS; i++) {
        if (!stub_slots[i])
            return i;
    }
    return CLONE_SLOTS;
}

int blkdev_clone(u32, struct cow_session *cs) {
    int n = next_replica();
    if (n >= CLONE_SLOTS)
        return -EBUSY;
    stub_slots[n] = cs;
    return n;
}

int blkdev_unclone(int index) {
    if (index > 0 && index < CLONE_SLOTS)
        stub_slots[index] = nullptr;
    return 0;
}

int blkdev_shutdown(int) {
    return 0;
}

void kprint_device_users(u32) {}
