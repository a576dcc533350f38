// SPDX-License-Identifier: GPL-2.0
// The change journal of vsk track: a text file of one line per fact, each
// append one write of whole lines followed by an fsync, under the file's
// lock. Every line after the first ("vsk-journal 2") ends with " ~" and a
// checksum of it and of the line before, so an edit, a cut or a file put
// together from others reads as damaged. Its header names the device
// ("device MAJOR:MINOR BYTES PATH"); the host's agent appends "agent PID
// started MODULE" (MODULE: the module load it reads from) when it begins to
// keep the journal and "agent PID stopped" when it ends, the change records
// of the device ("r MAJOR MINOR SECTOR SECTORS"), "fetched REMAINING" after a
// retrieval and "broken REASON" when changes may be missing; vsk backup
// appends "image FILE OFFSET MODULE PATH" for each image it made, OFFSET being
// the journal's size before its snapshot started: every write the image does
// not hold has its record past OFFSET, unless a line past OFFSET says the
// journal is broken or the module was loaded again. After each backup the
// agent rewrites the journal to what its images still need ("fetches N
// REMAINING" keeps the count of retrievals).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/common/abi.h"
#include "tools/control.h"

namespace vsk {

inline constexpr const char *journal_magic = "vsk-journal 2";

struct journal_image {
    uint64_t offset = 0;   // journal bytes before its snapshot started
    std::string file_id;   // as file_id() named the image when it was noted
    std::string module_id; // the module load its snapshot was taken on
    std::string path;
};

struct journal_state {
    std::string device;    // "MAJOR:MINOR BYTES PATH" as the header names it
    std::string module_id; // of the last agent start
    int agent_pid = 0;     // of the last agent start; 0 once it stopped
    uint64_t records = 0, fetches = 0;
    int64_t last_remaining = -1;     // of the last retrieval; -1 before the first
    std::vector<std::string> broken; // reasons, in order
    uint64_t last_broken_end = 0;    // offset after the last "broken" line
    std::vector<journal_image> images;
    uint64_t bytes = 0; // of whole lines
};

// Reads the journal; throws usage_error when it is none or it is damaged.
journal_state read_journal(const std::string &path);
// Why the next backup with the journal must be a full one (a "broken" line
// past the newest image, or no image, or the module loaded since it was
// taken: module_now); empty when an incremental on the newest image can be
// taken. A full backup starts a new epoch: older "broken" lines no longer count.
std::string journal_needs_full(const journal_state &st, const std::string &module_now);

// "MAJOR:MINOR BYTES PATH": a device as the journal names it.
std::string device_identity(uint64_t major, uint64_t minor, uint64_t bytes,
                            const std::string &path);
// Throws usage_error unless the journal is one of that device (its number
// and size: a boot and a module load, which the images' module identity
// covers, are the time in which a number names one device).
void check_journal_device(const journal_state &st, const std::string &journal,
                          const std::string &identity);
// The image the journal noted for the file at base (the same file, unchanged
// since); throws usage_error when there is none.
const journal_image &find_base_image(const journal_state &st, const std::string &journal,
                                     const std::string &base);

// Every change since an image, or why the journal cannot tell them.
struct journal_changes {
    std::vector<cru_entry_v2> records; // past the image's offset
    std::string broken;                // empty: the records are complete
};
// module_now: the module load the next snapshot is taken on.
journal_changes changes_since(const std::string &path, const journal_image &base,
                              const std::string &module_now);

// The journal open for appending. Each append is one write of whole lines,
// then sync(fd) (fsync by default); a failure of either throws run_error.
class journal_file {
  public:
    explicit journal_file(const std::string &path, std::function<int(int)> sync = {});
    ~journal_file();
    journal_file(const journal_file &) = delete;
    journal_file &operator=(const journal_file &) = delete;

    void append(const std::string &lines);
    // False once the file it appends to is no longer the one at path
    // (deleted, or another file put there).
    bool still_at(const std::string &path) const;
    uint64_t size() const;
    // Opens the file at its path again (after a rewrite put another there).
    void reopen();
    // A new journal of the device at path; throws usage_error when path exists.
    static void create(const std::string &path, const std::string &identity);

