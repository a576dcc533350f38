// SPDX-License-Identifier: GPL-2.0
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sched.h"
#include "platform/rcupdate.h"
#include "platform/time.h"
#include "platform/model/clock.h"
#include "platform/model/tasks.h"
#include "platform/model/bugs.h"
#include "kernel/context_internal.h"
#include "kernel/spin_internal.h"
#include "fs/fdtable_internal.h"

// A process: what its threads share.
struct process {
    task_struct *leader = nullptr;
    sighand_struct sighand{};
    files_struct *files = nullptr;
    // Credentials, shared by the threads (the model keeps one set, not the
    // kernel's real/effective split). Guarded by registry.lock for writes.
    uid_t uid = 0;
    u64 cap_effective = ~0ULL; // bit n: capability n (CAP_*)
    list_head threads;
    int live = 0;     // tasks whose function has not returned; guarded by registry.lock
    int unjoined = 0; // tasks not yet joined; guarded by registry.lock
};

// Model-private state of a task: the host thread and what it sleeps on.
struct task_host {
    std::mutex sleep_lock; // guards the sleep/wake hand-over of __state
    std::condition_variable wake;
    std::mutex alloc_lock; // task_lock()
    std::thread thread;
    process *proc = nullptr;
    // Its function has returned. The task's own PF_EXITING is for itself:
    // other threads read this, under the registry's lock, while the task
    // may still change its own flags.
    bool exiting = false;
};

namespace {

struct task_registry {
    std::mutex lock; // guards tasks, process thread lists and counters
    std::map<pid_t, task_struct *> tasks;
    pid_t next_pid = 2;
    process *host_process = nullptr; // threads that were not started by the model
};

task_registry &registry() {
    static task_registry r;
    return r;
}

thread_local task_struct *this_task;

task_host idle_host, init_host;
process idle_process, init_proc;

constexpr auto max_sleep_slice = std::chrono::milliseconds(20);

long load_state(task_struct *p) {
    return __atomic_load_n(&p->__state, __ATOMIC_SEQ_CST);
}
void store_state(task_struct *p, long s) {
    __atomic_store_n(&p->__state, s, __ATOMIC_SEQ_CST);
}

void copy_comm(char *dst, const char *name) {
    size_t len = name ? strnlen(name, TASK_COMM_LEN - 1) : 0;
    if (len)
        memcpy(dst, name, len);
    memset(dst + len, 0, TASK_COMM_LEN - len);
}

void init_static_task(task_struct *t, task_host *h, process *p, pid_t pid, const char *name) {
    t->pid = pid;
    t->tgid = pid;
    copy_comm(t->comm, name);
    t->real_parent = &init_task;
    t->group_leader = t;
    t->sighand = &p->sighand;
    t->host = h;
    h->proc = p;
    p->leader = t;
    INIT_LIST_HEAD(&p->threads);
    list_add_tail(&t->thread_node, &p->threads);
}

// Called with registry().lock held.
process *new_process_locked(void) {
    process *p = new process();
    INIT_LIST_HEAD(&p->threads);
    p->files = files_alloc();
    return p;
}

// Creates a task in p; the first task of a process becomes its leader.
// Called with registry().lock held.
task_struct *new_task_locked(process *p, const char *name, task_struct *parent) {
    task_registry &r = registry();
    task_struct *t = new task_struct();
    t->host = new task_host();
    t->host->proc = p;
    t->pid = r.next_pid++;
    if (!p->leader)
        p->leader = t;
    t->tgid = p->leader->pid;
    t->group_leader = p->leader;
    t->real_parent = p->leader == t ? parent->group_leader : p->leader->real_parent;
    copy_comm(t->comm, name ? name : p->leader->comm);
    t->sighand = &p->sighand;
    t->files = p->files;
    store_state(t, TASK_RUNNING);
    list_add_tail(&t->thread_node, &p->threads);
    p->live++;
    p->unjoined++;
    r.tasks[t->pid] = t;
    return t;
}

void ensure_static_tasks() {
    static std::once_flag once;
    std::call_once(once, [] {
        init_static_task(&init_task, &idle_host, &idle_process, 0, "swapper/0");
        task_struct *init = platform_init_process();
        init_static_task(init, &init_host, &init_proc, 1, "init");
        init->files = init_proc.files = files_alloc();
        init->real_parent = &init_task;
    });
}

// A host thread the model did not start (the test's main thread, say)
// becomes a thread of the "host" user process on first use.
task_struct *attach_host_thread() {
    ensure_static_tasks();
    task_registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.host_process)
        r.host_process = new_process_locked();
    return new_task_locked(r.host_process, "host", platform_init_process());
}

