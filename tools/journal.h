// The change journal of vsk track: a text file that only grows, one line per
// fact, each appended with one write and synced. The agent appends the change
// records it fetched ("r MAJOR MINOR SECTOR SECTORS"), a "fetched" line after
// each retrieval, and "broken REASON" when the tracking session reports an
// error; vsk backup appends "image DEV:INODE OFFSET PATH" for each image it
// made, OFFSET being the journal's size before its snapshot started: every
// record past OFFSET is of a write the image may not hold, and every write
// the image does not hold has its record past OFFSET.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "driver/intercept/change_records.h"

namespace vsk {

inline constexpr const char *journal_magic = "vsk-journal 1";

struct journal_image {
    uint64_t offset = 0; // journal bytes before its snapshot started
    std::string file_id; // "DEV:INODE" of the image file
    std::string path;
};

struct journal_state {
    std::string device;    // "MAJOR:MINOR BYTES PATH" as the header names it
    std::string module_id; // the module load the records came from, at the last agent start
    std::vector<std::string> module_ids; // of every agent start
    int agent_pid = 0;                   // of the last agent start; 0 once it stopped
    uint64_t records = 0, fetches = 0;
    std::vector<std::string> broken; // reasons, in order
    std::vector<journal_image> images;
    uint64_t bytes = 0;
};

// Reads the journal; throws usage_error when it is not one.
journal_state read_journal(const std::string &path);
// The records past offset, and the reasons the journal is broken there (a
// "broken" line, or an agent started on another load of the module).
std::vector<cru_entry_v2> journal_records_after(const std::string &path, uint64_t offset,
                                                const std::string &module_id,
                                                std::vector<std::string> &broken);

// Appends text (whole lines) to the journal in one write and syncs it. Throws run_error.
void journal_append(int fd, const std::string &text);
// Opens the journal for appending; throws run_error.
int journal_open_append(const std::string &path);

// "DEV:INODE" of a file; empty when it cannot be read.
std::string file_id(const std::string &path);
// The identity of the module load now: the boot's id and the module's address.
std::string module_identity();
// The pid's command name begins "tkr" (a change-tracking agent runs there).
bool agent_alive(int pid);

} // namespace vsk
