// SPDX-License-Identifier: GPL-2.0
// Helpers shared by the change records and their retrieval.
#pragma once

#include "driver/intercept/change_records.h"
#include "platform/atomic.h"

// Frees a record unlinked from record_list. Does not sleep.
void free_change_record(struct change_record *record);
// The fewest records a waiting retrieval needs, or RECORD_WAIT_NONE: a new
// record wakes the queue only once the length reaches it, since a wake-up of
// a retrieval that waits for a batch costs the writer more than its record.
// A hint, lowered by each waiter before it tests its condition and raised
// back by the waker that wakes them all; a value left too low costs one
// wake-up more.
#define RECORD_WAIT_NONE 0x7fffffff
extern atomic_t record_wait_want;

// Ends every waiting retrieval, and the wait of the next one. Does not sleep.
void wake_record_readers(void);
