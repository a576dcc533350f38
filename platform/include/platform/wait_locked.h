/* SPDX-License-Identifier: GPL-2.0 */
// The wait-queue steps that use nothing but the queue's list: callers hold
// wq_head->lock. Included by both builds' platform/wait.h once struct
// wait_queue_head and struct wait_queue_entry are complete.
#pragma once

static inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head,
                                               struct wait_queue_entry *wq_entry) {
    list_add_tail(&wq_entry->entry, &wq_head->head);
}
static inline void __remove_wait_queue(struct wait_queue_head *wq_head,
                                       struct wait_queue_entry *wq_entry) {
    (void)wq_head;
    list_del_init(&wq_entry->entry);
}