// Gives the children of p's leader to init. Called with registry().lock held.
void reparent_children_locked(process *p) {
    for (auto &entry : registry().tasks)
        if (entry.second->real_parent == p->leader)
            rcu_assign_pointer(entry.second->real_parent, platform_init_process());
}

// Makes SIGKILL pending on t and wakes it from any interruptible or killable
// sleep, whatever the handler table says: the signal the kernel's group exit
// (zap_other_threads) puts on every other thread. Does not sleep.
void force_sigkill(task_struct *t) {
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    __atomic_fetch_or(&t->pending_signals, 1UL << (SIGKILL - 1), __ATOMIC_SEQ_CST);
    __atomic_store_n(&t->sigpending, 1UL, __ATOMIC_SEQ_CST);
    wake_up_state(t, TASK_INTERRUPTIBLE | TASK_WAKEKILL);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// Every thread of p but `except` whose function still runs. The process
// stays while one of them is unjoined. Called with registry().lock held.
std::vector<task_struct *> other_threads_locked(process *p, task_struct *except) {
    std::vector<task_struct *> others;
    list_head *pos;
    list_for_each(pos, &p->threads) {
        task_struct *t = list_entry(pos, task_struct, thread_node);
        if (t != except && !t->host->exiting)
            others.push_back(t);
    }
    return others;
}

// Runs when a task's function has returned; the last one out closes the
// process's descriptors, still as a task of that process. Its children pass
// to init at once, as at a kernel exit, not when the process is reaped. A
// main thread that returns ends the process (exit_group): every other
// thread gets SIGKILL.
void task_exit(task_struct *t) {
    process *p = t->host->proc;
    bool last;
    std::vector<task_struct *> others;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        t->flags |= PF_EXITING;
        t->host->exiting = true;
        last = --p->live == 0;
        if (last)
            reparent_children_locked(p);
        else if (t == p->leader)
            others = other_threads_locked(p, t);
    }
    for (task_struct *other : others)
        force_sigkill(other);
    if (last && p->files)
        files_close_all(p->files);
}

void task_main(task_struct *t, std::function<void()> fn) {
    this_task = t;
    fn();
    task_exit(t);
}

task_struct *start_task(process *p, const char *name, task_struct *parent, unsigned int flags,
                        std::function<void()> fn) {
    task_struct *t;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        t = new_task_locked(p, name, parent);
        t->flags |= flags;
    }
    t->host->thread = std::thread(task_main, t, std::move(fn));
    return t;
}

// Frees a process whose tasks are all joined; children it got after its exit
// pass to init too. Called with registry().lock held.
void free_process_locked(process *p) {
    task_registry &r = registry();
    reparent_children_locked(p);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &p->threads) {
        task_struct *t = list_entry(pos, task_struct, thread_node);
        r.tasks.erase(t->pid);
        delete t->host;
        delete t;
    }
    files_free(p->files);
    delete p;
}

bool sleep_may_end(task_struct *t, long s) {
    if (s == TASK_RUNNING)
        return true;
    if ((s & TASK_INTERRUPTIBLE) && signal_pending(t))
        return true;
    return (s & TASK_WAKEKILL) && fatal_signal_pending(t);
}

} // namespace

struct task_struct init_task;

struct task_struct *platform_init_process(void) {
    static task_struct init;
    return &init;
}

struct task_struct *get_current(void) {
    if (!this_task)
        this_task = attach_host_thread();
    return this_task;
}

struct task_struct *platform_start_process(const char *name, struct task_struct *parent,
                                           std::function<void()> fn) {
    ensure_static_tasks();
    if (!parent)
        parent = platform_init_process();
    process *p;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        p = new_process_locked();
        // A child starts with its parent's credentials, as fork gives them.
        process *from = parent->host ? parent->host->proc : nullptr;
        if (from) {
            p->uid = from->uid;
            p->cap_effective = from->cap_effective;
        }
    }
    return start_task(p, name, parent, 0, std::move(fn));
}

