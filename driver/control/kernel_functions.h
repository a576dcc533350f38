// SPDX-License-Identifier: GPL-2.0
// Kernel functions that the kernel does not export to modules. User space
// looks their addresses up and hands them in; until it does they are NULL
// and must not be called.
#pragma once

#include "platform/types.h"

struct bio;
struct task_struct;

typedef void (*vsk_submit_bio_fn)(struct bio *bio);
typedef int (*vsk_get_task_ioprio_fn)(struct task_struct *p);

// Written by one aligned pointer store without a lock; readers load it once
// per use with READ_ONCE, so a use sees either the old or the new value.
extern vsk_submit_bio_fn default_request_fn;       // blk_mq_submit_bio: multi-queue disks
extern vsk_get_task_ioprio_fn get_task_ioprio_ptr; // __get_task_ioprio: priority of a kiocb

// Command 44: accepts the address when "%ps" names it blk_mq_submit_bio.
// Command 45: the same for __get_task_ioprio. 0 accepted, -12 when the
// address cannot be read, -22 when it is refused. May sleep.
int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg);
int handle_ioctlSetGetTaskIoprioFn(unsigned long arg);
