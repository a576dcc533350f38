/* SPDX-License-Identifier: GPL-2.0 */
// Tasks and processes. Every task is a real host thread; `current` is the
// calling thread's task_struct.
#pragma once

#include "platform/types.h"
#include "platform/list.h"
#include "platform/context.h"
#include "platform/spinlock.h"

#define TASK_COMM_LEN 16
// The kernel's signal count, not the host's (which counts signal 0 too).
#undef _NSIG
#define _NSIG 64

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_WAKEKILL 0x0100
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NOLOAD 0x0400 // not counted as load, shown as idle
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)

#define PF_KTHREAD 0x00200000
#define PF_NOFREEZE 0x00008000
#define PF_LOCAL_THROTTLE 0x00100000
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_MEMALLOC 0x00000800
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_EXITING 0x00000004

#define TIF_SIGPENDING 2

#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

// Signal numbers and SIG_DFL / SIG_IGN come from the host's <csignal>.

// The host's <signal.h> makes sa_handler a macro into its own sigaction.
#undef sa_handler
struct k_sigaction {
    __sighandler_t sa_handler;
};

// Shared by all threads of one process.
struct sighand_struct {
    spinlock_t siglock; // guards action[] and the process's pending signals; irq
    struct k_sigaction action[_NSIG];
};

struct bio_list;
struct files_struct;
struct task_host; // model-private state of a task (its host thread, wake-up)

struct task_struct {
    pid_t pid;  // thread id
    pid_t tgid; // process id
    char comm[TASK_COMM_LEN];
    struct task_struct *real_parent; // the parent process's leader; read with rcu_dereference
    struct task_struct *group_leader;
    unsigned int flags; // PF_*
    int nice;           // -20 .. 19
    int ioprio;
    volatile long __state;
    unsigned long sigpending;      // TIF_SIGPENDING: a signal is pending
    unsigned long pending_signals; // bit n-1 set: signal n pending
    unsigned long thread_flags;    // TIF_* other than TIF_SIGPENDING
    struct sighand_struct *sighand;
    struct files_struct *files;   // descriptor table, shared by the process
    struct bio_list *bio_list;    // block layer's pending submissions
    struct list_head thread_node; // link in the process's thread list
    int alloc_lock_word;          // task_lock()
    struct task_host *host;
};

struct task_struct *get_current(void);
#define current get_current()

// Allocation scopes: inside one the task's allocations must not recurse into
// the IO (or file-system) reclaim. The model reports an allocation whose own
// flags still allow that, so the flags say at each call what the scope says.
static inline unsigned int memalloc_noio_save(void) {
    unsigned int flags = current->flags & PF_MEMALLOC_NOIO;
    current->flags |= PF_MEMALLOC_NOIO;
    return flags;
}
static inline void memalloc_noio_restore(unsigned int flags) {
    current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | flags;
}
static inline unsigned int memalloc_nofs_save(void) {
    unsigned int flags = current->flags & PF_MEMALLOC_NOFS;
    current->flags |= PF_MEMALLOC_NOFS;
    return flags;
}
static inline void memalloc_nofs_restore(unsigned int flags) {
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | flags;
}

void task_lock(struct task_struct *p);
void task_unlock(struct task_struct *p);

// Sets the calling task's state before it tests its wait condition; a wake-up
// that comes between this and schedule() turns the state back to running, so
// schedule() then returns at once and the wake-up is not lost.
void set_current_state(long state);
#define __set_current_state(s) set_current_state(s)
// Wakes p if it sleeps in one of the states in `state`; 1 when it did. Does not sleep.
int wake_up_state(struct task_struct *p, unsigned int state);
int wake_up_process(struct task_struct *p);
int signal_pending(struct task_struct *p);
int fatal_signal_pending(struct task_struct *p);
int signal_pending_state(long state, struct task_struct *p);
void clear_tsk_thread_flag_sigpending(struct task_struct *p);
void set_tsk_thread_flag(struct task_struct *p, int flag);
void clear_tsk_thread_flag(struct task_struct *p, int flag);
int test_tsk_thread_flag(struct task_struct *p, int flag);
#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)

// Queues signal sig for p. Dropped when its handler is SIG_IGN, SIGKILL and
// SIGSTOP included (sigaction never sets that, but the table may hold it);
// otherwise it is made pending and wakes p from an interruptible sleep.
// Returns 0, or -EINVAL for a bad signal number. Does not sleep.
int send_sig(int sig, struct task_struct *p, int priv);
// Forgets every pending signal of p.
void flush_signals(struct task_struct *p);
void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);

void schedule(void);
void io_schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void cond_resched(void);
void yield(void);
// Whether a busy wait should give the CPU up now: true on a host with one
// CPU, where the awaited task cannot run while this one spins. Elsewhere the
// host preempts; the call itself yields the CPU now and then, so that a
// polling loop leaves room for others on a crowded machine. Does not sleep.
bool need_resched(void);

pid_t task_pid_nr(struct task_struct *p);
pid_t task_tgid_nr(struct task_struct *p);
char *get_task_comm(char *buf, struct task_struct *p);       // buf holds TASK_COMM_LEN
void set_task_comm(struct task_struct *p, const char *name); // truncates to 15 chars

extern struct task_struct init_task;             // pid 0, the idle task
struct task_struct *find_task_by_vpid(pid_t nr); // nullptr when no live task has it
