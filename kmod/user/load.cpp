// SPDX-License-Identifier: GPL-2.0
// vskctl's load generator for the guest benchmark (scripts/kernel-bench.sh):
// one request at a time with O_DIRECT, so a rate is the device path's own
// latency and not the page cache's.
//
//   vskctl load MODE DEV BS OFFSET SPAN COUNT SEED [ORDER]
//     MODE  seq-write, seq-read: COUNT requests of BS bytes from OFFSET on;
//           rand-write, rand-read: COUNT distinct blocks of BS bytes in
//           [OFFSET, OFFSET + SPAN), in an order that SEED fixes (the same
//           SEED gives the same blocks: a rewrite pass, or a read of the
//           blocks a write pass touched); ORDER, when given and not 0,
//           shuffles those blocks once more (a read of them that does not
//           follow the order they were copied in)
//     prints "load MODE DEV: N requests, B bytes, T s, R MB/s, I per s"
//   vskctl now   the monotonic clock in seconds (for timing commands)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kmod/user/vskctl.h"

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct load_args {
    const char *mode;
    const char *dev;
    unsigned long long bs, offset, span, count, seed, order;
};

bool parse_number(const char *text, unsigned long long *out) {
    char *end = nullptr;
    errno = 0;
    *out = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

// The request offsets: consecutive, or COUNT distinct blocks of the span
// shuffled by a fixed generator (a Fisher-Yates pass over the block numbers).
// The next value of the generator behind both shuffles.
unsigned long long next_random(unsigned long long *state) {
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    return *state >> 33;
}

// Shuffles the offsets again in an order that seed fixes.
void reorder(std::vector<unsigned long long> *offsets, unsigned long long seed) {
    unsigned long long state = seed, n = offsets->size();
    for (unsigned long long i = 0; i + 1 < n; i++) {
        unsigned long long j = i + next_random(&state) % (n - i);
        unsigned long long t = (*offsets)[i];
        (*offsets)[i] = (*offsets)[j];
        (*offsets)[j] = t;
    }
}

bool plan_offsets(const load_args &a, bool random, std::vector<unsigned long long> *out) {
    if (!random) {
        for (unsigned long long i = 0; i < a.count; i++)
            out->push_back(a.offset + i * a.bs);
        return true;
    }
    unsigned long long blocks = a.span / a.bs;
    if (blocks < a.count)
        return false;
    std::vector<unsigned long long> all(blocks);
    for (unsigned long long i = 0; i < blocks; i++)
        all[i] = i;
    unsigned long long state = a.seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (unsigned long long i = 0; i < a.count; i++) {
        unsigned long long j = i + next_random(&state) % (blocks - i);
        unsigned long long t = all[i];
        all[i] = all[j];
        all[j] = t;
        out->push_back(a.offset + all[i] * a.bs);
    }
    if (a.order)
        reorder(out, a.order);
    return true;
}

int run_load(const load_args &a) {
    bool write = std::strstr(a.mode, "write") != nullptr;
    bool random = std::strncmp(a.mode, "rand", 4) == 0;
    std::vector<unsigned long long> offsets;
    if (!plan_offsets(a, random, &offsets)) {
        std::fprintf(stderr, "vskctl: load: the span holds fewer than %llu blocks\n", a.count);
        return 2;
    }
    int fd = open(a.dev, (write ? O_WRONLY : O_RDONLY) | O_DIRECT);
    void *buf = aligned_alloc(4096, a.bs);
    if (fd < 0 || !buf) {
        std::fprintf(stderr, "vskctl: load: open %s: %s\n", a.dev, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        std::free(buf);
        return 1;
    }
    // Written data differs per block, so no layer below can skip it as zeroes.
    std::memset(buf, 0x5a ^ (int)(a.seed & 0xff), a.bs);
    int rc = 0;
    double t0 = now_seconds();
    for (unsigned long long off : offsets) {
        std::memcpy(buf, &off, sizeof(off));
        ssize_t n = write ? pwrite(fd, buf, a.bs, (off_t)off) : pread(fd, buf, a.bs, (off_t)off);
        if (n != (ssize_t)a.bs) {
            std::fprintf(stderr, "vskctl: load: %s at %llu: %zd (%s)\n", a.mode, off, n,
                         n < 0 ? std::strerror(errno) : "short");
            rc = 1;
            break;
        }
    }
    double t = now_seconds() - t0;
    close(fd);
    std::free(buf);
    if (rc)
        return rc;
    double bytes = (double)a.bs * (double)offsets.size();
    std::printf("load %s %s: %zu requests, %.0f bytes, %.6f s, %.3f MB/s, %.1f per s\n", a.mode,
                a.dev, offsets.size(), bytes, t, bytes / t / 1e6, (double)offsets.size() / t);
    return 0;
}

} // namespace

int cmd_load(int argc, char **argv) {
    static const char *const modes[] = {"seq-write", "seq-read", "rand-write", "rand-read"};
    load_args a = {};
    bool ok = argc == 7 || argc == 8;
    if (ok) {
        a.mode = argv[0];
        a.dev = argv[1];
        ok = parse_number(argv[2], &a.bs) && parse_number(argv[3], &a.offset) &&
             parse_number(argv[4], &a.span) && parse_number(argv[5], &a.count) &&
             parse_number(argv[6], &a.seed) && (argc == 7 || parse_number(argv[7], &a.order)) &&
             a.bs > 0 && a.bs % 4096 == 0;
    }
    bool known = false;
    for (const char *m : modes)
        known |= ok && std::strcmp(a.mode, m) == 0;
    if (!known) {
        std::fprintf(stderr, "usage: vskctl load MODE DEV BS OFFSET SPAN COUNT SEED [ORDER]\n");
        return 2;
    }
    return run_load(a);
}

int cmd_now() {
    std::printf("%.6f\n", now_seconds());
    return 0;
}
