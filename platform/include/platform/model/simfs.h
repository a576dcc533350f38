/* SPDX-License-Identifier: GPL-2.0 */
// Model control: simfs, the model's file system. Mounting makes its super
// block the holder of the device (bd_holder, bd_holder_ops, bd_super). Its
// block size comes from an ext2/3/4 superblock on the device when there is
// one, else from the options.
//
// Writers write whole blocks. Each write passes the super block's write gate
// (sb_start_write), so freeze_bdev drains writes in flight and blocks new
// ones until thaw_bdev. Written blocks stay dirty in memory until a sync
// (simfs_sync, sync_blockdev, the holder's sync, a freeze) writes them to the
// device with bios, through whatever submit path the disk has; or, with
// write_through, each write goes to the device at once.
//
// Stamps: a stamped block holds (block, generation) over and over, so a
// test can tell which write of which block a device block holds.
#pragma once

#include <functional>
#include <vector>

#include "platform/blkdev.h"
#include "platform/fs.h"

#define SIMFS_MAGIC 0x53494d46 // "SIMF"
#define EXT_SUPER_MAGIC 0xEF53

struct simfs_options {
    unsigned int block_size = 4096; // bytes, when the device has no ext superblock
    bool write_through = false;     // write each block to the device within the write
    // Called inside the write gate before a write stores its block; tests
    // use it to hold a write in flight. Runs in the writer's task.
    std::function<void(u64 block)> write_hook;
    // Files (simfs_file_open) take their blocks from here on; 0: the second
    // half of the file system. The first of them holds the journal's commit
    // record.
    u64 files_first_block = 0;
    long journal_commit_ms = 5000; // periodic commit, model time; 0: only when asked
};

// Files: each has a page cache (buffered writes dirty pages; the disk's
// flusher, fsync and sync write them back with bios), blocks allocated at
// writeback inside a journal handle (delayed allocation), and the journal's
// ordering: a write first dirties its inode inside a handle (as
// file_modified does), a handle sets the task's no-fs scope, a commit
// closes the running transaction to new handles until the open ones end,
// then writes back the data of files given blocks in it (ordered data,
// from the journal thread) and its commit record (a flush and FUA write);
// fsync writes the file back and waits for a commit.
struct hostfile_counters;
struct simfs_file_options {
    struct hostfile_counters *counters = nullptr; // write calls and bytes, optional, the caller's
    // Called in the writer's task at the start of each write(), inside the
    // freeze protection and before the journal handle: tests hold a write there.
    std::function<void()> write_hook;
};
// Opens the file name of the file system (O_CREAT creates it, O_TRUNC empties
// it) for the calling process and installs it: the descriptor, or a negative
// errno. Its methods are read, write and fsync. opts nullptr: defaults
// (replaces the options of an existing file otherwise).
int simfs_file_open(struct super_block *sb, const char *name, unsigned int flags,
                    const struct simfs_file_options *opts);
// Removes the file: 0, -ENOENT, or -EPERM when it is immutable. Its cached
// pages go unwritten and its blocks are free for the next allocations,
// lowest first. A descriptor still open keeps an empty file. May sleep.
int simfs_file_unlink(struct super_block *sb, const char *name);
// Cuts the file to 0 bytes, freeing its blocks, as root's truncate: 0,
// -ENOENT, or -EPERM when it is immutable. May sleep.
int simfs_file_truncate(struct super_block *sb, const char *name);
// Sets or clears S_IMMUTABLE (chattr +i / -i): writes, truncation and
// removal then fail with -EPERM. 0 or -ENOENT.
int simfs_file_set_immutable(struct super_block *sb, const char *name, bool immutable);
// The file's extents as FIEMAP reports them (bytes; device offsets from the
// start of the file system's device), adjacent pages merged; empty when a
// page of the file has no block yet.
struct simfs_extent {
    u64 file_offset;
    u64 device_offset;
    u64 length;
};
std::vector<simfs_extent> simfs_file_extents(struct super_block *sb, const char *name);
// The device sector of page index of the file, or -1 when it has no block yet.
long long simfs_file_sector(struct super_block *sb, const char *name, u64 index);

struct simfs_journal_stats {
    long commits; // commits done
    long updates; // handles open now
    bool locked;  // a commit waits for the open handles; new ones wait
    long waited;  // handle starts that waited for a commit
};
struct simfs_journal_stats simfs_journal_get_stats(struct super_block *sb);
// A journal handle of the calling task, as a file system operation holds it.
void simfs_journal_start(struct super_block *sb);
void simfs_journal_stop(struct super_block *sb);
// Asks the journal thread for a commit and returns at once.
void simfs_journal_request_commit(struct super_block *sb);

struct simfs_stats {
    long writes;         // block writes accepted
    long syncs;          // sync calls that wrote something
    long blocks_flushed; // dirty blocks written to the device
    long write_errors;   // device writes that failed
};

// Mounts the device: the super block, or ERR_PTR(-ENXIO when no device,
// -EBUSY when frozen or held, -EINVAL for a bad block size). May sleep.
struct super_block *simfs_mount(dev_t dev, const struct simfs_options *opts);
// Writes back dirty blocks and releases the device: 0, or -EBUSY while it is
// frozen. No writer may be running. May sleep.
int simfs_unmount(struct super_block *sb);

u64 simfs_nr_blocks(struct super_block *sb); // blocks of the file system

// Block IO of the file system's view (dirty blocks included). data holds
// s_blocksize bytes. 0, -EINVAL beyond the end, or -EIO. May sleep.
int simfs_write_block(struct super_block *sb, u64 block, const void *data);
int simfs_read_block(struct super_block *sb, u64 block, void *data);
// Writes the stamp of (block, generation) into block.
int simfs_write_stamp(struct super_block *sb, u64 block, u32 generation);
// Writes back every dirty block: 0, or -EIO when a device write failed (the
// block stays dirty). May sleep.
int simfs_sync(struct super_block *sb);

// Stamp format, for checking device contents directly.
void simfs_stamp_fill(void *buf, size_t len, u64 block, u32 generation);
// True when buf holds one whole stamp; its block and generation then.
bool simfs_stamp_decode(const void *buf, size_t len, u64 *block, u32 *generation);

long simfs_dirty_blocks(struct super_block *sb);
struct simfs_stats simfs_get_stats(struct super_block *sb);
// Writers blocked at the closed write gate, and writers inside it.
long simfs_gate_waiting(struct super_block *sb);
long simfs_gate_active(struct super_block *sb);
bool simfs_is_frozen(struct super_block *sb); // frozen or freezing
