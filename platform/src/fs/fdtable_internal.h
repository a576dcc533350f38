// SPDX-License-Identifier: GPL-2.0
// Descriptor-table life cycle, used by process creation and exit.
#pragma once

struct files_struct;

struct files_struct *files_alloc(void);
// Closes every descriptor still installed (fput each file). May sleep.
void files_close_all(struct files_struct *files);
void files_free(struct files_struct *files);

// Brackets a system call of the calling user task: the file releases that
// fput deferred to task work run when the outermost call ends. May sleep.
void syscall_enter(void);
void syscall_exit(void);
struct syscall_scope {
    syscall_scope() { syscall_enter(); }
    ~syscall_scope() { syscall_exit(); }
    syscall_scope(const syscall_scope &) = delete;
    syscall_scope &operator=(const syscall_scope &) = delete;
};
