// SPDX-License-Identifier: GPL-2.0
// Module entry and exit, and the module-wide state.
#include "driver/common/globals.h"

#include "driver/control/control_device.h"
#include "driver/control/kernel_functions.h"
#include "driver/common/log.h"
#include "driver/control/session_commands.h"
#include "driver/common/version.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/saved_sb.h"
#include "driver/maps/extent_map.h"
#include "driver/session/cts.h"
#include "driver/snapdev/virt_request.h"
#include "platform/module.h"

atomic_t users;
atomic_t unrouted_logged;
int shutdown_requested;
int session_count;
struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;
LIST_HEAD(session_list_head);

DEFINE_SPINLOCK(cow_thread_lock);
LIST_HEAD(cow_pids_list);

LIST_HEAD(record_list);
DEFINE_SPINLOCK(record_list_lock);
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
struct kmem_cache *record_cache;

LIST_HEAD(ct_list_head);

static void init_module_state(void) {
    shutdown_requested = 0;
    // A fresh load knows no kernel function until user space supplies it again.
    default_request_fn = nullptr;
    get_task_ioprio_ptr = nullptr;
    sema_init(&workLock, 1);
    sema_init(&session_list_lock, 1);
    sema_init(&session_work_lock, 1);
    lockdep_set_rank(&workLock, RANK_WORK_LOCK);
    lockdep_set_rank(&session_list_lock, RANK_SESSION_LIST_LOCK);
    lockdep_set_rank(&session_work_lock, RANK_SESSION_WORK_LOCK);
    atomic_set(&users, 0);
    atomic_set(&unrouted_logged, 0);
    atomic_set(&record_list_lenght, 0);
    spin_lock_init(&cow_thread_lock);
    spin_lock_init(&record_list_lock);
    lockdep_set_rank(&cow_thread_lock, RANK_LEAF);
    lockdep_set_rank(&record_list_lock, RANK_LEAF);
    atomic_set(&record_list_unblock, 0);
    init_waitqueue_head(&record_list_wait_queue);
    init_closed_session_stops();
}

static int create_record_cache(void) {
    record_cache = kmem_cache_create(RECORD_CACHE_NAME, sizeof(struct change_record), 0,
                                     SLAB_HWCACHE_ALIGN, nullptr);
    return record_cache ? 0 : 1;
}

static void destroy_record_cache(void) {
    kmem_cache_destroy(record_cache);
    record_cache = nullptr;
}

int vsk_init(void) {
    if (!extent_init_slabs()) {
        vsk_err("Failed to initialize spbm slabs!");
        return -1;
    }
    init_module_state();

    if (init_sb_hash()) {
        vsk_err("Could not initialize submit_bio hash!");
        goto out_extent;
    }
    if (create_record_cache()) {
        vsk_err("Could not create tkr record cache.");
        goto out_hash;
    }
    if (register_chrdev(COW_MAJOR, COW_DEVICE_NAME, &cow_file_opts) < 0) {
        vsk_err("could not register char device");
        goto out_cache;
    }
    vsk_info("vsk driver loaded: %d.%d.%d %d, NR_CPUS: %d", VSK_VERSION_MAJOR, VSK_VERSION_MINOR,
             VSK_VERSION_PATCH, VSK_VERSION_BUILD, NR_CPUS);
    return 0;

out_cache:
    destroy_record_cache();
out_hash:
    free_sb_hash();
out_extent:
    extent_destory_slabs();
    vsk_err("failed to initialize vsk driver");
    return -1;
}

// Once every mapping is gone no write can make a record any more, so the
// records still queued are discarded before the sessions they name are freed;
// a retrieval then never meets a freed one.
static void stop_all_cts(void) {
    LIST_HEAD(ending);

    unmap_all_cts(&ending);
    shutdown_flush_changed_recores();
    free_unmapped_cts(&ending);
}

// A disk's resting table holds the module until reboot (the hash stays for
// it), so the module cannot be removed and loaded again: draining would
// leave a driver that never works again. Every session and change tracking
// has ended; what the next session needs stays. Caller holds workLock.
static void accept_sessions_again(void) {
    drain_fi_pool();
    shutdown_requested = 0;
    vsk_info("vsk driver has been shutdown.");
    vsk_info("a disk keeps the driver's resting table: the module stays loaded until reboot; "
             "new sessions are accepted again.");
}

int vsk_unload(void) {
    down(&workLock);
    shutdown_requested = 1;
    if (stop_all_vsk_sessions()) {
        vsk_err("could not stop all vsk sessions!");
        up(&workLock);
        return 1;
    }
    stop_all_cts();
    shutdown_flush_changed_recores();
    free_sb_hash();
    if (sb_hash) {
        accept_sessions_again();
        up(&workLock);
        return 0;
    }
    extent_destory_slabs();
    vsk_info("vsk driver has been shutdown.");
    up(&workLock);
    return 0;
}

void release_interception(void) {
    down(&workLock);
    stop_all_cts();
    up(&workLock);
    release_resting_tables();
}

// Every started session holds a reference on the module until it is stopped,
// so the platform refuses removal while one exists: the unload here finds no
// session, and so no snapshot device and no session's interception; the
// change-tracking sessions, which hold no reference, it always ends.
void vsk_exit(void) {
    cancel_closed_session_stops();
    vsk_unload();
    // A table of ours left in a disk holds a reference on the module, so the
    // kernel never calls this while one is out; the model's teardown of a
    // quiet machine releases them (release_resting_tables) before it unloads.
    free_sb_hash();
    unregister_chrdev(COW_MAJOR, COW_DEVICE_NAME);
    destroy_record_cache();
    drain_fi_pool();
    vsk_info("driver unloaded.");
}

struct module __this_module = {
    VSK_MODULE_NAME,
    vsk_init,
    vsk_exit,
};

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(VSK_DESCRIPTION);
MODULE_VERSION(VSK_VERSION_TEXT);
