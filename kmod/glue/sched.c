// SPDX-License-Identifier: GPL-2.0
// Tasks, signals, scheduling, time, and the driver's view of CR0.
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/pid.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <asm/processor-flags.h>
#include <asm/special_insns.h>

#include "glue.h"

struct task_struct *kg_get_current(void) {
    return current;
}

void kg_task_lock(struct task_struct *p) {
    task_lock(p);
}

void kg_task_unlock(struct task_struct *p) {
    task_unlock(p);
}

void kg_set_current_state(long state) {
    set_current_state(state);
}

// wake_up_state is not exported. wake_up_process wakes from either sleep
// state, so a task is only woken while it sleeps in one of those asked for;
// a task that changes state between the test and the wake-up may get a
// spurious wake-up, which every sleeper here re-tests its condition for.
int kg_wake_up_state(struct task_struct *p, unsigned int state) {
    if (!(READ_ONCE(p->__state) & state))
        return 0;
    return wake_up_process(p);
}

int kg_wake_up_process(struct task_struct *p) {
    return wake_up_process(p);
}

int kg_signal_pending(struct task_struct *p) {
    return signal_pending(p);
}

int kg_fatal_signal_pending(struct task_struct *p) {
    return fatal_signal_pending(p);
}

int kg_signal_pending_state(long state, struct task_struct *p) {
    return signal_pending_state(state, p);
}

void kg_set_tsk_thread_flag(struct task_struct *p, int flag) {
    set_tsk_thread_flag(p, flag);
}

void kg_clear_tsk_thread_flag(struct task_struct *p, int flag) {
    clear_tsk_thread_flag(p, flag);
}

int kg_test_tsk_thread_flag(struct task_struct *p, int flag) {
    return test_tsk_thread_flag(p, flag);
}

int kg_send_sig(int sig, struct task_struct *p, int priv) {
    return send_sig(sig, p, priv);
}

void kg_flush_signals(struct task_struct *p) {
    flush_signals(p);
}

void kg_set_user_nice(struct task_struct *p, long nice) {
    set_user_nice(p, nice);
}

int kg_task_nice(const struct task_struct *p) {
    return task_nice(p);
}

void kg_schedule(void) {
    schedule();
}

void kg_io_schedule(void) {
    io_schedule();
}

long kg_schedule_timeout(long timeout) {
    return schedule_timeout(timeout);
}

long kg_schedule_timeout_interruptible(long timeout) {
    return schedule_timeout_interruptible(timeout);
}

long kg_schedule_timeout_uninterruptible(long timeout) {
    return schedule_timeout_uninterruptible(timeout);
}

void kg_cond_resched(void) {
    cond_resched();
}

void kg_yield(void) {
    yield();
}

int kg_need_resched(void) {
    return need_resched();
}

pid_t kg_task_pid_nr(struct task_struct *p) {
    return task_pid_nr(p);
}

pid_t kg_task_tgid_nr(struct task_struct *p) {
    return task_tgid_nr(p);
}

char *kg_get_task_comm(char *buf, struct task_struct *p) {
    return __get_task_comm(buf, TASK_COMM_LEN, p);
}

// __set_task_comm is not exported; the name is written under the task lock,
// as get_task_comm reads it.
void kg_set_task_comm(struct task_struct *p, const char *name) {
    task_lock(p);
    strscpy_pad(p->comm, name, sizeof(p->comm));
    task_unlock(p);
}

// find_task_by_vpid is not exported. Like it, this takes no reference: the
// caller must know the task stays alive.
struct task_struct *kg_find_task_by_vpid(pid_t nr) {
    struct task_struct *task;

    rcu_read_lock();
    task = pid_task(find_vpid(nr), PIDTYPE_PID);
    rcu_read_unlock();
    return task;
}

struct task_struct *kg_init_task(void) {
    return &init_task;
}

unsigned long kg_jiffies(void) {
    return jiffies;
}

unsigned long long kg_jiffies_64(void) {
    return get_jiffies_64();
}

unsigned long long kg_ktime_get_ns(void) {
    return ktime_get_ns();
}

long long kg_ktime_get(void) {
    return ktime_get();
}

unsigned long long kg_ktime_get_real_ns(void) {
    return ktime_get_real_ns();
}

void kg_ktime_get_coarse_real_ts64(struct timespec64 *ts) {
    ktime_get_coarse_real_ts64(ts);
}

void kg_ktime_get_real_ts64(struct timespec64 *ts) {
    ktime_get_real_ts64(ts);
}

void kg_msleep(unsigned int msecs) {
    msleep(msecs);
}

unsigned long kg_msleep_interruptible(unsigned int msecs) {
    return msleep_interruptible(msecs);
}

void kg_usleep_range(unsigned long min_us, unsigned long max_us) {
    usleep_range(min_us, max_us);
}

void kg_udelay(unsigned long usecs) {
    udelay(usecs);
}

void kg_mdelay(unsigned long msecs) {
    mdelay(msecs);
}

// Whether the driver last wrote CR0 with WP clear. The register itself is
// never written: this kernel pins WP (a write without it is refused with a
// WARNING), and the pointers the driver stores meanwhile are in writable memory.
static unsigned long vsk_cr0_wp_cleared;

unsigned long kg_read_cr0(void) {
    unsigned long cr0 = read_cr0();

    if (READ_ONCE(vsk_cr0_wp_cleared))
        cr0 &= ~X86_CR0_WP;
    return cr0;
}

void kg_write_cr0(unsigned long val) {
    WRITE_ONCE(vsk_cr0_wp_cleared, !(val & X86_CR0_WP));
}

void kg_rcu_read_lock(void) {
    rcu_read_lock();
}

void kg_rcu_read_unlock(void) {
    rcu_read_unlock();
}

void kg_synchronize_rcu(void) {
    synchronize_rcu();
}
