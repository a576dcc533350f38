// SPDX-License-Identifier: GPL-2.0
// vskctl fuzz: the control-device fuzzer's inputs (fuzz/fuzz_input.h), sent
// to the real module in the guest while a snapshot session is live.
//
//   vskctl fuzz LIVE_ID CORPUS_DIR COUNT SEED
//
// Every file of CORPUS_DIR is replayed, then COUNT inputs made from them by
// seeded mutations (byte changes, cuts, splices of two inputs). Records and
// the arrays they point to lie in mapped, cut-short, inaccessible and
// read-only memory, as in the model's fuzzer (fuzz/user_memory.h). After each
// input the sessions it started are stopped and its IO-thread calls joined.
// The live session LIVE_ID is kept: the unload command is left out, and a
// command that would end or take over that session names a session that does
// not exist instead; so does the thread wait (it waits 30 s for a session
// without a thread). The caller checks the live session's snapshot afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/user_memory.h"
#include "kmod/user/vskctl.h"

namespace {

using bytes = std::vector<uint8_t>;

struct io_call {
    int fd;
    std::unique_ptr<fuzz::user_area> area;
    uintptr_t arg;
    pthread_t thread;
};

struct replay {
    int live_id;
    fuzz::user_area records{4, 4};
    fuzz::user_area arrays{16, 1};
    fuzz::address_jail jail;
    std::vector<std::unique_ptr<io_call>> io_calls;
    long ops = 0, skipped = 0;
};

// Where the session a command acts on is named in its record, or -1.
int session_field(uint32_t command) {
    switch (command) {
    case IOCTL_STOP_VK:
    case IOCTL_NO_THREAD_SHUTDOWN:
    case IOCTL_SET_COW_FILE:
    case IOCTL_THREAD_WAIT_TIMEOUT:
        return 0;
    case IOCTL_RUN_IO_THREAD:
        return offsetof(io_thread_request, session_id);
    default:
        return -1;
    }
}

// A command that would end or take over the live session, or wait for a
// thread, names a session that does not exist.
void spare_live_session(const replay &r, uint32_t command, bytes &record) {
    int at = session_field(command);
    if (at < 0 || record.size() < (size_t)at + 4)
        return;
    s32 id;
    std::memcpy(&id, record.data() + at, 4);
    if (id == r.live_id || command == IOCTL_THREAD_WAIT_TIMEOUT) {
        id = r.live_id + 1000;
        std::memcpy(record.data() + at, &id, 4);
    }
}

bytes prepared_record(replay &r, const fuzz::op &o) {
    bytes record = o.record;
    if (o.patch) {
        if (record.size() < (size_t)o.patch_at + 8)
            record.resize((size_t)o.patch_at + 8);
        uint64_t address = fuzz::patch_address(r.arrays, o.patch);
        std::memcpy(record.data() + o.patch_at, &address, 8);
    }
    int at = fuzz::address_field(o.command);
    if (at >= 0 && record.size() >= (size_t)at + 8) {
        uint64_t address;
        std::memcpy(&address, record.data() + at, 8);
        address = r.jail.confine(address, r.records, r.arrays);
        std::memcpy(record.data() + at, &address, 8);
    }
    spare_live_session(r, o.command, record);
    return record;
}

void *io_call_main(void *arg) {
    auto *call = static_cast<io_call *>(arg);
    ioctl(call->fd, IOCTL_RUN_IO_THREAD, call->arg);
    return nullptr;
}

// The IO-thread command stays in the driver for its session's life: it gets
// a thread and a record area of its own.
void run_io_thread_call(replay &r, int fd, const fuzz::op &o, const bytes &record) {
    auto call = std::make_unique<io_call>();
    call->fd = fd;
    call->area = std::make_unique<fuzz::user_area>(4, 4);
    call->arg = call->area->place(o.where, record, sizeof(io_thread_request));
    if (pthread_create(&call->thread, nullptr, io_call_main, call.get()) == 0)
        r.io_calls.push_back(std::move(call));
}

void run_op(replay &r, int fd, const fuzz::op &o) {
    if (o.command == IOCTL_UNLOAD) {
        r.skipped++;
        return;
    }
    r.ops++;
    bytes record = prepared_record(r, o);
    if (o.command == IOCTL_RUN_IO_THREAD) {
        run_io_thread_call(r, fd, o, record);
        return;
    }
    // A retrieval waits for as many records as it asks for: released first.
    if (o.command == IOCTL_GET_CHANGED_RECORDS || o.command == IOCTL_GET_CHANGED_RECORDS_V2)
        ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
    ioctl(fd, o.command, r.records.place(o.where, record, SNAPSHOT_REQUEST_SIZE));
}

// Stops every session but the live one, then joins the input's IO threads.
bool stop_input_sessions(replay &r, int fd) {
    static session_info infos[SESSION_LIST_ENTRIES];
    std::memset(infos, 0, sizeof(infos));
    bool ok = true;
    if (ioctl(fd, IOCTL_GET_VK_LIST, infos) != 0) {
        std::fprintf(stderr, "vskctl fuzz: the session list fails: %s\n", std::strerror(errno));
        ok = false;
    }
    for (const session_info &info : infos) {
        if (info.session_id <= 0 || info.session_id == r.live_id)
            continue;
        static snapshot_request req;
        std::memset(&req, 0, sizeof(req));
        req.session_id = info.session_id;
        if (ioctl(fd, IOCTL_STOP_VK, &req) != 0) {
            std::fprintf(stderr, "vskctl fuzz: session vsk%d of the input does not stop\n",
                         info.session_id);
            ok = false;
        }
    }
    for (auto &call : r.io_calls)
        pthread_join(call->thread, nullptr);
    r.io_calls.clear();
    return ok;
}

bool run_input(replay &r, const bytes &input) {
    int fd = calls().open(calls().control_node(), O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "vskctl fuzz: open %s: %s\n", calls().control_node(),
                     std::strerror(-fd));
        return false;
    }
    for (const fuzz::op &o : fuzz::parse(input.data(), input.size()))
        run_op(r, fd, o);
    bool ok = stop_input_sessions(r, fd);
    close(fd);
    return ok;
}

