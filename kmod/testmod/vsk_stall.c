// SPDX-License-Identifier: GPL-2.0
// vsk_stall: a test-only module for the "hazards" scenario, never part of
// vskdriver. It puts kprobes on the instructions of the block layer's
// __submit_bio and stalls a submitter there, so that a bio is held between
// the block layer's first look at a disk's submit routine (or its mark) and
// the queue entry far longer than an interrupt or a preemption would hold
// it: the window in which giving a disk's operations table back can meet a
// bio. The instructions are found without a decoder: register_kprobe refuses
// an offset that is not an instruction boundary, so every offset of the
// function is tried and the ones it takes are kept.
//
//   insmod vsk_stall.ko stall_us=200 one_in=8
//
// Each hit by a task (not an interrupt) stalls with a chance of 1 in
// one_in, for stall_us microseconds (busy: a kprobe handler must not sleep).
#include <linux/delay.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/kprobes.h>
#include <linux/module.h>
#include <linux/random.h>
#include <linux/slab.h>

#define VSK_STALL_MAX_PROBES 128

static unsigned int stall_us = 100;
module_param(stall_us, uint, 0400);
static unsigned int one_in = 8;
module_param(one_in, uint, 0400);

static struct kprobe *probes;
static int nr_registered;
static atomic_long_t stalls = ATOMIC_LONG_INIT(0);

static int stall_pre(struct kprobe *p, struct pt_regs *regs) {
    if (!in_task() || (one_in > 1 && get_random_u32() % one_in))
        return 0;
    atomic_long_inc(&stalls);
    if (stall_us >= 1000)
        mdelay(stall_us / 1000);
    else
        udelay(stall_us);
    return 0;
}

// The size of the function at addr, from "%pS" ("name+0x0/0x<size>"), or 0.
static unsigned long function_size(unsigned long addr) {
    char text[KSYM_SYMBOL_LEN];
    const char *slash;
    unsigned long size;

    sprint_symbol(text, addr);
    slash = strchr(text, '/');
    if (!slash || kstrtoul(slash + 1, 16, &size))
        return 0;
    return size;
}

static int __init vsk_stall_init(void) {
    struct kprobe entry = {.symbol_name = "__submit_bio"};
    unsigned long size, offset;
    int tried = 0;

    if (register_kprobe(&entry))
        return -ENOENT;
    size = function_size((unsigned long)entry.addr);
    unregister_kprobe(&entry);
    probes = kcalloc(VSK_STALL_MAX_PROBES, sizeof(*probes), GFP_KERNEL);
    if (!probes)
        return -ENOMEM;
    for (offset = 0; offset < size && nr_registered < VSK_STALL_MAX_PROBES; offset++) {
        struct kprobe *kp = &probes[nr_registered];

        kp->symbol_name = "__submit_bio";
        kp->offset = offset;
        kp->pre_handler = stall_pre;
        tried++;
        if (register_kprobe(kp) == 0)
            nr_registered++;
        else
            memset(kp, 0, sizeof(*kp));
    }
    pr_info("vsk_stall: %d probes in __submit_bio (%lu bytes, %d offsets tried), %u us stalls, "
            "1 in %u hits\n",
            nr_registered, size, tried, stall_us, one_in);
    if (!nr_registered) {
        kfree(probes);
        return -EINVAL;
    }
    return 0;
}

static void __exit vsk_stall_exit(void) {
    int i;

    for (i = 0; i < nr_registered; i++)
        unregister_kprobe(&probes[i]);
    kfree(probes);
    pr_info("vsk_stall: %ld stalls\n", atomic_long_read(&stalls));
}

module_init(vsk_stall_init);
module_exit(vsk_stall_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test only: stalls submitters inside __submit_bio");
