// SPDX-License-Identifier: GPL-2.0
// Memory accounting and fault injection shared by every allocator.
//
// Allocations and frees from many threads must not serialise on one lock: the
// live-allocation table is split into shards by pointer hash, counters have a
// slot per CPU, sequence numbers are handed to each thread in blocks, and
// fault injection costs one flag load while nothing is armed. Counters are
// updated under the record's shard lock, so that a reader holding every shard
// lock sees counters that agree with the table.
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context.h"
#include "platform/sched.h"
#include "platform/model/bugs.h"
#include "platform/model/memory.h"
#include "mm/memory_internal.h"
#include "kernel/percpu_internal.h"
#include "kernel/context_internal.h"

struct cache_counters {
    explicit cache_counters(std::string_view n) : name(n) {}
    const std::string name;
    percpu_count live;
    percpu_count total;
};

namespace {

const char *const kind_names[] = {"kmalloc", "kvmalloc", "page", "cache", "cache_create"};
constexpr int kind_count = (int)alloc_kind::count;

struct alloc_record {
    alloc_kind kind;
    size_t size;
    uint64_t seq;
    cache_counters *cache; // or nullptr
    const void *caller;
    const void *object;
};

// Shard locks are taken from any context: allocators are callable from
// interrupt context with GFP_ATOMIC.
struct alignas(64) shard {
    std::mutex lock;
    std::unordered_map<const void *, alloc_record> records;
};
// Few enough that every shard lock can be held at once under ThreadSanitizer,
// whose deadlock detector tracks at most 64 held locks per thread.
constexpr int shard_bits = 5;
constexpr int shard_count = 1 << shard_bits;
std::array<shard, shard_count> shards;

shard &shard_of(const void *key) {
    // Fibonacci hashing: page-aligned keys differ only in their high bits.
    uint64_t h = (uint64_t)(uintptr_t)key * 0x9e3779b97f4a7c15ULL;
    return shards[h >> (64 - shard_bits)];
}

// Locks every shard, in order, for an exact view of all allocations.
struct all_shards_guard {
    all_shards_guard() {
        for (auto &s : shards)
            s.lock.lock();
    }
    ~all_shards_guard() {
        for (auto it = shards.rbegin(); it != shards.rend(); ++it)
            it->lock.unlock();
    }
    all_shards_guard(const all_shards_guard &) = delete;
    all_shards_guard &operator=(const all_shards_guard &) = delete;
};

// Every allocation writes these.
struct kind_counters {
    percpu_count live;
    percpu_count total;
};
kind_counters by_kind[kind_count];
percpu_count attempts;

// Sequence numbers: each thread takes a block of them at a time. A snapshot
// reads the next number and then starts a new epoch, so every allocation that
// follows it comes from a block taken after the read: a higher number.
constexpr uint64_t seq_block = 256;
alignas(64) std::atomic<uint64_t> seq_next{1};
alignas(64) std::atomic<unsigned long> seq_epoch{0};

struct seq_range {
    uint64_t next = 0, end = 0;
    unsigned long epoch = 0;
};
thread_local seq_range thread_seqs;

uint64_t next_seq() {
    seq_range &r = thread_seqs;
    unsigned long epoch = seq_epoch.load();
    if (r.next == r.end || r.epoch != epoch) {
        r.next = seq_next.fetch_add(seq_block);
        r.end = r.next + seq_block;
        r.epoch = epoch;
    }
    return r.next++;
}

// Interned cache names; the records outlive every cache of their name.
std::mutex intern_lock;
std::map<std::string, std::unique_ptr<cache_counters>, std::less<>> by_cache;

const cache_counters *find_cache(const char *name) {
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> guard(intern_lock);
    auto it = by_cache.find(std::string_view(name));
    return it == by_cache.end() ? nullptr : it->second.get();
}

// Fault injection. control_lock serialises the arming calls; allocations read
// only the atomics, and look at the others only when armed is set.
alignas(64) std::atomic<bool> armed{false};
std::atomic<long> fail_nth_countdown{0}; // 0: disarmed
std::atomic<int> fail_kind{-1};
std::atomic<const cache_counters *> fail_cache{nullptr};
std::atomic<memory_fail_hook_t> fail_hook{nullptr};
std::atomic<const cache_counters *> object_hook_cache{nullptr};
std::atomic<memory_object_hook_t> object_hook{nullptr};
std::atomic<long> injected_failures{0};
std::mutex control_lock;

void update_armed() {
    armed.store(fail_nth_countdown.load() > 0 || fail_kind.load() >= 0 ||
                fail_cache.load() != nullptr || fail_hook.load() != nullptr);
}

int kind_index(const char *kind) {
    for (int i = 0; i < kind_count; i++)
        if (kind && strcmp(kind, kind_names[i]) == 0)
            return i;
    return -1;
}

bool should_fail(alloc_kind kind, const cache_counters *cache, const void *caller) {
    bool fail = false;
    memory_fail_hook_t hook = fail_hook.load();
    if (hook && hook(caller))
        fail = true;
    // Every armed attempt takes exactly one step of the countdown; the one
    // taking it from 1 to 0 fails.
    long c = fail_nth_countdown.load();
    while (c > 0 && !fail_nth_countdown.compare_exchange_weak(c, c - 1)) {
    }
    if (c == 1)
        fail = true;
    if (fail_kind.load() == (int)kind)
        fail = true;
    if (cache && kind == alloc_kind::cache && fail_cache.load() == cache)
        fail = true;
    return fail;
}

} // namespace

