/* SPDX-License-Identifier: GPL-2.0 */
// Model control: interrupt context. An irq worker is a kernel thread that
// runs posted callbacks in interrupt context (in_interrupt() is true), the way
// block devices complete requests. A set of workers spreads the submitting
// threads over its workers, as a device's interrupt vectors spread over the
// CPUs would.
#pragma once

#include <functional>

struct irq_worker;
struct irq_worker_set;

// One callback: fn(a, b, arg). Posted by value, so posting allocates nothing.
struct irq_work_item {
    void (*fn)(void *a, void *b, unsigned long arg);
    void *a;
    void *b;
    unsigned long arg;
};

struct irq_worker *irq_worker_start(const char *name);
// Queues fn to run on the worker. Callable from any context.
void irq_worker_post(struct irq_worker *w, std::function<void()> fn);
void irq_worker_post_item(struct irq_worker *w, const struct irq_work_item &item);
// Waits until the worker's queue is empty and no callback is running.
void irq_worker_drain(struct irq_worker *w);
// Runs what is queued, stops the worker and frees it.
void irq_worker_stop(struct irq_worker *w);

// A set of count workers named "name/N" (count 0: sized to the machine, about
// a quarter of its CPUs and at least one). Each posting thread keeps one
// worker, the threads taking the workers in turn; a worker starts when first
// chosen.
struct irq_worker_set *irq_worker_set_create(const char *name, int count);
// Queues item on the calling thread's worker. Callable from any context; the
// first post to a worker starts it.
void irq_worker_set_post(struct irq_worker_set *set, const struct irq_work_item &item);
// Drains every worker of the set started so far.
void irq_worker_set_drain(struct irq_worker_set *set);
// Workers started so far.
int irq_worker_set_started(struct irq_worker_set *set);
// Stops every worker (running what is queued) and frees the set.
void irq_worker_set_destroy(struct irq_worker_set *set);

// Runs fn once on a fresh host thread in interrupt context and waits for it.
void platform_run_in_irq(std::function<void()> fn);
