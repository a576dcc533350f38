// Memory accounting and fault injection shared by every allocator.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/context.h"
#include "platform/model/bugs.h"
#include "platform/model/memory.h"
#include "memory_internal.h"

namespace {

// Keeps a table of live allocations with counts per kind and per cache name, and decides which
// attempts are made to fail. An allocator calls memory_alloc_begin first and, once it has memory,
// memory_alloc_record; memory_free_record later removes the entry. memory_snapshot saves the
// current attempt number, from which memory_leaks_since finds later allocations that are still
// live. One mutex guards the changing state, and should_fail relies on its caller holding it.
// kind_names is indexed by alloc_kind, so both must keep the same order.
const char *const kind_names[] = {"kmalloc", "kvmalloc", "page", "cache", "cache_create"};
constexpr int kind_count = (int)alloc_kind::count;

struct counters {
    long live;
    long total;
};

struct alloc_record {
    alloc_kind kind;
    size_t size;
    uint64_t seq;
    const std::string *cache; // key in by_cache, or nullptr
    const void *caller;
};

// Guards everything below. Taken from any context: allocators are callable
// from interrupt context with GFP_ATOMIC.
std::mutex memory_lock;
std::unordered_map<const void *, alloc_record> live_allocations;
std::map<std::string, counters> by_cache;
counters by_kind[kind_count];
uint64_t attempt_seq;

long fail_nth_countdown; // 0: disarmed
int fail_kind = -1;
std::string fail_cache;
bool fail_cache_armed;
long injected_failures;

// Null and unknown names both give -1, which memory_fail_kind stores as disarmed and the per-kind
// counters report as 0.
int kind_index(const char *kind) {
    for (int i = 0; i < kind_count; i++)
        if (kind && strcmp(kind, kind_names[i]) == 0)
            return i;
    return -1;
}

bool should_fail(alloc_kind kind, const char *cache_name) {
    bool fail = false;
    // A countdown of 3 lets two attempts pass, fails the third and then stays at 0. While armed it
    // steps on every attempt, whatever the kind.
    if (fail_nth_countdown > 0 && --fail_nth_countdown == 0)
        fail = true;
    if (fail_kind == (int)kind)
        fail = true;
    if (fail_cache_armed && cache_name && kind == alloc_kind::cache && fail_cache == cache_name)
        fail = true;
    return fail;
}

} // namespace

bool memory_alloc_begin(alloc_kind kind, const char *cache_name, gfp_t gfp, const void *caller) {
    // The report's text is only built when there is something to report.
    if (gfpflags_allow_blocking(gfp) && (in_atomic() || irqs_disabled())) {
        char where[96];
        snprintf(where, sizeof(where), "%s allocation called from %p", kind_names[(int)kind],
                 caller);
        __might_sleep(where, 0);
    }
    std::lock_guard<std::mutex> guard(memory_lock);
    // Attempts that are made to fail get a number too, so recorded numbers can have gaps.
    attempt_seq++;
    if (!should_fail(kind, cache_name))
        return true;
    injected_failures++;
    return false;
}

void memory_alloc_record(const void *key, alloc_kind kind, const char *cache_name, size_t size,
                         const void *caller) {
    std::lock_guard<std::mutex> guard(memory_lock);
    const std::string *cache = nullptr;
    if (cache_name) {
        auto it = by_cache.try_emplace(cache_name, counters{0, 0}).first;
        it->second.live++;
        it->second.total++;
        // This pointer to the map's own key stays valid because std::map nodes do not move and no
        // entry of by_cache is erased.
        cache = &it->first;
    }
    by_kind[(int)kind].live++;
    by_kind[(int)kind].total++;
    live_allocations[key] = alloc_record{kind, size, attempt_seq, cache, caller};
}

bool memory_free_record(const void *key, alloc_kind kind, size_t *size) {
    std::unique_lock<std::mutex> guard(memory_lock);
    auto it = live_allocations.find(key);
    // A live key of another kind is refused as well, and its record and counters stay as they are.
    if (it == live_allocations.end() || it->second.kind != kind) {
        const char *found =
            it == live_allocations.end() ? "none" : kind_names[(int)it->second.kind];
        // Released before reporting, since memory_lock is not recursive and a report that led back
        // into this accounting would deadlock. found points at static text, so it outlives the
        // lock.
        guard.unlock();
        platform_report_bug("freeing %p as %s, but it is not a live %s allocation (live as: %s)",
                            key, kind_names[(int)kind], kind_names[(int)kind], found);
        return false;
    }
    if (size)
        *size = it->second.size;
    if (it->second.cache)
        by_cache[*it->second.cache].live--;
    by_kind[(int)kind].live--;
    live_allocations.erase(it);
    return true;
}

