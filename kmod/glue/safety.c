// SPDX-License-Identifier: GPL-2.0
// Privilege checks, the CPU's indirect-branch tracking, fault-safe reads of
// kernel text, and the file system's freeze protection around the IO
// thread's writes.
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <asm/cpufeature.h>

#include "glue.h"

// The C++ side uses the model's numbers (platform/capability.h).
_Static_assert(CAP_DAC_OVERRIDE == 1, "CAP_DAC_OVERRIDE moved");
_Static_assert(CAP_SYS_ADMIN == 21, "CAP_SYS_ADMIN moved");
// The IO thread's idle wait (platform/sched.h of the module build).
_Static_assert(TASK_NOLOAD == 0x0400, "TASK_NOLOAD moved");
_Static_assert(TASK_IDLE == (TASK_UNINTERRUPTIBLE | TASK_NOLOAD), "TASK_IDLE differs");

int kg_capable(int cap) {
    return capable(cap);
}

int kg_cpu_ibt_enabled(void) {
    return cpu_feature_enabled(X86_FEATURE_IBT);
}

long kg_copy_from_kernel_nofault(void *dst, const void *src, size_t size) {
    return copy_from_kernel_nofault(dst, src, size);
}

void kg_file_start_write(struct file *file) {
    file_start_write(file);
}

void kg_file_end_write(struct file *file) {
    file_end_write(file);
}
