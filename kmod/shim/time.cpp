// SPDX-License-Identifier: GPL-2.0
// The time functions that the model's time.h declares, over the kernel's;
// its constants and inline conversions must be this kernel's.
#include "platform/time.h"

// Supplies clock reads, sleeps and delays from the kernel, after checking at compile time that HZ
// and the timespec64 layout agree with it. A different HZ would make the inline jiffies
// conversions wrong without any error.
static_assert(HZ == KC_HZ, "the model's conversions assume the kernel's HZ");
KL_RECORD(struct timespec64, timespec64);
KL_CHECK(struct timespec64, timespec64, tv_sec);
KL_CHECK(struct timespec64, timespec64, tv_nsec);

unsigned long get_jiffies(void) {
    return kg_jiffies();
}

u64 get_jiffies_64(void) {
    return kg_jiffies_64();
}

u64 ktime_get_ns(void) {
    return kg_ktime_get_ns();
}

ktime_t ktime_get(void) {
    return kg_ktime_get();
}

u64 ktime_get_real_ns(void) {
    return kg_ktime_get_real_ns();
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts) {
    kg_ktime_get_coarse_real_ts64(ts);
}

void ktime_get_real_ts64(struct timespec64 *ts) {
    kg_ktime_get_real_ts64(ts);
}

void msleep(unsigned int msecs) {
    kg_msleep(msecs);
}

// Returns the milliseconds left when a signal ends the sleep early, or 0 after a full sleep.
unsigned long msleep_interruptible(unsigned int msecs) {
    return kg_msleep_interruptible(msecs);
}

void ssleep(unsigned int secs) {
    kg_msleep(secs * 1000);
}

void usleep_range(unsigned long min_us, unsigned long max_us) {
    kg_usleep_range(min_us, max_us);
}

// Busy-waits, unlike usleep_range, so it also suits code that must not sleep.
void udelay(unsigned long usecs) {
    kg_udelay(usecs);
}

void mdelay(unsigned long msecs) {
    kg_mdelay(msecs);
}
