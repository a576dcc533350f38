/* SPDX-License-Identifier: GPL-2.0 */
// Tasks: the kernel's task_struct, with the fields the driver uses laid out
// where the kernel has them. `current` is the kernel's current task.
#pragma once

#include "platform/context.h"
#include "platform/list.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Gives C++ the task state, flag and signal constants under their usual names, a partial view of
// the task and signal records, and wrappers that hand scheduling and signal work to the glue.
// Fields such as comm or sighand are read in place, while state changes, wakeups and sleeps go
// through the kernel. A typical wait sets the task's state, tests its condition, calls schedule or
// a timeout variant, and returns to TASK_RUNNING; a waker changes the condition first and then
// calls wake_up_process.
#define TASK_COMM_LEN KC_TASK_COMM_LEN
#define _NSIG KC__NSIG

#define TASK_RUNNING KC_TASK_RUNNING
#define TASK_INTERRUPTIBLE KC_TASK_INTERRUPTIBLE
#define TASK_UNINTERRUPTIBLE KC_TASK_UNINTERRUPTIBLE
#define TASK_NORMAL KC_TASK_NORMAL
#define TASK_WAKEKILL KC_TASK_WAKEKILL
#define TASK_KILLABLE KC_TASK_KILLABLE
#define TASK_NOLOAD 0x0400 // checked against the kernel's in glue/safety.c
// An uninterruptible sleep that is left out of the load average, for threads that idle for long;
// 0x2 | 0x400 gives 0x402.
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)

#define PF_KTHREAD KC_PF_KTHREAD
#define PF_NOFREEZE KC_PF_NOFREEZE
#define PF_LOCAL_THROTTLE KC_PF_LOCAL_THROTTLE
#define PF_MEMALLOC_NOIO KC_PF_MEMALLOC_NOIO
#define PF_MEMALLOC KC_PF_MEMALLOC
#define PF_MEMALLOC_NOFS KC_PF_MEMALLOC_NOFS
#define PF_EXITING KC_PF_EXITING

#define TIF_SIGPENDING KC_TIF_SIGPENDING

// Passed to schedule_timeout, this means no time limit: no timer is started.
#define MAX_SCHEDULE_TIMEOUT ((long)KC_MAX_SCHEDULE_TIMEOUT)

// One signal's disposition; only the handler is listed.
struct alignas(KALIGN_k_sigaction) k_sigaction {
    KL_FIRST(k_sigaction, sa_handler)
    __sighandler_t sa_handler;
    // The padding to the kernel's full size matters because action[] in sighand_struct steps by
    // sizeof(struct k_sigaction).
    KL_TAIL(k_sigaction, sa_handler)
};
KL_RECORD(struct k_sigaction, k_sigaction);
KL_CHECK(struct k_sigaction, k_sigaction, sa_handler);

// Shared by all threads of one process.
struct alignas(KALIGN_sighand_struct) sighand_struct {
    KL_FIRST(sighand_struct, siglock)
    spinlock_t siglock; // guards action[] and the process's pending signals; irq
    // The kernel indexes action[] by signal number minus one, so SIGKILL (9) is at action[8].
    KL_GAP(sighand_struct, siglock, action)
    struct k_sigaction action[_NSIG];
    KL_TAIL(sighand_struct, action)
};
KL_RECORD(struct sighand_struct, sighand_struct);
KL_CHECK(struct sighand_struct, sighand_struct, siglock);
KL_CHECK(struct sighand_struct, sighand_struct, action);

struct bio_list;
struct files_struct;

// The fields must follow the kernel's order. To list another one, split the gap it falls in, so
// that its neighbours' KL_GAP lines name it, and add a KL_CHECK for its offset.
struct alignas(KALIGN_task_struct) task_struct {
    KL_FIRST(task_struct, __state)
    volatile unsigned int __state;
    KL_GAP(task_struct, __state, flags)
    unsigned int flags; // PF_*
    KL_GAP(task_struct, flags, pid)
    pid_t pid; // thread id
    KL_GAP(task_struct, pid, tgid)
    pid_t tgid; // process id
    // Can change when the parent exits, so follow it inside rcu_read_lock with rcu_dereference.
    KL_GAP(task_struct, tgid, real_parent)
    struct task_struct *real_parent;
    KL_GAP(task_struct, real_parent, group_leader)
    struct task_struct *group_leader;
    KL_GAP(task_struct, group_leader, comm)
    char comm[TASK_COMM_LEN];
    KL_GAP(task_struct, comm, files)
    struct files_struct *files;
    // The kernel clears this pointer while an exiting task is released, so for another task it may
    // be NULL.
    KL_GAP(task_struct, files, sighand)
    struct sighand_struct *sighand;
    KL_GAP(task_struct, sighand, bio_list)
    struct bio_list *bio_list; // block layer's pending submissions
    KL_TAIL(task_struct, bio_list)
};
KL_RECORD(struct task_struct, task_struct);
KL_CHECK(struct task_struct, task_struct, __state);
KL_CHECK(struct task_struct, task_struct, flags);
KL_CHECK(struct task_struct, task_struct, pid);
KL_CHECK(struct task_struct, task_struct, tgid);
KL_CHECK(struct task_struct, task_struct, real_parent);
KL_CHECK(struct task_struct, task_struct, group_leader);
KL_CHECK(struct task_struct, task_struct, comm);
KL_CHECK(struct task_struct, task_struct, files);
KL_CHECK(struct task_struct, task_struct, sighand);
KL_CHECK(struct task_struct, task_struct, bio_list);

