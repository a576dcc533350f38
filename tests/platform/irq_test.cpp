// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"

#include "platform/completion.h"
#include "platform/context.h"
#include "platform/model/irq.h"

class irq_workers : public PlatformTest {};

namespace {

// What the callbacks of one test saw.
struct irq_record {
    std::atomic<int> runs{0};
    std::atomic<int> outside_irq{0}; // ran without in_interrupt()
    std::atomic<int> on_poster{0};   // ran on the thread that posted
    std::vector<std::atomic<int>> by_item;
    explicit irq_record(int items) : by_item(items) {}
};

void record_item(void *a, void *b, unsigned long index) {
    auto *rec = (irq_record *)a;
    auto *poster = (std::thread::id *)b;
    rec->runs++;
    rec->by_item[index]++;
    if (!in_interrupt())
        rec->outside_irq++;
    if (std::this_thread::get_id() == *poster)
        rec->on_poster++;
}

} // namespace

// Every item posted from several threads runs exactly once, in interrupt
// context on a worker thread; drain returns when all have run; a set never
// starts more workers than it has.
TEST_F(irq_workers, set_runs_each_item_once_in_irq_context_on_a_worker) {
    constexpr int posters = 4, per_poster = 2000;
    for (int count : {0, 1, 3}) {
        struct irq_worker_set *set = irq_worker_set_create("irq/test", count);
        irq_record rec(posters * per_poster);
        std::vector<std::thread::id> ids(posters);
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; p++)
            threads.emplace_back([&, p] {
                ids[p] = std::this_thread::get_id();
                for (int i = 0; i < per_poster; i++)
                    irq_worker_set_post(
                        set, {record_item, &rec, &ids[p], (unsigned long)(p * per_poster + i)});
            });
        for (std::thread &t : threads)
            t.join();
        irq_worker_set_drain(set);
        EXPECT_EQ(rec.runs.load(), posters * per_poster) << "count " << count;
        int wrong = 0;
        for (auto &n : rec.by_item)
            wrong += n.load() != 1;
        EXPECT_EQ(wrong, 0) << "items not run exactly once, count " << count;
        EXPECT_EQ(rec.outside_irq.load(), 0);
        EXPECT_EQ(rec.on_poster.load(), 0);
        EXPECT_GE(irq_worker_set_started(set), 1);
        if (count > 0) {
            EXPECT_LE(irq_worker_set_started(set), count);
        }
        irq_worker_set_destroy(set);
    }
}

// A callback that posts to its own worker gets its follower run too: the
// worker looks at its queue again after each batch, and drain waits for it.
TEST_F(irq_workers, callback_posting_to_own_worker_and_stop_running_the_queue) {
    struct irq_worker *w = irq_worker_start("irq/self");
    std::atomic<int> chain{0};
    std::function<void()> step = [&] {
        if (++chain < 100)
            irq_worker_post(w, step);
    };
    irq_worker_post(w, step);
    irq_worker_drain(w);
    EXPECT_EQ(chain.load(), 100);

    // What is queued when the stop comes still runs.
    std::atomic<int> late{0};
    for (int i = 0; i < 50; i++)
        irq_worker_post(w, [&] { late++; });
    irq_worker_stop(w);
    EXPECT_EQ(late.load(), 50);
}

// A waiter whose completion comes from a worker much later than any spin
// budget sleeps and is still woken, and one whose completion is already
// there does not wait at all.
TEST_F(irq_workers, waiter_sleeps_past_its_spin_and_is_woken) {
    struct irq_worker *w = irq_worker_start("irq/late");
    struct completion done;
    init_completion(&done);
    std::atomic<bool> release{false};
    irq_worker_post(w, [&] {
        while (!release.load())
            std::this_thread::yield();
        complete(&done);
    });
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    wait_for_completion(&done);
    releaser.join();
    complete(&done);
    EXPECT_EQ(wait_for_completion_timeout(&done, 0), 1UL) << "already done: no time needed";
    irq_worker_stop(w);
}
