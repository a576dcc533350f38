// Change records: fetching them as the change-tracking agent does (guest),
// and checking on the host that they cover every changed block.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "driver/common/commands.h"
#include "driver/intercept/change_records.h"
#include "kmod/user/vskctl.h"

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

} // namespace

// One retrieval into entries, lines "sector sectors" appended to out. The
// number taken, or -1 after a message.
static int take_records(int ctl, FILE *out, dev_t dev, crr *req, long *foreign) {
    static cru_entry_v2 entries[batch];
    *req = {};
    req->count = batch;
    req->entries = (u64)(uintptr_t)entries;
    int n = ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, req);
    if (n < 0 || n > batch || req->tracking_ok != 1) {
        std::fprintf(stderr, "vskctl: retrieval: result %d, tracking_ok %d\n", n, req->tracking_ok);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        if (entries[i].major != major(dev) || entries[i].minor != minor(dev))
            (*foreign)++;
        std::fprintf(out, "%llu %llu\n", (unsigned long long)entries[i].sector,
                     (unsigned long long)entries[i].sectors);
    }
    std::fflush(out);
    return n;
}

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
        return 2;
    }
    struct stat st;
    if (stat(argv[0], &st) != 0 || !S_ISBLK(st.st_mode)) {
        std::fprintf(stderr, "vskctl: %s is not a block device\n", argv[0]);
        return 1;
    }
    prctl(PR_SET_NAME, "tkr-agent");
    int ctl = open_device();
    FILE *out = std::fopen(argv[1], "w");
    if (ctl < 0 || !out)
        return 1;
    int failed = 0;
    long total = 0, foreign = 0, retrievals = 0;
    for (;;) {
        bool stopping = access(argv[2], F_OK) == 0;
        s32 word = 0;
        crr req;
        if (stopping && ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, &word) != 0) {
            failed = 1;
            break;
        }
        int n = take_records(ctl, out, st.st_rdev, &req, &foreign);
        if (n < 0) {
            failed = 1;
            break;
        }
        total += n;
        retrievals++;
        if (stopping && n == 0 && req.remaining == 0)
            break;
    }
    std::fclose(out);
    close(ctl);
    std::printf("change records of %s: %ld in %ld retrievals, %ld of another device\n", argv[0],
                total, retrievals, foreign);
    return failed || foreign;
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
