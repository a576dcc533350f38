// SPDX-License-Identifier: GPL-2.0
// User copies. The fast path copies directly and, like the kernel's exception
// tables, turns a fault on the user side into a short count: a SIGSEGV/SIGBUS
// handler jumps back into the copy loop when the faulting address lies in the
// user range being copied. Permissions are per page, so copying page by page
// makes the count end exactly at the first inaccessible page.
//
// Under the sanitizers, whose own signal handling does not mix with jumping
// out of a handler, and for any fault the fast path cannot attribute, the copy
// goes through process_vm_readv / process_vm_writev on the own process: the
// host kernel checks the user side and reports EFAULT. Those calls never split
// one iovec element, so the user range is cut at page boundaries there too.
#include <setjmp.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/model/kallsyms.h"

#include "platform/context.h"
#include "platform/uaccess.h"

namespace {

constexpr int iov_batch = 64; // user pages per system call

enum class direction { to_user, from_user };

// Copies the largest accessible prefix of [user, user + n); returns its length.
[[maybe_unused]] unsigned long transfer(direction dir, void *kernel, unsigned long user,
                                        unsigned long n) {
    unsigned long done = 0;
    while (done < n) {
        struct iovec remote[iov_batch];
        int count = 0;
        unsigned long batch = 0;
        while (count < iov_batch && done + batch < n) {
            unsigned long at = user + done + batch;
            unsigned long chunk = PAGE_SIZE - (at & (PAGE_SIZE - 1));
            if (chunk > n - done - batch)
                chunk = n - done - batch;
            remote[count++] = iovec{(void *)at, chunk};
            batch += chunk;
        }
        struct iovec local = {(char *)kernel + done, batch};
        ssize_t moved;
        do {
            moved = dir == direction::from_user
                        ? process_vm_readv(getpid(), &local, 1, remote, count, 0)
                        : process_vm_writev(getpid(), &local, 1, remote, count, 0);
        } while (moved < 0 && errno == EINTR);
        if (moved <= 0)
            break;
        done += moved;
        if ((unsigned long)moved < batch)
            break;
    }
    return done;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VSK_UACCESS_SANITIZED 1 // clang names the sanitizers this way
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VSK_UACCESS_SANITIZED)
#define VSK_UACCESS_FIXUP 0
#else
#define VSK_UACCESS_FIXUP 1
#endif

#if VSK_UACCESS_FIXUP
// The copy in progress on this thread, for the fault handler.
struct fixup_frame {
    sigjmp_buf jump;
    unsigned long user_start;
    unsigned long user_end;
};
thread_local fixup_frame *volatile active_fixup;
struct sigaction previous_segv, previous_bus;

void uaccess_fault(int sig, siginfo_t *info, void *context) {
    fixup_frame *frame = active_fixup;
    unsigned long addr = (unsigned long)info->si_addr;
    if (frame && addr >= frame->user_start && addr < frame->user_end)
        siglongjmp(frame->jump, 1);
    // Not a user copy's fault: hand it to whoever handled it before.
    const struct sigaction &prev = sig == SIGSEGV ? previous_segv : previous_bus;
    if (prev.sa_flags & SA_SIGINFO) {
        prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL); // the faulting instruction runs again and ends the process
}

void install_fault_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = uaccess_fault;
        // NODEFER: the jump out of the handler leaves the signal unblocked.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous_segv);
        sigaction(SIGBUS, &action, &previous_bus);
    });
}

// Copies page by page; returns the bytes copied before the first fault.
unsigned long fixup_copy(direction dir, void *kernel, unsigned long user, unsigned long n) {
    fixup_frame frame;
    volatile unsigned long done = 0;

    install_fault_handler();
    frame.user_start = user;
    frame.user_end = user + n;
    if (sigsetjmp(frame.jump, 0)) {
        active_fixup = nullptr;
        return done;
    }
    active_fixup = &frame;
    while (done < n) {
        unsigned long at = user + done;
        unsigned long chunk = PAGE_SIZE - (at & (PAGE_SIZE - 1));
        if (chunk > n - done)
            chunk = n - done;
        if (dir == direction::to_user)
            memcpy((void *)at, (char *)kernel + done, chunk);
        else
            memcpy((char *)kernel + done, (const void *)at, chunk);
        asm volatile("" ::: "memory"); // the count follows the whole chunk
        done = done + chunk;
    }
    active_fixup = nullptr;
    return done;
}
#endif

#if !VSK_UACCESS_FIXUP
// The host kernel moves the bytes of process_vm_readv/writev, unseen by the
// sanitizers: touch the kernel side first with instrumented accesses, so that
// a copy beyond a kernel buffer is reported where it happens instead of
// corrupting the heap silently.
void check_kernel_side(direction dir, void *kernel, unsigned long n) {
    if (!n)
        return;
    if (dir == direction::from_user) {
        memset(kernel, 0, n); // about to be overwritten; a short copy zeroes the rest anyway
        return;
    }
    volatile unsigned char sink = 0;
    const unsigned char *k = (const unsigned char *)kernel;
    sink = sink ^ k[0] ^ k[n - 1];
    for (unsigned long i = 0; i < n; i += 64)
        sink = sink ^ k[i];
}
#endif

unsigned long copy_user(direction dir, void *kernel, unsigned long user, unsigned long n) {
#if VSK_UACCESS_FIXUP
    return fixup_copy(dir, kernel, user, n);
#else
    check_kernel_side(dir, kernel, n);
    return transfer(dir, kernel, user, n);
#endif
}

} // namespace

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
    might_sleep();
    if (!access_ok(to, n))
        return n;
    return n - copy_user(direction::to_user, const_cast<void *>(from), (unsigned long)to, n);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
    might_sleep();
    unsigned long copied =
        access_ok(from, n) ? copy_user(direction::from_user, to, (unsigned long)from, n) : 0;
    memset((char *)to + copied, 0, n - copied);
    return n - copied;
}

unsigned long clear_user(void __user *to, unsigned long n) {
    static const char zeros[PAGE_SIZE] = {};
    might_sleep();
    if (!access_ok(to, n))
        return n;
    unsigned long done = 0;
    while (done < n) {
        unsigned long chunk = n - done < PAGE_SIZE ? n - done : PAGE_SIZE;
        unsigned long moved = copy_user(direction::to_user, const_cast<char *>(zeros),
                                        (unsigned long)to + done, chunk);
        done += moved;
        if (moved < chunk)
            break;
    }
    return n - done;
}

long strncpy_from_user(char *dst, const char __user *src, long count) {
    might_sleep();
    long done = 0;
    while (done < count) {
        unsigned long at = (unsigned long)src + done;
        long chunk = (long)(PAGE_SIZE - (at & (PAGE_SIZE - 1)));
        if (chunk > count - done)
            chunk = count - done;
        if (!access_ok((const void *)at, chunk) ||
            copy_user(direction::from_user, dst + done, at, chunk) != (unsigned long)chunk)
            return -EFAULT;
        const void *nul = memchr(dst + done, '\0', chunk);
        if (nul)
            return (const char *)nul - dst;
        done += chunk;
    }
    return count;
}

long copy_from_kernel_nofault(void *dst, const void *src, size_t size) {
    return kallsyms_read_text((unsigned long)src, dst, size);
}
