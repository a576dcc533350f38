// Tasks and processes. Every task is a real host thread; `current` is the
// calling thread's task_struct.
#pragma once

#include "platform/types.h"
#include "platform/list.h"
#include "platform/context.h"

#define TASK_COMM_LEN 16
#define _NSIG 64

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002

#define PF_KTHREAD 0x00200000
#define PF_NOFREEZE 0x00008000
#define PF_LOCAL_THROTTLE 0x00100000
#define PF_MEMALLOC_NOIO 0x00080000

#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

// Signal numbers and SIG_DFL / SIG_IGN come from the host's <csignal>.

struct k_sigaction {
    __sighandler_t sa_handler;
};

// Shared by all threads of one process.
struct sighand_struct {
    struct k_sigaction action[_NSIG];
};

struct bio_list;
struct files_struct;
struct task_host; // model-private state of a task (its host thread, wake-up)

struct task_struct {
    pid_t pid;  // thread id
    pid_t tgid; // process id
    char comm[TASK_COMM_LEN];
    struct task_struct *real_parent; // the parent process's leader
    struct task_struct *group_leader;
    unsigned int flags; // PF_*
    int nice;           // -20 .. 19
    int ioprio;
    volatile long __state;
    unsigned long sigpending; // TIF_SIGPENDING: a signal is pending
    unsigned long pending_signals; // bit n-1 set: signal n pending
    struct sighand_struct *sighand;
    struct files_struct *files; // descriptor table, shared by the process
    struct bio_list *bio_list;  // block layer's pending submissions
    struct list_head thread_node; // link in the process's thread list
    int alloc_lock_word;          // task_lock()
    struct task_host *host;
};

struct task_struct *get_current(void);
#define current get_current()

void task_lock(struct task_struct *p);
void task_unlock(struct task_struct *p);

void set_current_state(long state);
#define __set_current_state(s) set_current_state(s)
int wake_up_process(struct task_struct *p);
int signal_pending(struct task_struct *p);
void clear_tsk_thread_flag_sigpending(struct task_struct *p);
void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);

void schedule(void);
void io_schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void cond_resched(void);
void yield(void);
