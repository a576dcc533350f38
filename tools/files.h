// SPDX-License-Identifier: GPL-2.0
// The host files and folders a run writes: its scratch folder, outputs put
// in place only when complete, and the checks made on both before any work.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/interrupt.h"

namespace vsk {

// Reads len bytes at off of fd, going on after short reads; false at the
// file's end or an error (errno then says which).
bool pread_full(int fd, void *buf, size_t len, uint64_t off);

// $TMPDIR, else /tmp: where scratch goes without --scratch.
std::string default_scratch_parent();

// A fresh folder "<parent>/<prefix>PID-XXXXXX" for a run's large temporary files
// (the machine's disk copy, backing files, images before they are kept),
// removed with its contents by the destructor, and by a forced exit.
class scratch_dir {
  public:
    scratch_dir(const std::string &parent, const std::string &prefix); // throws run_error
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Host storage its files occupy now (their allocated blocks).
    uint64_t allocated_bytes() const;
    // Removes it now (large files can take the host's file system seconds).
    void remove();

  private:
    std::string path_;
    std::unique_ptr<cleanup_path> registered_;
    int lock_fd_ = -1; // an flock held for the run's life: not a leftover
};

// A file written under a hidden name beside path (".NAME.vsk-PID-XXXXXX",
// PID the writing process's) and renamed over path
// only by commit(), after an fsync of its data and followed by one of the
// folder: a crash or a failure never leaves a half-written file under path.
// The destructor removes the partial file unless it was committed.
class atomic_output {
  public:
    explicit atomic_output(const std::string &path); // throws run_error
    ~atomic_output();
    atomic_output(const atomic_output &) = delete;
    atomic_output &operator=(const atomic_output &) = delete;

    const std::string &partial_path() const { return partial_; }
    void commit(); // throws run_error
    bool committed() const { return committed_; }

  private:
    std::string path_, partial_;
    std::unique_ptr<cleanup_path> registered_;
    int lock_fd_ = -1; // an flock on the partial file held for the run's life
    bool committed_ = false;
};

// fsync of a folder, so that the names made in it are on the disk. Throws run_error.
void sync_dir(const std::string &dir);

// Creates path (mode 0644) or empties it. Throws run_error.
void create_output_file(const std::string &path);

// Moves a finished file into a folder (a rename, or a copy where the folder
// is on another file system), synced. Throws run_error.
void move_into(const std::string &file, const std::string &dir);

// Throws usage_error naming flag unless dir is a folder this process can
// create files in (tried, not guessed from the mode bits).
void check_writable_dir(const std::string &flag, const std::string &dir);

// What a run killed with SIGKILL leaves in a folder: its hidden partial
// outputs and its empty backing-file folders ("vsk-store-PID-XXXXXX"), both
// named with the pid of a process that is gone, and not locked (a live run
// holds an flock on each, which also guards them from a search on another
// host sharing the folder, where the pid means nothing). Removes those of dir and
// writes a line for each to note; returns how many. A folder that still
// holds a file is left: a session left behind may still use it (vsk stop).
int remove_leftovers(const std::string &dir, std::ostream &note);

// The folders where host backups wrote, kept in a small file of /run/vsk
// (gone at a reboot), so that vsk status can look for leftovers there too.
void remember_folder(const std::string &dir, const std::string &registry = "/run/vsk/folders");
std::vector<std::string> remembered_folders(const std::string &registry = "/run/vsk/folders");

// Bytes a run may write into a folder at most.
struct space_need {
    std::string flag; // the option that names the folder, for the message
    std::string dir;
    uint64_t bytes = 0;
};
// Throws usage_error when a file system has less free space than the needs
// placed on it together, with both figures.
void check_free_space(const std::vector<space_need> &needs);

} // namespace vsk
