/* SPDX-License-Identifier: GPL-2.0 */
// Completions: one side waits until the other says it is done. complete()
// and complete_all() never sleep and may be called from interrupt context.
#pragma once

#include "platform/wait.h"

struct completion {
    unsigned int done; // completions not yet consumed; UINT_MAX after complete_all
    wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work)                                                               \
    { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(struct completion *x) {
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
static inline void reinit_completion(struct completion *x) {
    x->done = 0;
}

void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// 0 on time-out, else the jiffies left (>= 1).
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_interruptible(struct completion *x); // 0, or -ERESTARTSYS
// -ERESTARTSYS on a signal, 0 on time-out, else the jiffies left.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
bool try_wait_for_completion(struct completion *x); // consumes one completion if there is one
bool completion_done(struct completion *x);         // true when a wait would not block
