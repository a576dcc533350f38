// SPDX-License-Identifier: GPL-2.0
// Placement of saved blocks in the backing file: one slot per 128 KiB chunk of
// the device, handed out in first-write order and zeroed when handed out. The
// file is no image of the device and has no header. Only the IO thread runs
// this code; its placement state and windows need no lock.
#pragma once

#include "driver/store/user_buffer.h"
#include "platform/bio.h"
#include "platform/types.h"

struct cow_session;
struct extent_map;
struct file;

#define VSK_CHUNK_SIZE 131072U // bytes of the device per backing-store slot

// Bytes done for a piece of at most one page at a partition-relative sector,
// or -1: one aligned block goes whole, anything else sector by sector. May sleep.
int processBVEC(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                int rw, sector_t sector, struct bio_vec *bvec);
// One aligned block at sector: the block size, or 0 after a log line. May sleep.
int processBlocks(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                  struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                  int rw, sector_t sector, struct bio_vec *bvec);
// One block by number: the window transfer's result, or -1 when it cannot be
// placed (read before any write of its chunk, no extent, no zeroing). May sleep.
int processBlock(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                 struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                 int rw, u64 block, struct bio_vec *bvec);
// Whole sectors one at a time: the bytes done (possibly short), or -1 when a
// sector cannot be placed. May sleep.
int processSectors(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                   struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                   int rw, sector_t sector, struct bio_vec *bvec);
// 1 when count blocks of block_size bytes from pos on read as zeros: by
// fallocate when the file can, else by zero blocks written through ub. May sleep.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, u32 block_size, u32 count);
// The window for a transfer: write_ub for writes and for reads wholly inside
// its valid bytes, read_ub for every other read. Does not sleep.
struct user_buffer *pickUB(int rw, loff_t pos, long len, struct user_buffer *read_ub,
                           struct user_buffer *write_ub);