bool memory_is_live(const void *key, alloc_kind kind, size_t *size) {
    std::lock_guard<std::mutex> guard(memory_lock);
    auto it = live_allocations.find(key);
    if (it == live_allocations.end() || it->second.kind != kind)
        return false;
    if (size)
        *size = it->second.size;
    return true;
}

long memory_live(void) {
    std::lock_guard<std::mutex> guard(memory_lock);
    return (long)live_allocations.size();
}

long memory_live_kind(const char *kind) {
    std::lock_guard<std::mutex> guard(memory_lock);
    int i = kind_index(kind);
    return i < 0 ? 0 : by_kind[i].live;
}

long memory_total_kind(const char *kind) {
    std::lock_guard<std::mutex> guard(memory_lock);
    int i = kind_index(kind);
    return i < 0 ? 0 : by_kind[i].total;
}

long memory_live_cache(const char *name) {
    std::lock_guard<std::mutex> guard(memory_lock);
    // find, unlike operator[], adds no entry for a name that was never allocated from.
    auto it = by_cache.find(name);
    return it == by_cache.end() ? 0 : it->second.live;
}

long memory_total_cache(const char *name) {
    std::lock_guard<std::mutex> guard(memory_lock);
    auto it = by_cache.find(name);
    return it == by_cache.end() ? 0 : it->second.total;
}

uint64_t memory_allocation_attempts(void) {
    std::lock_guard<std::mutex> guard(memory_lock);
    return attempt_seq;
}

struct memory_state memory_snapshot(void) {
    std::lock_guard<std::mutex> guard(memory_lock);
    memory_state state{attempt_seq, {}, {}};
    for (int i = 0; i < kind_count; i++)
        state.live_by_kind[kind_names[i]] = by_kind[i].live;
    for (const auto &[name, c] : by_cache)
        state.live_by_cache[name] = c.live;
    return state;
}

std::string memory_leaks_since(const struct memory_state &before) {
    constexpr int max_listed = 20;
    std::lock_guard<std::mutex> guard(memory_lock);
    // The values point into live_allocations, so the lock must be held until the text is complete.
    std::map<uint64_t, const alloc_record *> leaked; // in allocation order
    // The snapshot's own number counts as old: with before.seq 10, attempt 11 is the first that
    // can be listed.
    for (const auto &entry : live_allocations)
        if (entry.second.seq > before.seq)
            leaked[entry.second.seq] = &entry.second;
    if (leaked.empty())
        return {};
    std::string text = std::to_string(leaked.size()) + " allocation(s) not freed:";
    int listed = 0;
    for (const auto &[seq, r] : leaked) {
        // The heading has the full count, but of 25 leaks only 20 are listed; the 21st turn adds
        // the dots and stops.
        if (listed++ == max_listed) {
            text += "\n  ...";
            break;
        }
        char line[256];
        snprintf(line, sizeof(line), "\n  %s%s%s %zu bytes, allocation #%" PRIu64 ", caller %p",
                 kind_names[(int)r->kind], r->cache ? " " : "", r->cache ? r->cache->c_str() : "",
                 r->size, seq, r->caller);
        text += line;
    }
    return text;
}

// Replaces a countdown already running. 1 fails the very next attempt; 0 or less disarms.
void memory_fail_nth(long n) {
    std::lock_guard<std::mutex> guard(memory_lock);
    fail_nth_countdown = n > 0 ? n : 0;
}

void memory_fail_kind(const char *kind) {
    std::lock_guard<std::mutex> guard(memory_lock);
    fail_kind = kind_index(kind);
}

// Null disarms. The name is copied, so the caller's string need not outlive the call.
void memory_fail_cache(const char *name) {
    std::lock_guard<std::mutex> guard(memory_lock);
    fail_cache = name ? name : "";
    fail_cache_armed = name != nullptr;
}

// This zeroes the failure count too, so memory_injected_failures must be read beforehand.
void memory_fail_clear(void) {
    std::lock_guard<std::mutex> guard(memory_lock);
    fail_nth_countdown = 0;
    fail_kind = -1;
    fail_cache.clear();
    fail_cache_armed = false;
    injected_failures = 0;
}

long memory_injected_failures(void) {
    std::lock_guard<std::mutex> guard(memory_lock);
    return injected_failures;
}

void memory_reset_injected_failures(void) {
    std::lock_guard<std::mutex> guard(memory_lock);
    injected_failures = 0;
}