struct task_struct *platform_start_thread(struct task_struct *in_process,
                                          std::function<void()> fn) {
    process *p = in_process->host->proc;
    return start_task(p, nullptr, nullptr, 0, std::move(fn));
}

struct task_struct *platform_start_kthread(const char *name, std::function<void()> fn) {
    ensure_static_tasks();
    process *p;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        p = new_process_locked();
    }
    return start_task(p, name, &init_task, PF_KTHREAD, std::move(fn));
}

void platform_join_task(struct task_struct *t) {
    t->host->thread.join();
    process *p = t->host->proc;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        if (--p->unjoined != 0)
            return;
    }
    // A walk up a parent chain that began before the exit may still be on
    // one of these tasks.
    synchronize_rcu();
    std::lock_guard<std::mutex> g(registry().lock);
    free_process_locked(p);
}

void platform_run_process(const char *name, struct task_struct *parent, std::function<void()> fn) {
    platform_join_task(platform_start_process(name, parent, std::move(fn)));
}

void platform_exit_group(struct task_struct *in_process) {
    process *p = in_process->host->proc;
    task_struct *self = get_current(); // may take the registry's lock itself
    std::vector<task_struct *> others;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        others = other_threads_locked(p, self);
    }
    for (task_struct *other : others)
        force_sigkill(other);
}

int platform_set_signal_handler(struct task_struct *t, int sig, __sighandler_t handler) {
    if (sig < 1 || sig > _NSIG || sig == SIGKILL || sig == SIGSTOP)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    t->sighand->action[sig - 1].sa_handler = handler;
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return 0;
}

void platform_set_credentials(struct task_struct *t, uid_t uid, u64 cap_effective) {
    std::lock_guard<std::mutex> g(registry().lock);
    t->host->proc->uid = uid;
    t->host->proc->cap_effective = cap_effective;
}

uid_t platform_task_uid(struct task_struct *t) {
    std::lock_guard<std::mutex> g(registry().lock);
    return t->host->proc->uid;
}

bool capable(int cap) {
    if (cap < 0 || cap > 63)
        return false;
    std::lock_guard<std::mutex> g(registry().lock);
    return (current->host->proc->cap_effective >> cap) & 1;
}

struct task_struct *find_task_by_vpid(pid_t nr) {
    ensure_static_tasks();
    if (nr == 0)
        return &init_task;
    if (nr == 1)
        return platform_init_process();
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().tasks.find(nr);
    return it == registry().tasks.end() ? nullptr : it->second;
}

pid_t task_pid_nr(struct task_struct *p) {
    return p->pid;
}
pid_t task_tgid_nr(struct task_struct *p) {
    return p->tgid;
}

char *get_task_comm(char *buf, struct task_struct *p) {
    task_lock(p);
    memcpy(buf, p->comm, TASK_COMM_LEN);
    task_unlock(p);
    return buf;
}

void set_task_comm(struct task_struct *p, const char *name) {
    task_lock(p);
    copy_comm(p->comm, name);
    task_unlock(p);
}

void task_lock(struct task_struct *p) {
    p->host->alloc_lock.lock();
    preempt_disable();
}

void task_unlock(struct task_struct *p) {
    preempt_enable();
    p->host->alloc_lock.unlock();
}

void set_current_state(long state) {
    store_state(current, state);
}

int wake_up_state(struct task_struct *p, unsigned int state) {
    task_host *h = p->host;
    std::lock_guard<std::mutex> g(h->sleep_lock);
    if (!(load_state(p) & (long)state))
        return 0;
    store_state(p, TASK_RUNNING);
    h->wake.notify_all();
    return 1;
}

int wake_up_process(struct task_struct *p) {
    return wake_up_state(p, TASK_NORMAL);
}

int signal_pending(struct task_struct *p) {
    return __atomic_load_n(&p->sigpending, __ATOMIC_SEQ_CST) != 0;
}

int fatal_signal_pending(struct task_struct *p) {
    unsigned long bits = __atomic_load_n(&p->pending_signals, __ATOMIC_SEQ_CST);
    return signal_pending(p) && (bits & (1UL << (SIGKILL - 1)));
}

