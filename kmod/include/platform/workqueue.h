/* SPDX-License-Identifier: GPL-2.0 */
// Work items on the kernel's shared worker (system_wq): the kernel's. The
// record is opaque, set up by INIT_WORK only.
#pragma once

#include "platform/types.h"

KL_OPAQUE(work_struct, work_struct);
KL_RECORD(struct work_struct, work_struct);

typedef void (*work_func_t)(struct work_struct *work);

static inline void INIT_WORK(struct work_struct *work, work_func_t func) {
    kg_init_work(work, func);
}
static inline bool schedule_work(struct work_struct *work) {
    return kg_schedule_work(work) != 0;
}
static inline bool flush_work(struct work_struct *work) {
    return kg_flush_work(work) != 0;
}
static inline bool cancel_work_sync(struct work_struct *work) {
    return kg_cancel_work_sync(work) != 0;
}
