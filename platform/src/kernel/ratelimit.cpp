// SPDX-License-Identifier: GPL-2.0
// The kernel's rate limit of log lines (lib/ratelimit.c's behaviour).
#include "platform/ratelimit.h"

#include "platform/context.h"

int ___ratelimit(struct ratelimit_state *rs, const char *func) {
    unsigned long flags;
    int ret;

    if (!rs->interval)
        return 1;
    // A contended state drops the line rather than spin in interrupt context.
    local_irq_save(flags);
    if (!spin_trylock(&rs->lock)) {
        local_irq_restore(flags);
        return 0;
    }
    if (!rs->begin)
        rs->begin = jiffies;
    if (time_after(jiffies, rs->begin + (unsigned long)rs->interval)) {
        if (rs->missed)
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
        rs->begin = jiffies;
        rs->printed = 0;
        rs->missed = 0;
    }
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    spin_unlock(&rs->lock);
    local_irq_restore(flags);
    return ret;
}
