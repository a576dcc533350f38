/* SPDX-License-Identifier: GPL-2.0 */
// Time: jiffies at HZ 250 and nanosecond clocks. Jiffies, ktime_get_ns() and
// every sleep and time-out follow the model clock, which a test may speed up;
// the real-time clock is the host's wall clock and is never sped up.
#pragma once

#include "platform/types.h"

#define HZ 250
#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_USEC 1000L

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};

typedef s64 ktime_t;

unsigned long get_jiffies(void);
u64 get_jiffies_64(void);
#define jiffies get_jiffies()
#define jiffies_64 get_jiffies_64()

// Safe across wrap-around, as long as the two are less than half the range apart.
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

// Rounds up, so a wait is never shorter than asked.
static inline unsigned long msecs_to_jiffies(unsigned int m) {
    return ((unsigned long)m * HZ + MSEC_PER_SEC - 1) / MSEC_PER_SEC;
}
static inline unsigned int jiffies_to_msecs(unsigned long j) {
    return (unsigned int)(j * (MSEC_PER_SEC / HZ));
}
static inline unsigned long usecs_to_jiffies(unsigned int u) {
    return ((unsigned long)u * HZ + USEC_PER_SEC - 1) / USEC_PER_SEC;
}

u64 ktime_get_ns(void);
ktime_t ktime_get(void);
u64 ktime_get_real_ns(void);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
static inline s64 ktime_to_ns(ktime_t kt) {
    return kt;
}
static inline s64 ktime_to_ms(ktime_t kt) {
    return kt / NSEC_PER_MSEC;
}

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs); // remaining ms when a signal ended it
void ssleep(unsigned int secs);
void usleep_range(unsigned long min_us, unsigned long max_us);
void udelay(unsigned long usecs); // busy wait; allowed in atomic context
void mdelay(unsigned long msecs);
