/* SPDX-License-Identifier: GPL-2.0 */
// Model control: processes and threads. Each task is a host thread running a
// function; the process ends when every thread's function has returned, and
// then closes the descriptors still open.
#pragma once

#include <functional>

#include "platform/sched.h"

// Starts a user process whose main thread runs fn. parent nullptr means init
// (pid 1). The name is truncated to 15 characters.
struct task_struct *platform_start_process(const char *name, struct task_struct *parent,
                                           std::function<void()> fn);
// Starts another thread in the process of `in_process` (any of its tasks).
struct task_struct *platform_start_thread(struct task_struct *in_process, std::function<void()> fn);
// Starts a kernel thread (PF_KTHREAD), a process of its own.
struct task_struct *platform_start_kthread(const char *name, std::function<void()> fn);
// Waits until t's function returned. When every task of a process is joined,
// the process and its tasks are freed (after the readers of task parents
// that may still see them are done). A process's children pass to init as
// soon as its last task returns, before it is joined.
void platform_join_task(struct task_struct *t);
// Starts a process, waits for its main thread and joins it.
void platform_run_process(const char *name, struct task_struct *parent, std::function<void()> fn);

struct task_struct *platform_init_process(void); // pid 1
// Ends the process of in_process (any of its tasks, not yet joined) as
// exit_group(2) or a fatal signal does: SIGKILL becomes pending on every
// thread of it still running (the caller aside), whatever its handlers, and
// wakes it from interruptible and killable sleeps. The model cannot end a
// host thread: each leaves when its function returns. A main thread whose
// function returns does the same to the threads left behind.
void platform_exit_group(struct task_struct *in_process);
// Sets the handler (SIG_DFL, SIG_IGN, or any other value meaning "caught") of
// sig in t's process, as sigaction does: 0, or -EINVAL for a bad number and
// for SIGKILL and SIGSTOP, whose handlers sigaction never changes.
int platform_set_signal_handler(struct task_struct *t, int sig, __sighandler_t handler);

// Gives t's process the user id and effective capabilities (bit n set:
// capability n) that setuid and capset would; children inherit them. Every
// process starts as root with all capabilities.
void platform_set_credentials(struct task_struct *t, uid_t uid, u64 cap_effective);
uid_t platform_task_uid(struct task_struct *t);
