// SPDX-License-Identifier: GPL-2.0
// User memory with holes, for copies that must fail on the user side.
#pragma once

#include <sys/mman.h>

#include <cstring>

// Three pages: readable+writable, inaccessible, read-only.
struct user_pages {
    char *base;
    user_pages() {
        base = (char *)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        memset(base, 'u', 3 * 4096);
        mprotect(base + 4096, 4096, PROT_NONE);
        mprotect(base + 2 * 4096, 4096, PROT_READ);
    }
    ~user_pages() { munmap(base, 3 * 4096); }
    user_pages(const user_pages &) = delete;
    user_pages &operator=(const user_pages &) = delete;
    char *rw() { return base; }
    char *none() { return base + 4096; }
    char *ro() { return base + 2 * 4096; }
};
