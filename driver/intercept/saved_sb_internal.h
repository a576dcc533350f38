// SPDX-License-Identifier: GPL-2.0
// Helpers of the interception shared by the hash, the mapping and the write path.
#pragma once

#include "driver/intercept/saved_sb.h"

// The bucket of a disk's key. Does not sleep.
struct list_head *sb_bucket(u32 major, u32 first_minor);
// Puts c at the head of its bucket unless it is hashed already. Does not sleep.
void hash_ssb(struct saved_sb *c);
// Takes c out of the hash once no request inside cow_request holds it. May
// sleep (waits); the caller holds no lock that cow_request takes.
void unhash_ssb(struct saved_sb *c);
// Returns once no request is inside cow_request with c, which stays hashed.
// May sleep (waits); the caller holds no lock that cow_request takes.
void wait_ssb_idle(struct saved_sb *c);

// Sets the has-submit-routine mark of every openable block device of disk
// from the disk's current table. May sleep (opens each minor).
void refresh_submit_marks(struct gendisk *disk);