cache_counters *memory_intern_cache(const char *name) {
    std::lock_guard<std::mutex> guard(intern_lock);
    auto it = by_cache.find(std::string_view(name));
    if (it == by_cache.end())
        it = by_cache.emplace(name, std::make_unique<cache_counters>(name)).first;
    return it->second.get();
}

namespace {

// The reclaim an allocation may enter must not issue IO where the task's IO
// is what reclaim would wait for: inside a submit routine (bios parked on
// current->bio_list go out only after it returns) and in a memalloc_noio
// scope; nor file-system IO in a memalloc_nofs scope. Lockdep's fs_reclaim
// annotations catch the kernel's case; the model reports the flags at once.
const char *reclaim_conflict(gfp_t gfp) {
    if (!gfpflags_allow_blocking(gfp) || !(gfp & (__GFP_IO | __GFP_FS)))
        return nullptr;
    struct task_struct *task = current;
    if (task->bio_list)
        return "inside a submit routine";
    if (task->flags & PF_MEMALLOC_NOIO)
        return "in a memalloc_noio scope";
    if ((gfp & __GFP_FS) && (task->flags & PF_MEMALLOC_NOFS))
        return "in a memalloc_nofs scope";
    return nullptr;
}

} // namespace

uint64_t memory_alloc_begin(alloc_kind kind, const cache_counters *cache, gfp_t gfp,
                            const void *caller) {
    if (const char *where = reclaim_conflict(gfp))
        platform_report_bug("%s allocation with flags %#x that may reclaim through IO %s, "
                            "called from %p",
                            kind_names[(int)kind], gfp, where, caller);
    // The report's text is only built when there is something to report.
    if (gfpflags_allow_blocking(gfp) && !context_may_sleep()) {
        char where[96];
        snprintf(where, sizeof(where), "%s allocation called from %p", kind_names[(int)kind],
                 caller);
        __might_sleep(where, 0);
    }
    if (cache && kind == alloc_kind::cache && object_hook_cache.load() == cache) {
        if (memory_object_hook_t hook = object_hook.load())
            hook();
    }
    attempts.add(1);
    uint64_t seq = next_seq();
    if (!armed.load() || !should_fail(kind, cache, caller))
        return seq;
    injected_failures.fetch_add(1);
    return 0;
}

void memory_alloc_record(const void *key, uint64_t seq, alloc_kind kind, cache_counters *cache,
                         size_t size, const void *caller, const void *object) {
    shard &s = shard_of(key);
    std::lock_guard<std::mutex> guard(s.lock);
    if (cache) {
        cache->live.add(1);
        cache->total.add(1);
    }
    by_kind[(int)kind].live.add(1);
    by_kind[(int)kind].total.add(1);
    s.records[key] = alloc_record{kind, size, seq, cache, caller, object};
}

bool memory_free_record(const void *key, alloc_kind kind, size_t *size, const void *object) {
    shard &s = shard_of(key);
    std::unique_lock<std::mutex> guard(s.lock);
    auto it = s.records.find(key);
    if (it == s.records.end() || it->second.kind != kind ||
        (object && it->second.object != object)) {
        const char *found = it == s.records.end() ? "none" : kind_names[(int)it->second.kind];
        guard.unlock();
        platform_report_bug("freeing %p as %s, but it is not a live %s allocation (live as: %s)",
                            object ? object : key, kind_names[(int)kind], kind_names[(int)kind],
                            found);
        return false;
    }
    if (size)
        *size = it->second.size;
    if (it->second.cache)
        it->second.cache->live.add(-1);
    by_kind[(int)kind].live.add(-1);
    s.records.erase(it);
    return true;
}