  private:
    void write_all(const std::string &text);

    std::string path_;
    int fd_;
    std::function<int(int)> sync_;
};

// The journals one agent keeps: the host has one agent, which takes every
// change record and appends it to the journal of its device (major:minor,
// as the journal's header names it). Records of a device no journal tracks
// are counted and dropped, with a line to log at the first and each time a
// device's count doubles.
struct routed_journal {
    uint64_t major = 0, minor = 0;
    std::string path;
    std::unique_ptr<journal_file> file;
    // Its "broken" line for the tracking's error is written, and nothing but
    // the agent wrote to it since (a backup notes its image there).
    bool reported = false;
    uint64_t own_size = 0; // the file's size after the agent's last append
};
struct journal_router {
    std::vector<routed_journal> journals;
    // Dropped records by device number (major << 20 | minor) since the agent
    // started: a journal that joins later has lost those of its device.
    std::map<uint64_t, uint64_t> dropped;
    std::function<void(const std::string &)> log; // one line, without its line break
};

// The device number of a journal: its header's MAJOR:MINOR.
bool journal_device_number(const journal_state &st, uint64_t &major, uint64_t &minor);
// Adds the journal at path to what the router keeps; "agent PID started
// MODULE" goes into it, and a "broken" line when the agent dropped records
// of its device before (it was not kept meanwhile). Throws usage_error when
// the router keeps it (or another journal of its device) already.
void join_journal(journal_router &r, const std::string &path, int pid, const std::string &module);

// One retrieval of the agent (up to batch records, waiting for them or an
// unblock), each record appended to its device's journal. A retrieval that
// reports the tracking in error puts a "broken" line into every journal that
// has not had one since the tracking was last whole or since an image was
// noted in it: the driver does not say which device's tracking is in error,
// so while any is, no journal is trusted. A retrieval that ended short (unblocked)
// or that gave a journal records puts "fetched REMAINING" into it.
void journal_agent_round(const control_device &ctl, journal_router &r, int batch = 4096);
// Waits (unblocking the agent's retrieval) until a retrieval begun after this
// call left no records queued. Throws run_error after 30 s.
void wait_for_journal_agent(const control_device &ctl, const std::string &journal);

// Before a new agent starts: when the last one ended without its "stopped"
// line (killed), the records it had fetched but not written may be lost, and
// the journal is marked broken.
void mark_unstopped_agent(const std::string &path, const journal_state &st);

// Held by a backup from its first look at the journal until its image is
// noted (the offsets it reads and notes are of this file): the agent's
// rewrite leaves a held journal alone. Throws usage_error when it cannot be
// opened.
class journal_hold {
  public:
    explicit journal_hold(const std::string &path);
    ~journal_hold();
    journal_hold(const journal_hold &) = delete;
    journal_hold &operator=(const journal_hold &) = delete;

  private:
    int fd_;
};

// Rewrites the journal to what its images still need: for each image whose
// file is still there unchanged, the merged ranges written since it (and a
// "broken" line when its changes are not complete); records before the
// oldest such image, and images gone or changed, are left out. Beside it,
// synced, renamed over it. False (untouched) when a backup holds it.
bool compact_journal(const std::string &path);
// Asks the agent at pid to rewrite its journals (SIGUSR1; it looks between
// retrievals, so its waiting one is unblocked too).
void ask_for_compaction(int pid);

// The file's identity as an image noted in the journal: device, inode and
// modification time; empty when it cannot be read.
std::string file_id(const std::string &path);
// The identity of the module load now: the boot, the module's sysfs node and
// its address; "none" when it is not loaded.
std::string module_identity();
// The pid's command name begins "tkr" (a change-tracking agent runs there).
bool agent_alive(int pid);

// The agents of vsk track running on this host, with their journals (as
// absolute paths), and a journal's state as vsk track status and vsk status
// show it (host_track.cpp).
struct running_agent {
    int pid = 0;
    std::string journal;
};
std::vector<running_agent> running_agents();
nlohmann::json journal_json(const std::string &path, const journal_state &st);
void print_journal(const std::string &path, const journal_state &st, std::ostream &out);

} // namespace vsk
