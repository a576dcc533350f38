// SPDX-License-Identifier: GPL-2.0
// Change records: fetching them as the change-tracking agent does (guest),
// and checking on the host that they cover every changed block.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "kmod/user/vskctl.h"
#include "tools/errors.h"

namespace {

constexpr int batch = 4096;
constexpr unsigned int sector_bytes = 512;

bool read_file(const char *path, std::vector<char> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

struct agent_counts {
    long total = 0, foreign = 0, retrievals = 0;
};

// One retrieval, lines "sector sectors" appended to out: the number taken,
// or -1 after a message when the tracking missed changes.
long take_records(const vsk::control_device &ctl, FILE *out, dev_t dev, crr *reply,
                  agent_counts *n) {
    std::vector<cru_entry_v2> got;
    *reply = ctl.changed_records(batch, got);
    n->retrievals++;
    n->total += (long)got.size();
    for (const cru_entry_v2 &e : got) {
        if (e.major != major(dev) || e.minor != minor(dev))
            n->foreign++;
        std::fprintf(out, "%llu %llu\n", (unsigned long long)e.sector,
                     (unsigned long long)e.sectors);
    }
    std::fflush(out);
    if (reply->tracking_ok != 1) {
        std::fprintf(stderr, "vskctl: retrieval: %zu records, tracking_ok %d\n", got.size(),
                     reply->tracking_ok);
        return -1;
    }
    return (long)got.size();
}

} // namespace

// vskctl agent DEV OUT STOP: the change-tracking agent, as "tkr-agent". It
// keeps the control device open (the driver drops every record and fails the
// tracking when the last handle goes) and takes the records as they come,
// each retrieval waiting for a full batch or an unblock, appending "sector
// sectors" lines to OUT. Once the file STOP exists it unblocks its own
// retrievals and ends when none is left. Every record must be DEV's and the
// tracking intact.
int cmd_agent(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vskctl agent DEV OUT STOP\n");
        return vsk::exit_usage;
    }
    struct stat st;
    if (stat(argv[0], &st) != 0 || !S_ISBLK(st.st_mode))
        throw vsk::usage_error(std::string(argv[0]) + " is not a block device");
    prctl(PR_SET_NAME, "tkr-agent");
    vsk::control_device ctl(calls());
    FILE *out = std::fopen(argv[1], "w");
    if (!out)
        throw vsk::run_error(std::string("cannot write ") + argv[1]);
    int failed = 0;
    agent_counts n;
    for (;;) {
        bool stopping = access(argv[2], F_OK) == 0;
        if (stopping && ctl.unblock_records() != 0) {
            failed = 1;
            break;
        }
        crr reply;
        long taken = take_records(ctl, out, st.st_rdev, &reply, &n);
        if (taken < 0) {
            failed = 1;
            break;
        }
        if (stopping && taken == 0 && reply.remaining == 0)
            break;
    }
    std::fclose(out);
    std::printf("change records of %s: %ld in %ld retrievals, %ld of another device\n", argv[0],
                n.total, n.retrievals, n.foreign);
    return failed || n.foreign;
}

// vskctl cover BEFORE AFTER RECORDS: every 512-byte sector in which the images
// BEFORE and AFTER differ lies inside one of the records; at least one does.
int cmd_cover(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vskctl cover BEFORE AFTER RECORDS\n");
        return 2;
    }
    std::vector<char> before, after;
    if (!read_file(argv[0], &before) || !read_file(argv[1], &after) ||
        before.size() != after.size() || before.size() % sector_bytes) {
        std::fprintf(stderr, "vskctl: %s and %s are not images of one size\n", argv[0], argv[1]);
        return 1;
    }
    size_t sectors = before.size() / sector_bytes;
    std::vector<bool> covered(sectors);
    std::ifstream records(argv[2]);
    unsigned long long first = 0, count = 0;
    long nrecords = 0, outside = 0;
    while (records >> first >> count) {
        nrecords++;
        if (first + count > sectors)
            outside++;
        for (unsigned long long s = first; s < first + count && s < sectors; s++)
            covered[s] = true;
    }
    long changed = 0, uncovered = 0, covered_count = 0;
    for (size_t s = 0; s < sectors; s++) {
        covered_count += covered[s];
        if (!std::memcmp(&before[s * sector_bytes], &after[s * sector_bytes], sector_bytes))
            continue;
        changed++;
        if (covered[s])
            continue;
        if (uncovered++ < 10)
            std::fprintf(stderr, "vskctl: sector %zu changed without a change record\n", s);
    }
    std::printf("cover: %ld changed sectors, %ld uncovered; %ld records over %ld sectors, %ld "
                "beyond the device\n",
                changed, uncovered, nrecords, covered_count, outside);
    return uncovered || outside || changed == 0;
}
