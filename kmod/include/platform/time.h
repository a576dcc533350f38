// Time: the kernel's jiffies, clocks and sleeps.
#pragma once

#include "platform/types.h"

#define HZ KC_HZ
#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_USEC 1000L

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};
KL_RECORD(struct timespec64, timespec64);
KL_CHECK(struct timespec64, timespec64, tv_sec);
KL_CHECK(struct timespec64, timespec64, tv_nsec);

typedef s64 ktime_t;

static inline unsigned long get_jiffies(void) {
    return kg_jiffies();
}
static inline u64 get_jiffies_64(void) {
    return kg_jiffies_64();
}
#define jiffies get_jiffies()
#define jiffies_64 get_jiffies_64()

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

static inline unsigned long msecs_to_jiffies(unsigned int m) {
    return kg_msecs_to_jiffies(m);
}
static inline unsigned int jiffies_to_msecs(unsigned long j) {
    return kg_jiffies_to_msecs(j);
}
static inline unsigned long usecs_to_jiffies(unsigned int u) {
    return kg_usecs_to_jiffies(u);
}

static inline u64 ktime_get_ns(void) {
    return kg_ktime_get_ns();
}
static inline ktime_t ktime_get(void) {
    return kg_ktime_get();
}
static inline u64 ktime_get_real_ns(void) {
    return kg_ktime_get_real_ns();
}
static inline void ktime_get_coarse_real_ts64(struct timespec64 *ts) {
    kg_ktime_get_coarse_real_ts64(ts);
}
static inline void ktime_get_real_ts64(struct timespec64 *ts) {
    kg_ktime_get_real_ts64(ts);
}
static inline s64 ktime_to_ns(ktime_t kt) {
    return kt;
}
static inline s64 ktime_to_ms(ktime_t kt) {
    return kt / NSEC_PER_MSEC;
}

static inline void msleep(unsigned int msecs) {
    kg_msleep(msecs);
}
static inline unsigned long msleep_interruptible(unsigned int msecs) {
    return kg_msleep_interruptible(msecs);
}
static inline void ssleep(unsigned int secs) {
    kg_msleep(secs * 1000);
}
static inline void usleep_range(unsigned long min_us, unsigned long max_us) {
    kg_usleep_range(min_us, max_us);
}
static inline void udelay(unsigned long usecs) {
    kg_udelay(usecs);
}
static inline void mdelay(unsigned long msecs) {
    kg_mdelay(msecs);
}
