// SPDX-License-Identifier: GPL-2.0
// vsk_hold: a test-only module for the "recorder" scenario, never part of
// vskdriver. It puts a kprobe on the entry of one function (by default
// vskdriver's record_change, by its C++ name) and holds the first task that
// calls it there for hold_ms milliseconds (busy: a kprobe handler must not
// sleep), so that the unload command runs while a write is recording.
//
//   insmod vsk_hold.ko hold_ms=3000
//
// /sys/module/vsk_hold/parameters/hits counts the holds begun; the log says
// when the hold began and when it ended.
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/kprobes.h>
#include <linux/module.h>

static char *symbol = "_Z13record_changeP11cts_sessionP3bioi";
module_param(symbol, charp, 0400);
static unsigned int hold_ms = 3000;
module_param(hold_ms, uint, 0400);
static int hits;
module_param(hits, int, 0444);

static atomic_t taken = ATOMIC_INIT(0);
static struct kprobe probe;

static int hold_pre(struct kprobe *p, struct pt_regs *regs) {
    if (!in_task() || atomic_xchg(&taken, 1))
        return 0;
    WRITE_ONCE(hits, 1);
    pr_info("vsk_hold: holding %s:%d in %s for %u ms\n", current->comm, current->pid, symbol,
            hold_ms);
    mdelay(hold_ms);
    pr_info("vsk_hold: released %s:%d\n", current->comm, current->pid);
    return 0;
}

static int __init vsk_hold_init(void) {
    int ret;

    probe.symbol_name = symbol;
    probe.pre_handler = hold_pre;
    ret = register_kprobe(&probe);
    if (ret)
        pr_err("vsk_hold: no probe on %s: %d\n", symbol, ret);
    return ret;
}

static void __exit vsk_hold_exit(void) {
    unregister_kprobe(&probe);
}

module_init(vsk_hold_init);
module_exit(vsk_hold_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test only: holds the first caller of a function at its entry");