bool memory_is_live(const void *key, alloc_kind kind, size_t *size, const void **object) {
    shard &s = shard_of(key);
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.records.find(key);
    if (it == s.records.end() || it->second.kind != kind)
        return false;
    if (size)
        *size = it->second.size;
    if (object)
        *object = it->second.object;
    return true;
}

long memory_live(void) {
    long live = 0;
    for (const auto &k : by_kind)
        live += k.live.sum();
    return live;
}

long memory_live_kind(const char *kind) {
    int i = kind_index(kind);
    return i < 0 ? 0 : by_kind[i].live.sum();
}

long memory_total_kind(const char *kind) {
    int i = kind_index(kind);
    return i < 0 ? 0 : by_kind[i].total.sum();
}

long memory_live_cache(const char *name) {
    const cache_counters *c = find_cache(name);
    return c ? c->live.sum() : 0;
}

long memory_total_cache(const char *name) {
    const cache_counters *c = find_cache(name);
    return c ? c->total.sum() : 0;
}

uint64_t memory_allocation_attempts(void) {
    return (uint64_t)attempts.sum();
}

struct memory_state memory_snapshot(void) {
    // intern_lock before the shards: no path takes it while holding a shard.
    std::lock_guard<std::mutex> guard(intern_lock);
    all_shards_guard all;
    memory_state state{seq_next.load() - 1, {}, {}};
    seq_epoch.fetch_add(1);
    for (int i = 0; i < kind_count; i++)
        state.live_by_kind[kind_names[i]] = by_kind[i].live.sum();
    // Only names that were allocated from, as if the name were first seen then.
    for (const auto &[name, c] : by_cache)
        if (c->total.sum() > 0)
            state.live_by_cache[name] = c->live.sum();
    return state;
}

std::string memory_leaks_since(const struct memory_state &before) {
    constexpr int max_listed = 20;
    all_shards_guard all;
    std::map<uint64_t, const alloc_record *> leaked; // in allocation order
    for (const auto &s : shards)
        for (const auto &entry : s.records)
            if (entry.second.seq > before.seq)
                leaked[entry.second.seq] = &entry.second;
    if (leaked.empty())
        return {};
    std::string text = std::to_string(leaked.size()) + " allocation(s) not freed:";
    int listed = 0;
    for (const auto &[seq, r] : leaked) {
        if (listed++ == max_listed) {
            text += "\n  ...";
            break;
        }
        char line[256];
        snprintf(line, sizeof(line), "\n  %s%s%s %zu bytes, allocation #%" PRIu64 ", caller %p",
                 kind_names[(int)r->kind], r->cache ? " " : "",
                 r->cache ? r->cache->name.c_str() : "", r->size, seq, r->caller);
        text += line;
    }
    return text;
}

void memory_fail_nth(long n) {
    std::lock_guard<std::mutex> guard(control_lock);
    fail_nth_countdown.store(n > 0 ? n : 0);
    update_armed();
}

void memory_fail_kind(const char *kind) {
    std::lock_guard<std::mutex> guard(control_lock);
    fail_kind.store(kind_index(kind));
    update_armed();
}

void memory_fail_cache(const char *name) {
    // Interned so that the check compares pointers; the name need not exist yet.
    const cache_counters *cache = name ? memory_intern_cache(name) : nullptr;
    std::lock_guard<std::mutex> guard(control_lock);
    fail_cache.store(cache);
    update_armed();
}

void memory_fail_set_hook(memory_fail_hook_t hook) {
    std::lock_guard<std::mutex> guard(control_lock);
    fail_hook.store(hook);
    update_armed();
}

void memory_set_object_hook(const char *name, memory_object_hook_t hook) {
    const cache_counters *cache = name && hook ? memory_intern_cache(name) : nullptr;
    std::lock_guard<std::mutex> guard(control_lock);
    object_hook.store(hook);
    object_hook_cache.store(cache);
}

void memory_fail_clear(void) {
    std::lock_guard<std::mutex> guard(control_lock);
    fail_nth_countdown.store(0);
    fail_hook.store(nullptr);
    fail_kind.store(-1);
    fail_cache.store(nullptr);
    update_armed();
    injected_failures.store(0);
}

long memory_injected_failures(void) {
    return injected_failures.load();
}

void memory_reset_injected_failures(void) {
    injected_failures.store(0);
}
