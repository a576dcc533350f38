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
};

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
