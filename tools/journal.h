// The change journal of vsk track: a text file that only grows, one line per
// fact, each append one write followed by an fsync. Its header names the
// device ("device MAJOR:MINOR BYTES PATH"); the agent appends "agent PID
// started MODULE" (MODULE: the module load it reads from), the change records
// it fetched ("r MAJOR MINOR SECTOR SECTORS"), "fetched REMAINING" after each
// retrieval and "broken REASON" when the tracking session reports an error;
// vsk backup appends "image FILE OFFSET MODULE PATH" for each image it made,
// OFFSET being the journal's size before its snapshot started: every write
// the image does not hold has its record past OFFSET, unless a line past
// OFFSET says the journal is broken or the module was loaded again.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/intercept/change_records.h"
#include "tools/control.h"

namespace vsk {

inline constexpr const char *journal_magic = "vsk-journal 1";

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
    std::vector<journal_image> images;
    uint64_t bytes = 0; // of whole lines
};

// Reads the journal; throws usage_error when it is none.
journal_state read_journal(const std::string &path);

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
    // A new journal of the device at path; throws usage_error when path exists.
    static void create(const std::string &path, const std::string &identity);

  private:
    int fd_;
    std::function<int(int)> sync_;
};

// One retrieval of the change-tracking agent (up to batch records, waiting
// for them or an unblock) appended to the journal, with a "broken" line when
// the tracking reports an error it had not reported yet; reported carries
// that over to the next round, and a whole tracking again clears it.
void journal_agent_round(const control_device &ctl, journal_file &journal, bool &reported,
                         int batch = 4096);
// Waits (unblocking the agent's retrieval) until a retrieval begun after this
// call left no records queued. Throws run_error after 30 s.
void wait_for_journal_agent(const control_device &ctl, const std::string &journal);

// Before a new agent starts: when the last one ended without its "stopped"
// line (killed), the records it had fetched but not written may be lost, and
// the journal is marked broken.
void mark_unstopped_agent(const std::string &path, const journal_state &st);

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
