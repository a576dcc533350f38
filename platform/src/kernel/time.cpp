// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/time.h"
#include "platform/sched.h"
#include "platform/model/clock.h"

namespace {

// Start jiffies close to wrap-around, as the kernel does, so that code
// comparing jiffies without time_after() is caught early.
constexpr unsigned long initial_jiffies = (unsigned long)(unsigned int)(-300 * HZ);
constexpr int64_t ns_per_jiffy = NSEC_PER_SEC / HZ;

// Model time = model time at the last speed change + host time since then
// times the speed. Keeping the base exact makes the clock monotonic.
//
// Every jiffies read, time-out and delay asks for the time, from any number
// of threads, so readers take no lock: a speed change (rare) makes the
// sequence odd while it moves the base, and a reader whose host time or base
// overlapped a change reads again.
struct model_clock {
    std::mutex lock; // serialises speed changes
    std::atomic<unsigned long> sequence{0};
    std::atomic<double> speed{1.0};
    std::atomic<int64_t> base_host_ns{host_now_ns()};
    std::atomic<int64_t> base_model_ns{0};

    static int64_t host_now_ns() {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    }

    // Sequentially consistent throughout (plain loads on x86): a reader's
    // loads of the base cannot pass its loads of the sequence, and the
    // sanitizer sees every step.
    int64_t model_at(int64_t host_ns) const {
        int64_t elapsed = host_ns - base_host_ns.load();
        return base_model_ns.load() + (int64_t)((double)elapsed * speed.load());
    }

    int64_t now() const {
        for (;;) {
            unsigned long seq = sequence.load();
            if (seq & 1)
                continue;
            int64_t model_ns = model_at(host_now_ns());
            if (sequence.load() == seq)
                return model_ns;
        }
    }

    // Called with lock held.
    void set_speed_locked(double factor) {
        sequence.fetch_add(1);
        int64_t host_ns = host_now_ns();
        base_model_ns.store(model_at(host_ns));
        base_host_ns.store(host_ns);
        speed.store(factor);
        sequence.fetch_add(1);
    }
};

model_clock &clock_state() {
    static model_clock c;
    return c;
}

int64_t model_now_ns() {
    return clock_state().now();
}

} // namespace

void platform_set_clock_speed(double factor) {
    if (factor <= 0)
        factor = 1.0;
    model_clock &c = clock_state();
    std::lock_guard<std::mutex> g(c.lock);
    c.set_speed_locked(factor);
}

double platform_clock_speed(void) {
    return clock_state().speed.load();
}

long long platform_model_to_host_ns(long long model_ns) {
    return (long long)((double)model_ns / platform_clock_speed());
}

u64 get_jiffies_64(void) {
    return initial_jiffies + (u64)(model_now_ns() / ns_per_jiffy);
}
unsigned long get_jiffies(void) {
    return (unsigned long)get_jiffies_64();
}

u64 ktime_get_ns(void) {
    return (u64)model_now_ns();
}
ktime_t ktime_get(void) {
    return (ktime_t)model_now_ns();
}

u64 ktime_get_real_ns(void) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

void ktime_get_real_ts64(struct timespec64 *ts) {
    u64 ns = ktime_get_real_ns();
    ts->tv_sec = (s64)(ns / NSEC_PER_SEC);
    ts->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

// The coarse clock is the real one truncated to a jiffy, like the tick-based original.
void ktime_get_coarse_real_ts64(struct timespec64 *ts) {
    ktime_get_real_ts64(ts);
    ts->tv_nsec -= ts->tv_nsec % ns_per_jiffy;
}

void msleep(unsigned int msecs) {
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs((unsigned long)timeout);
}

void ssleep(unsigned int secs) {
    msleep(secs * 1000);
}

void usleep_range(unsigned long min_us, unsigned long max_us) {
    (void)max_us;
    long timeout = (long)usecs_to_jiffies((unsigned int)min_us);
    schedule_timeout_uninterruptible(timeout > 0 ? timeout : 1);
}

void udelay(unsigned long usecs) {
    int64_t until = model_now_ns() + (int64_t)usecs * NSEC_PER_USEC;
    while (model_now_ns() < until)
        std::this_thread::yield();
}

void mdelay(unsigned long msecs) {
    udelay(msecs * 1000);
}
