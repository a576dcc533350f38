/* SPDX-License-Identifier: GPL-2.0 */
// Intrusive doubly linked lists (list_head) and hash lists.
#pragma once

#include "platform/types.h"

struct list_head {
    struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name)                                                                       \
    { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list) {
    list->next = list;
    list->prev = list;
}

static inline void __list_add(struct list_head *entry, struct list_head *prev,
                              struct list_head *next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

static inline void list_add(struct list_head *entry, struct list_head *head) {
    __list_add(entry, head, head->next);
}

static inline void list_add_tail(struct list_head *entry, struct list_head *head) {
    __list_add(entry, head->prev, head);
}

static inline void __list_del(struct list_head *prev, struct list_head *next) {
    next->prev = prev;
    prev->next = next;
}

// Unlinks the entry and leaves it pointing at itself, so list_empty() on it is true.
static inline void list_del_init(struct list_head *entry) {
    __list_del(entry->prev, entry->next);
    INIT_LIST_HEAD(entry);
}

static inline void list_del(struct list_head *entry) {
    __list_del(entry->prev, entry->next);
    entry->next = nullptr;
    entry->prev = nullptr;
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head) {
    __list_del(entry->prev, entry->next);
    list_add_tail(entry, head);
}

static inline bool list_empty(const struct list_head *head) {
    return head->next == head;
}

static inline void list_splice_init(struct list_head *list, struct list_head *head) {
    if (list_empty(list))
        return;
    struct list_head *first = list->next, *last = list->prev, *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_first_entry_or_null(ptr, type, member)                                                \
    (list_empty(ptr) ? nullptr : list_first_entry(ptr, type, member))
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head)                                                           \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                                                     \
    for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head);         \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                                             \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),                                 \
        n = list_entry(pos->member.next, __typeof__(*pos), member);                                \
         &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

// Lists that readers walk without the writers' lock, inside an RCU read-side
// section (platform/rcupdate.h), while writers change them under their own
// lock. An entry's links are complete before it is published; an unlinked
// entry keeps its next link, so a reader standing on it walks on, and is
// freed only after a grace period.
static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head) {
    struct list_head *prev = head->prev;

    entry->next = head;
    entry->prev = prev;
    __atomic_store_n(&prev->next, entry, __ATOMIC_RELEASE);
    head->prev = entry;
}

static inline void list_del_rcu(struct list_head *entry) {
    entry->next->prev = entry->prev;
    __atomic_store_n(&entry->prev->next, entry->next, __ATOMIC_RELEASE);
    entry->prev = nullptr;
}

// Empties the list for new readers; readers already inside walk the old
// entries to the head. Returns the first entry and sets *last, or returns
// NULL when the list was empty. Caller holds the writers' lock.
static inline struct list_head *list_detach_rcu(struct list_head *head, struct list_head **last) {
    struct list_head *first = head->next;

    if (first == head)
        return nullptr;
    *last = head->prev;
    __atomic_store_n(&head->next, head, __ATOMIC_RELEASE);
    head->prev = head;
    return first;
}

// Links entries first .. last, detached by list_detach_rcu, onto the tail of
// head once no reader can be walking them any more (after a grace period).
static inline void list_attach_detached(struct list_head *first, struct list_head *last,
                                        struct list_head *head) {
    struct list_head *prev = head->prev;

    first->prev = prev;
    last->next = head;
    prev->next = first;
    head->prev = last;
}

#define list_next_rcu(pos) __atomic_load_n(&(pos)->next, __ATOMIC_ACQUIRE)
#define list_for_each_entry_rcu(pos, head, member)                                                 \
    for (pos = list_entry(list_next_rcu(head), __typeof__(*pos), member); &pos->member != (head);  \
         pos = list_entry(list_next_rcu(&pos->member), __typeof__(*pos), member))
