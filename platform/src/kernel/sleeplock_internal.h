// SPDX-License-Identifier: GPL-2.0
// Shared by the sleeping locks built on struct semaphore.
#pragma once

struct semaphore;

// Takes the semaphore, sleeping in `state` for at most `timeout` jiffies.
// Returns 0, -EINTR (a signal the state allows) or -ETIME. No context checks.
int semaphore_acquire(struct semaphore *sem, long state, long timeout);
// Takes the semaphore when it is free: 0 taken, 1 busy. No context checks.
int semaphore_trytake(struct semaphore *sem);
