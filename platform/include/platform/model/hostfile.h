/* SPDX-License-Identifier: GPL-2.0 */
// Model control: real host files opened by user processes of the model. A
// test picks the method set a file offers (plain read/write, iterator
// methods only, or both), whether it has fallocate, a size limit that makes
// writes fail with -ENOSPC, injected IO errors, and a delay per call.
//
// Writes beyond the size limit follow the kernel's short-write rule: a write
// that can store some bytes before the limit stores them and returns that
// short count; one that cannot store any returns -ENOSPC.
//
// Every method checks the file's own f_mode as read(2), write(2) and
// fallocate(2) do: reading a file not opened for reading, or writing or
// allocating in one not opened for writing, gives -EBADF.
#pragma once

#include <atomic>

#include "platform/fs.h"

enum hostfile_methods {
    HOSTFILE_BOTH,  // read, write, read_iter and write_iter
    HOSTFILE_PLAIN, // read and write only
    HOSTFILE_ITER,  // read_iter and write_iter only
};

// Counters a test or benchmark keeps across the file's life (calls of the
// file's methods, whichever method set, and the bytes they moved).
struct hostfile_counters {
    std::atomic<long> reads{0};
    std::atomic<long> writes{0};
    std::atomic<long> fallocates{0};
    std::atomic<long> bytes_read{0};
    std::atomic<long> bytes_written{0};
};

struct hostfile_options {
    enum hostfile_methods methods = HOSTFILE_BOTH;
    bool fallocate = true; // offer f_op->fallocate
    // fallocate modes (FALLOC_FL_* bits) answered with -EOPNOTSUPP as a file
    // system without them would, whatever the host supports.
    int fallocate_unsupported = 0;
    long long size_limit = -1; // bytes the file may grow to; < 0 for no limit
    long fail_write_nth = 0;   // the nth write call (1 = first) fails with -EIO; 0 never
    long fail_read_nth = 0;    // the nth read call fails with -EIO; 0 never
    // A slower medium: every read, write and fallocate call sleeps for
    // delay_ns plus delay_ns_per_kib for each KiB it moved (fallocate: none),
    // in model time, after doing its work.
    long long delay_ns = 0;
    long long delay_ns_per_kib = 0;
    struct hostfile_counters *counters = nullptr; // optional, owned by the caller
    // The model file system the file lives on (its i_sb), or nullptr. Its
    // writes then need that file system's freeze protection: write(2) takes
    // it, a caller of the methods must take it (file_start_write).
    struct super_block *sb = nullptr;
};

// Opens (O_CREAT: creates) the host file at path for the calling process and
// installs it: the descriptor, or a negative errno. opts nullptr: defaults.
int hostfile_open(const char *path, unsigned int flags, umode_t mode,
                  const struct hostfile_options *opts);
// The same, as a file with one reference that is not installed; ERR_PTR on failure.
struct file *hostfile_open_file(const char *path, unsigned int flags, umode_t mode,
                                const struct hostfile_options *opts);
// True when file is a host file of this model.
bool hostfile_is_host_file(const struct file *file);
// The host descriptor behind a host file (for tests that inspect it), or -1.
int hostfile_host_fd(const struct file *file);

// sys_open of a path that is no device node opens a host file, with default
// options unless a test set others here (copied; nullptr: the defaults again).
// This also puts host files back as the fallback opener when something else
// had replaced them. Paths under /dev/ are never host files: -ENOENT.
void hostfile_install_fallback(const struct hostfile_options *defaults);