std::vector<bytes> read_corpus(const char *dir) {
    std::vector<bytes> corpus;
    DIR *d = opendir(dir);
    if (!d)
        return corpus;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(std::string(dir) + "/" + e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        FILE *f = std::fopen(name.c_str(), "rb");
        if (!f)
            continue;
        bytes b;
        int c;
        while ((c = std::fgetc(f)) != EOF)
            b.push_back((uint8_t)c);
        std::fclose(f);
        corpus.push_back(std::move(b));
    }
    return corpus;
}

bytes mutated(const std::vector<bytes> &corpus, std::mt19937 &rng) {
    bytes b = corpus[rng() % corpus.size()];
    switch (rng() % 3) {
    case 0: // a few bytes changed
        for (unsigned n = 1 + rng() % 8; n > 0 && !b.empty(); n--)
            b[rng() % b.size()] = (uint8_t)rng();
        break;
    case 1: // cut short
        if (!b.empty())
            b.resize(rng() % b.size());
        break;
    default: { // another input's tail appended
        const bytes &other = corpus[rng() % corpus.size()];
        size_t from = other.empty() ? 0 : rng() % other.size();
        b.insert(b.end(), other.begin() + (long)from, other.end());
    }
    }
    return b;
}

} // namespace

int cmd_fuzz(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vskctl fuzz LIVE_ID CORPUS_DIR COUNT SEED\n");
        return 2;
    }
    replay r;
    r.live_id = std::atoi(argv[0]);
    std::vector<bytes> corpus = read_corpus(argv[1]);
    long count = std::atol(argv[2]);
    std::mt19937 rng((unsigned)std::atol(argv[3]));
    if (corpus.empty()) {
        std::fprintf(stderr, "vskctl fuzz: no inputs in %s\n", argv[1]);
        return 1;
    }
    long failed = 0;
    for (const bytes &input : corpus)
        failed += !run_input(r, input);
    for (long i = 0; i < count; i++)
        failed += !run_input(r, mutated(corpus, rng));
    std::printf("fuzz: %zu corpus inputs and %ld generated, %ld commands sent, %ld unload "
                "commands left out, %ld inputs whose sessions did not stop\n",
                corpus.size(), count, r.ops, r.skipped, failed);
    return failed == 0 ? 0 : 1;
}