static inline struct task_struct *get_current(void) {
    return kg_get_current();
}
// A macro, so no variable or field can be named current where this header is included.
#define current get_current()

static inline void task_lock(struct task_struct *p) {
    kg_task_lock(p);
}
static inline void task_unlock(struct task_struct *p) {
    kg_task_unlock(p);
}
// Set the state before testing the wait condition. A wakeup that comes between the test and
// schedule then puts the task back to TASK_RUNNING, and schedule does not sleep through it.
static inline void set_current_state(long state) {
    kg_set_current_state(state);
}
// The kernel's version omits the memory barrier; here both names do the same, so callers get the
// stronger ordering.
#define __set_current_state(s) set_current_state(s)
// Wakes p only if its current state matches a bit in the mask; returns 1 if it was woken,
// otherwise 0.
static inline int wake_up_state(struct task_struct *p, unsigned int state) {
    return kg_wake_up_state(p, state);
}
static inline int wake_up_process(struct task_struct *p) {
    return kg_wake_up_process(p);
}
static inline int signal_pending(struct task_struct *p) {
    return kg_signal_pending(p);
}
// True for a pending SIGKILL only, whereas signal_pending reports other signals too.
static inline int fatal_signal_pending(struct task_struct *p) {
    return kg_fatal_signal_pending(p);
}
// Depends on the sleep state: with TASK_INTERRUPTIBLE any pending signal counts, with
// TASK_WAKEKILL only a fatal one, and with neither the result is 0.
static inline int signal_pending_state(long state, struct task_struct *p) {
    return kg_signal_pending_state(state, p);
}
static inline void set_tsk_thread_flag(struct task_struct *p, int flag) {
    kg_set_tsk_thread_flag(p, flag);
}
static inline void clear_tsk_thread_flag(struct task_struct *p, int flag) {
    kg_clear_tsk_thread_flag(p, flag);
}
static inline int test_tsk_thread_flag(struct task_struct *p, int flag) {
    return kg_test_tsk_thread_flag(p, flag);
}
// Clears the flag but leaves the signals queued, so the kernel may set it again when it
// recalculates; flush_signals drops the queued signals as well.
static inline void clear_tsk_thread_flag_sigpending(struct task_struct *p) {
    kg_clear_tsk_thread_flag(p, TIF_SIGPENDING);
}
#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)

static inline int send_sig(int sig, struct task_struct *p, int priv) {
    return kg_send_sig(sig, p, priv);
}
static inline void flush_signals(struct task_struct *p) {
    kg_flush_signals(p);
}
static inline void set_user_nice(struct task_struct *p, long nice) {
    kg_set_user_nice(p, nice);
}
static inline int task_nice(const struct task_struct *p) {
    return kg_task_nice(p);
}

// Sleeps until woken if the state was set to a sleeping one; in TASK_RUNNING it merely offers the
// CPU to others.
static inline void schedule(void) {
    kg_schedule();
}
static inline void io_schedule(void) {
    kg_io_schedule();
}
// The caller sets the state first, or the call returns without waiting. The result is the jiffies
// left: a timeout of 100 with a wakeup after 30 gives about 70, and 0 means it ran out.
static inline long schedule_timeout(long timeout) {
    return kg_schedule_timeout(timeout);
}
// Sets the sleeping state itself, unlike schedule_timeout.
static inline long schedule_timeout_interruptible(long timeout) {
    return kg_schedule_timeout_interruptible(timeout);
}
static inline long schedule_timeout_uninterruptible(long timeout) {
    return kg_schedule_timeout_uninterruptible(timeout);
}
// May sleep, so it must not be called with a spin lock held.
static inline void cond_resched(void) {
    kg_cond_resched();
}
static inline void yield(void) {
    kg_yield();
}
static inline bool need_resched(void) {
    return kg_need_resched() != 0;
}

static inline pid_t task_pid_nr(struct task_struct *p) {
    return kg_task_pid_nr(p);
}
static inline pid_t task_tgid_nr(struct task_struct *p) {
    return kg_task_tgid_nr(p);
}
// buf needs room for TASK_COMM_LEN bytes, terminator included.
static inline char *get_task_comm(char *buf, struct task_struct *p) {
    return kg_get_task_comm(buf, p);
}
static inline void set_task_comm(struct task_struct *p, const char *name) {
    kg_set_task_comm(p, name);
}

// Dereferences the glue's pointer so that &init_task works as it does in the kernel.
#define init_task (*kg_init_task())
// The number is looked up in the caller's pid namespace, while task_pid_nr gives the global one,
// so inside a container the two may not match. NULL if there is no such task.
static inline struct task_struct *find_task_by_vpid(pid_t nr) {
    return kg_find_task_by_vpid(nr);
}