int signal_pending_state(long state, struct task_struct *p) {
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return 0;
    if (!signal_pending(p))
        return 0;
    return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

void clear_tsk_thread_flag_sigpending(struct task_struct *p) {
    __atomic_store_n(&p->sigpending, 0UL, __ATOMIC_SEQ_CST);
}

void set_tsk_thread_flag(struct task_struct *p, int flag) {
    if (flag == TIF_SIGPENDING)
        __atomic_store_n(&p->sigpending, 1UL, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_or(&p->thread_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

void clear_tsk_thread_flag(struct task_struct *p, int flag) {
    if (flag == TIF_SIGPENDING)
        clear_tsk_thread_flag_sigpending(p);
    else
        __atomic_fetch_and(&p->thread_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

int test_tsk_thread_flag(struct task_struct *p, int flag) {
    if (flag == TIF_SIGPENDING)
        return signal_pending(p);
    return (__atomic_load_n(&p->thread_flags, __ATOMIC_SEQ_CST) >> flag) & 1;
}

int send_sig(int sig, struct task_struct *p, int priv) {
    (void)priv;
    if (sig < 1 || sig > _NSIG)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    // An ignored signal is dropped at sending, whatever its number: only
    // sigaction keeps SIGKILL and SIGSTOP from being ignored, and a table set
    // to SIG_IGN by other means ignores them too.
    if (p->sighand->action[sig - 1].sa_handler != SIG_IGN) {
        __atomic_fetch_or(&p->pending_signals, 1UL << (sig - 1), __ATOMIC_SEQ_CST);
        __atomic_store_n(&p->sigpending, 1UL, __ATOMIC_SEQ_CST);
        wake_up_state(p, sig == SIGKILL ? TASK_INTERRUPTIBLE | TASK_WAKEKILL : TASK_INTERRUPTIBLE);
    }
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    return 0;
}

void flush_signals(struct task_struct *p) {
    __atomic_store_n(&p->pending_signals, 0UL, __ATOMIC_SEQ_CST);
    clear_tsk_thread_flag_sigpending(p);
}

void set_user_nice(struct task_struct *p, long nice) {
    p->nice = (int)std::clamp(nice, -20L, 19L);
}

int task_nice(const struct task_struct *p) {
    return p->nice;
}

// Sleeps until woken, a signal the state allows ends the sleep, or the
// time-out (in jiffies) runs out on the model clock. Returns the jiffies left.
long schedule_timeout(long timeout) {
    might_sleep();
    task_struct *t = current;
    task_host *h = t->host;
    bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
    unsigned long expire = jiffies + (unsigned long)timeout;
    long left = timeout;
    std::unique_lock<std::mutex> lk(h->sleep_lock);
    while (!sleep_may_end(t, load_state(t))) {
        if (forever) {
            h->wake.wait(lk);
            continue;
        }
        left = (long)(expire - jiffies);
        if (left <= 0)
            break;
        // Wait in slices, so that a change of the clock speed takes effect.
        long long host_ns = platform_model_to_host_ns((long long)left * (NSEC_PER_SEC / HZ));
        auto slice =
            std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(host_ns), max_sleep_slice);
        h->wake.wait_for(lk, slice);
    }
    store_state(t, TASK_RUNNING);
    if (forever)
        return timeout;
    left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}

void schedule(void) {
    // A task that is still running only gives the processor to the others,
    // as the kernel's does when nothing made it wait.
    if (load_state(current) == TASK_RUNNING) {
        might_sleep();
        std::this_thread::yield();
        return;
    }
    schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}
void io_schedule(void) {
    schedule();
}

long schedule_timeout_interruptible(long timeout) {
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

// Host threads are preempted by the host, so a voluntary preemption point
// need not give the processor up every time; it still does now and then so a
// polling loop makes room for others on a crowded machine.
void cond_resched(void) {
    static thread_local unsigned int calls;
    might_sleep();
    if (++calls % 64 == 0)
        std::this_thread::yield();
}

void yield(void) {
    std::this_thread::yield();
}

// The host cannot say whether a task waits for this CPU; a polling loop that
// asks gives the CPU up now and then instead (every 64 asks, a few
// microseconds of polling), as a kernel task would when one became runnable.
bool need_resched(void) {
    static thread_local unsigned int asks;
    if (spin_host_cpus() <= 1)
        return true;
    if (++asks % 64 == 0)
        std::this_thread::yield();
    return false;
}
