// Model control: interrupt context. An irq worker is a kernel thread that
// runs posted callbacks one at a time in interrupt context (in_interrupt() is
// true), the way block devices complete requests.
#pragma once

#include <functional>

struct irq_worker;

struct irq_worker *irq_worker_start(const char *name);
// Queues fn to run on the worker. Callable from any context.
void irq_worker_post(struct irq_worker *w, std::function<void()> fn);
// Waits until every callback posted so far has run.
void irq_worker_drain(struct irq_worker *w);
// Runs what is queued, stops the worker and frees it.
void irq_worker_stop(struct irq_worker *w);

// Runs fn once on a fresh host thread in interrupt context and waits for it.
void platform_run_in_irq(std::function<void()> fn);
