// User copies through process_vm_readv / process_vm_writev on the own process:
// the host kernel checks the user side and reports EFAULT instead of raising
// SIGSEGV. These calls never split one iovec element, so the user range is
// cut at page boundaries; the count transferred then ends exactly at the
// first inaccessible page.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/context.h"
#include "platform/uaccess.h"

namespace {

constexpr int iov_batch = 64; // user pages per system call

enum class direction { to_user, from_user };

// Copies the largest accessible prefix of [user, user + n); returns its length.
unsigned long transfer(direction dir, void *kernel, unsigned long user, unsigned long n) {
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

} // namespace

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
    might_sleep();
    if (!access_ok(to, n))
        return n;
    return n - transfer(direction::to_user, const_cast<void *>(from), (unsigned long)to, n);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
    might_sleep();
    unsigned long copied =
        access_ok(from, n) ? transfer(direction::from_user, to, (unsigned long)from, n) : 0;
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
        unsigned long moved = transfer(direction::to_user, const_cast<char *>(zeros),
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
            transfer(direction::from_user, dst + done, at, chunk) != (unsigned long)chunk)
            return -EFAULT;
        const void *nul = memchr(dst + done, '\0', chunk);
        if (nul)
            return (const char *)nul - dst;
        done += chunk;
    }
    return count;
}
