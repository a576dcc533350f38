/* SPDX-License-Identifier: GPL-2.0 */
// Atomic counters and memory barriers. All operations are sequentially
// consistent, which is at least as strong as the kernel promises.
#pragma once

#include "platform/types.h"

// Gives each of three integer widths a wrapper struct and the same family of inline operations,
// stamped out by one macro over the compiler's __atomic builtins. Increments, decrements and the
// tests for zero go through add_return or sub_return, so they inherit its atomicity and order,
// while inc_not_zero goes through the compare-and-exchange loop of add_unless. The barrier macros
// stand apart from the counters: they order a thread's plain memory accesses and touch no counter.
// A counter needs a starting value, from an initializer or a set call, before the first operation
// that reads it.
typedef struct {
    // A plain int, not an atomic type: only the generated functions make an access atomic, so
    // touching the field directly while other threads use it is a data race. The add and subtract
    // builtins wrap on overflow, so atomic_inc_return at 2147483647 gives -2147483648.
    int counter;
} atomic_t;

// Keeps the s64 width whatever the target, while atomic_long_t follows the target's long. The two
// stay distinct types even where both are 64 bits wide, so each needs the functions of its own
// prefix.
typedef struct {
    s64 counter;
} atomic64_t;

typedef struct {
    long counter;
} atomic_long_t;

// A braced initializer, usable only where the counter is defined, as in atomic_t n =
// ATOMIC_INIT(1). It is no atomic store, so it suits an object that other threads cannot reach
// yet; a later change of value takes atomic_set.
#define ATOMIC_INIT(i)                                                                             \
    { (i) }
// In C++ the braces reject a constant that does not fit the field: 3000000000 is accepted here,
// but not by ATOMIC_INIT with its int.
#define ATOMIC64_INIT(i)                                                                           \
    { (i) }
#define ATOMIC_LONG_INIT(i)                                                                        \
    { (i) }

// Restrains the compiler only: it may not move memory accesses across this point or reuse values
// it loaded before. No instruction is emitted, so the processor may still reorder; ordering
// against other CPUs takes smp_mb.
#define barrier() __asm__ __volatile__("" ::: "memory")
// A sequentially consistent read-modify-write of one shared word is a full
// barrier that ThreadSanitizer understands (it does not model bare fences).
static inline void __platform_full_barrier(void) {
    // Static, so that threads running this function meet on the same word; with a local on the
    // stack each would update its own, and nothing would order them against each other. It stays
    // 0.
    static int word;
    // Adding 0 leaves the value alone; the ordering is the point. Updates of one word happen one
    // after another, and the later one sees the earlier, so what the earlier thread wrote before
    // its barrier is visible to the later thread after its own. A plain load would not publish the
    // caller's earlier writes.
    __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}
// Also orders a store before a later load: if one thread sets x and reads y, another sets y and
// reads x, and both have this in between, at least one sees the other's store.
#define smp_mb() __platform_full_barrier()
// Full strength, like the write barrier below, so picking the wrong one of the two makes no
// difference here, though it can on a kernel whose barriers are weaker.
#define smp_rmb() __platform_full_barrier()
#define smp_wmb() __platform_full_barrier()
// The counter operations above are already sequentially consistent; callers still need this pair
// for kernels where atomics that return nothing, such as atomic_inc, imply no order.
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()

// One family of operations per counter type; T is the value type.
#define __PLATFORM_ATOMIC_OPS(prefix, type_t, T)                                                   \
    static inline T prefix##_read(const type_t *v) {                                               \
        return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);                                     \
    }                                                                                              \
    static inline void prefix##_set(type_t *v, T i) {                                              \
        __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);                                        \
    }                                                                                              \
    static inline T prefix##_add_return(T i, type_t *v) {                                          \
        return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline T prefix##_sub_return(T i, type_t *v) {                                          \
        return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline T prefix##_fetch_add(T i, type_t *v) {                                           \
        return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline T prefix##_fetch_sub(T i, type_t *v) {                                           \
        return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline void prefix##_add(T i, type_t *v) {                                              \
        prefix##_add_return(i, v);                                                                 \
    }                                                                                              \
    static inline void prefix##_sub(T i, type_t *v) {                                              \
        prefix##_sub_return(i, v);                                                                 \
    }                                                                                              \
    static inline void prefix##_inc(type_t *v) {                                                   \
        prefix##_add_return(1, v);                                                                 \
    }                                                                                              \
    static inline void prefix##_dec(type_t *v) {                                                   \
        prefix##_sub_return(1, v);                                                                 \
    }                                                                                              \
    static inline T prefix##_inc_return(type_t *v) {                                               \
        return prefix##_add_return(1, v);                                                          \
    }                                                                                              \
    static inline T prefix##_dec_return(type_t *v) {                                               \
        return prefix##_sub_return(1, v);                                                          \
    }                                                                                              \
    static inline bool prefix##_dec_and_test(type_t *v) {                                          \
        return prefix##_sub_return(1, v) == 0;                                                     \
    }                                                                                              \
    static inline bool prefix##_inc_and_test(type_t *v) {                                          \
        return prefix##_add_return(1, v) == 0;                                                     \
    }                                                                                              \
    static inline bool prefix##_sub_and_test(T i, type_t *v) {                                     \
        return prefix##_sub_return(i, v) == 0;                                                     \
    }                                                                                              \
    static inline T prefix##_xchg(type_t *v, T i) {                                                \
        return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);                              \
    }                                                                                              \
    /* Returns the old value; the store happened when it equals old. */                            \
    static inline T prefix##_cmpxchg(type_t *v, T old, T i) {                                      \
        __atomic_compare_exchange_n(&v->counter, &old, i, false, __ATOMIC_SEQ_CST,                 \
                                    __ATOMIC_SEQ_CST);                                             \
        return old;                                                                                \
    }                                                                                              \
    /* Adds a unless the value is u; true when it added. */                                        \
    static inline bool prefix##_add_unless(type_t *v, T a, T u) {                                  \
        T c = prefix##_read(v);                                                                    \
        do {                                                                                       \
            if (c == u)                                                                            \
                return false;                                                                      \
        } while (!__atomic_compare_exchange_n(&v->counter, &c, c + a, false, __ATOMIC_SEQ_CST,     \
                                              __ATOMIC_SEQ_CST));                                  \
        return true;                                                                               \
    }                                                                                              \
    static inline bool prefix##_inc_not_zero(type_t *v) {                                          \
        return prefix##_add_unless(v, 1, 0);                                                       \
    }

// The value type must match the struct's counter. In the generated cmpxchg, a failed exchange
// writes the value found into old: with the counter at 6, cmpxchg(v, 5, 7) returns 6 and stores
// nothing; at 5 it returns 5 and stores 7. In add_unless a failed exchange likewise refreshes c,
// so the loop tests the new value against u before it retries. Hence inc_not_zero never revives a
// count that has dropped to 0, and of several threads dropping references, only the one that takes
// the count from 1 to 0 gets true from dec_and_test.
__PLATFORM_ATOMIC_OPS(atomic, atomic_t, int)
__PLATFORM_ATOMIC_OPS(atomic64, atomic64_t, s64)
__PLATFORM_ATOMIC_OPS(atomic_long, atomic_long_t, long)

#undef __PLATFORM_ATOMIC_OPS
