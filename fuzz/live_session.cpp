// SPDX-License-Identifier: GPL-2.0
// The live session: partition 1 of one RAM disk, blocks stamped before the
// start, written again afterwards; the snapshot must show the first stamps.
#include "fuzz/live_session.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/snapshot_machine.h"

#include "platform/model/simfs.h"

namespace fuzz {
namespace {

constexpr u64 FIRST_BLOCK = 1;
constexpr u64 BLOCKS = 16;

struct live_state {
    std::unique_ptr<snapshot_machine> machine;
    tool_session session;
    session_info info = {}; // as listed when it started
    u32 frozen_generation = 0;
    u32 generation = 0;
};

live_state &live() {
    static live_state s;
    return s;
}

bool write_all(u32 generation) {
    const machine_partition &part = live().machine->parts[0];
    for (u64 b = FIRST_BLOCK; b < FIRST_BLOCK + BLOCKS; b++)
        if (simfs_write_stamp(part.sb, b, generation) != 0)
            return false;
    return true;
}

bool listed_info(int id, session_info *out) {
    session_info infos[SESSION_LIST_ENTRIES] = {};
    if (control_ioctl(IOCTL_GET_VK_LIST, infos) != 0)
        return false;
    for (const session_info &info : infos)
        if (info.session_id == id) {
            *out = info;
            return true;
        }
    return false;
}

// The stored backing file name tells the live session from one an input
// started under the same number: every start of the harness has a base of
// its own. The clock that times the freeze is too coarse to tell them apart.
bool is_live(int id) {
    live_state &l = live();
    if (!l.session.id || id != l.session.id)
        return false;
    string_request req = {};
    req.session_id = id;
    if (control_ioctl(IOCTL_GET_BACKING_FILE, &req) != 0)
        return false;
    req.text[sizeof(req.text) - 1] = 0;
    return l.session.backing_path == req.text;
}

} // namespace

void live_machine_setup() {
    machine_options mo;
    mo.disk_bytes = 16ULL << 20;
    live().machine = std::make_unique<snapshot_machine>(mo);
    if (!live().machine->ok())
        abort();
}

int live_module_load() {
    return live().machine->load();
}

int live_module_unload() {
    return live().machine->unload();
}

void live_machine_teardown() {
    live().machine.reset();
}

bool live_session_ensure(std::string *why) {
    live_state &l = live();
    session_info now;
    if (l.session.id && listed_info(l.session.id, &now) && is_live(l.session.id))
        return true;
    session_forget(&l.session); // stopped by an input: its IO thread has returned
    l.frozen_generation = ++l.generation;
    if (!write_all(l.frozen_generation)) {
        *why = "a write of the live disk failed";
        return false;
    }
    session_options opts;
    opts.buffer_size = 64 << 10;
    opts.label = "fuzz-live";
    if (!session_start(*l.machine, l.machine->parts[0], opts, &l.session) ||
        !listed_info(l.session.id, &l.info)) {
        *why = "start " + std::to_string(l.session.start_result) + ", thread wait " +
               std::to_string(l.session.wait_result) + ", IO thread " +
               std::to_string(l.session.io_result.load()) + " " + l.session.last_error;
        return false;
    }
    return true;
}

void live_session_forget() {
    live_state &l = live();
    session_info now;
    // Still serving (the unload command did not get to it): stop it first,
    // so that its IO thread returns and can be joined.
    if (l.session.id && listed_info(l.session.id, &now) && is_live(l.session.id))
        session_stop(&l.session);
    session_forget(&l.session);
}

bool live_session_is(const session_info &info) {
    return is_live(info.session_id);
}

bool live_session_verify(std::string *why) {
    live_state &l = live();
    if (!l.session.id) {
        *why = "no live session";
        return false;
    }
    if (!write_all(++l.generation)) {
        *why = "a write of the live disk failed";
        return false;
    }
    std::string error = session_error(l.session.id);
    if (!error.empty()) {
        *why = "the session failed: " + error;
        return false;
    }
    std::vector<char> buf(4096);
    for (u64 b = FIRST_BLOCK; b < FIRST_BLOCK + BLOCKS; b++) {
        u64 block;
        u32 generation;
        if (snapshot_read(l.session.id, b * 4096, buf.data(), buf.size()) != 0 ||
            !simfs_stamp_decode(buf.data(), buf.size(), &block, &generation) || block != b ||
            generation != l.frozen_generation) {
            *why = "snapshot block " + std::to_string(b) + " differs from its frozen state";
            return false;
        }
    }
    return true;
}

void live_session_stop() {
    if (live().session.id && session_stop(&live().session) != 0)
        abort();
}

} // namespace fuzz
