// SPDX-License-Identifier: GPL-2.0
// The extents of a store that lives on the snapshotted device. The tool
// allocates and writes the store in full before the start and hands its
// extents over before the IO thread starts; the IO thread then moves the
// store's blocks to and from those sectors of the device itself, so that it
// never needs the file system (its journal, allocator or freeze) to serve a
// copy, and the interception lets writes into exactly those blocks pass
// uncopied for this session alone: they held the store at the freeze.
#pragma once

#include "platform/types.h"

struct cow_session;
struct store_extent;
struct store_extents_request;

#define VSK_STORE_EXTENTS_MAX 65536U // a store in more pieces is refused

// One extent in device blocks, for the write path's lookup.
struct store_run {
    u64 first_block; // of the session's numbering (from the partition's start)
    u64 blocks;
};

struct store_map {
    u64 store_bytes;
    u32 count;
    u32 block_size;
    struct store_extent *by_file; // count entries, in file order, covering the store
    struct store_run *by_block;   // count entries, by device block, not overlapping
};

// A map of count zeroed extents for the caller to fill, or NULL. May sleep.
struct store_map *new_store_map(u32 count, u64 store_bytes, u32 block_size);
// Checks the filled extents (in file order, covering the store in whole
// blocks, on the device of device_bytes, not overlapping) and sorts them for
// the write path: 0, or -EINVAL after a log line. Does not sleep.
int store_map_check(struct store_map *map, u64 device_bytes);
// Command 46: hands the session its store's extents. 0, or a negative errno
// after a log line. May sleep.
int handle_ioctlSetStoreExtents(unsigned long arg);

// True when block (the session's numbering) held the session's own store at
// the freeze. Does not sleep.
bool store_map_holds(const struct store_map *map, u64 block);
// The device sector (the session's numbering) of the store's bytes from pos
// on, when all len of them lie in one extent: true. Does not sleep.
bool store_map_sector(const struct store_map *map, u64 pos, u32 len, sector_t *sector);
// Frees the map; NULL is none. Does not sleep.
void free_store_map(struct store_map *map);

struct bio_vec;
struct file;

// Whether file is still the store map describes: a regular file of the
// session's device, immutable, of the mapped size. Otherwise its blocks may
// belong to another file by now: the session fails ("STORE CHANGED") after a
// log line, and false. Does not sleep.
bool store_still_mapped(struct cow_session *cs, const struct store_map *map, struct file *file);
// Moves one piece (within a page) between the store's bytes at pos and the
// device itself, waiting for the device: the piece's length, or 0 after a
// log line. May sleep.
int store_device_transfer(struct cow_session *cs, const struct store_map *map, int rw,
                          struct bio_vec *piece, u64 pos);
