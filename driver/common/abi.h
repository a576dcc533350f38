// SPDX-License-Identifier: GPL-2.0
// What user space sees of the driver: the command set of the control device
// and its byte-exact records, change records included. The tool, vskctl, the
// fuzzer and the driver all include this one header.
//
// These records are shared with existing user-space tools: sizes, offsets and
// command values are fixed, and each is pinned by static_asserts below. Each
// command's handler is named in the one switch of driver/control/dispatch.cpp.
#pragma once

#include "platform/types.h"

#define VSK_IOC_WRITE 1U
#define VSK_IOC_TYPE 0x2A // '*'
#define VSK_IOW(nr, size)                                                                          \
    ((VSK_IOC_WRITE << 30) | (((u32)(size)&0x3FFFU) << 16) | (VSK_IOC_TYPE << 8) | (u32)(nr))

#define SNAPSHOT_REQUEST_SIZE 12616
#define SESSION_INFO_SIZE 72
#define SESSION_LIST_ENTRIES 16
#define VSK_TEXT_SIZE 4096
#define VSK_LABEL_SIZE 256

// Command values: the dispatcher compares all 32 bits.
#define IOCTL_START_VK VSK_IOW(21, SNAPSHOT_REQUEST_SIZE)
#define IOCTL_STOP_VK VSK_IOW(22, SNAPSHOT_REQUEST_SIZE)
#define IOCTL_GET_VK_LIST VSK_IOW(23, SESSION_INFO_SIZE)
#define IOCTL_GET_VK_DEV VSK_IOW(25, SNAPSHOT_REQUEST_SIZE)
#define IOCTL_GET_DEV_PATH VSK_IOW(26, 4100)
#define IOCTL_GET_BACKING_FILE VSK_IOW(27, 4100)
#define IOCTL_GET_SESSION_ERROR VSK_IOW(28, 4100)
#define IOCTL_GET_CHANGED_RECORDS VSK_IOW(29, 24)
#define IOCTL_UNBLOCK_CHANGE_RECORDS VSK_IOW(30, 4)
#define IOCTL_LIST_LOKCS VSK_IOW(31, 4)
#define IOCTL_GET_VERSION VSK_IOW(32, 8)
#define IOCTL_GET_VK_LIST2 VSK_IOW(33, 16)
#define IOCTL_GET_VK_LIST_COUNT VSK_IOW(34, 4)
#define IOCTL_UNLOAD VSK_IOW(35, 4)
#define IOCTL_ERROR_CTS VSK_IOW(36, 4)
#define IOCTL_SET_COW_FILE VSK_IOW(37, 4104)
#define IOCTL_START_VK2 VSK_IOW(38, SNAPSHOT_REQUEST_SIZE)
#define IOCTL_RUN_IO_THREAD VSK_IOW(39, 24)
#define IOCTL_THREAD_WAIT_TIMEOUT VSK_IOW(40, SNAPSHOT_REQUEST_SIZE)
#define IOCTL_NO_THREAD_SHUTDOWN VSK_IOW(41, SNAPSHOT_REQUEST_SIZE)
#define IOCTL_GET_CHANGED_RECORDS_V2 VSK_IOW(42, 24)
#define IOCTL_SET_DEFAULT_REQUEST_FN_ABS VSK_IOW(44, 8)
#define IOCTL_SET_GET_TASK_IOPRIO_FN VSK_IOW(45, 8)
#define IOCTL_SET_STORE_EXTENTS VSK_IOW(46, 24)

static_assert(IOCTL_START_VK == 0x71482A15);
static_assert(IOCTL_STOP_VK == 0x71482A16);
static_assert(IOCTL_GET_VK_LIST == 0x40482A17);
static_assert(IOCTL_GET_VK_DEV == 0x71482A19);
static_assert(IOCTL_GET_DEV_PATH == 0x50042A1A);
static_assert(IOCTL_GET_BACKING_FILE == 0x50042A1B);
static_assert(IOCTL_GET_SESSION_ERROR == 0x50042A1C);
static_assert(IOCTL_GET_CHANGED_RECORDS == 0x40182A1D);
static_assert(IOCTL_UNBLOCK_CHANGE_RECORDS == 0x40042A1E);
static_assert(IOCTL_LIST_LOKCS == 0x40042A1F);
static_assert(IOCTL_GET_VERSION == 0x40082A20);
static_assert(IOCTL_GET_VK_LIST2 == 0x40102A21);
static_assert(IOCTL_GET_VK_LIST_COUNT == 0x40042A22);
static_assert(IOCTL_UNLOAD == 0x40042A23);
static_assert(IOCTL_ERROR_CTS == 0x40042A24);
static_assert(IOCTL_SET_COW_FILE == 0x50082A25);
static_assert(IOCTL_SET_STORE_EXTENTS == 0x40182A2E);
static_assert(IOCTL_START_VK2 == 0x71482A26);
static_assert(IOCTL_RUN_IO_THREAD == 0x40182A27);
static_assert(IOCTL_THREAD_WAIT_TIMEOUT == 0x71482A28);
static_assert(IOCTL_NO_THREAD_SHUTDOWN == 0x71482A29);
static_assert(IOCTL_GET_CHANGED_RECORDS_V2 == 0x40182A2A);
// Every assigned command, in number order: for tables that go through them all.
#define VSK_ASSIGNED_COMMANDS                                                                      \
    IOCTL_START_VK, IOCTL_STOP_VK, IOCTL_GET_VK_LIST, IOCTL_GET_VK_DEV, IOCTL_GET_DEV_PATH,        \
        IOCTL_GET_BACKING_FILE, IOCTL_GET_SESSION_ERROR, IOCTL_GET_CHANGED_RECORDS,                \
        IOCTL_UNBLOCK_CHANGE_RECORDS, IOCTL_LIST_LOKCS, IOCTL_GET_VERSION, IOCTL_GET_VK_LIST2,     \
        IOCTL_GET_VK_LIST_COUNT, IOCTL_UNLOAD, IOCTL_ERROR_CTS, IOCTL_SET_COW_FILE,                \
        IOCTL_START_VK2, IOCTL_RUN_IO_THREAD, IOCTL_THREAD_WAIT_TIMEOUT, IOCTL_NO_THREAD_SHUTDOWN, \
        IOCTL_GET_CHANGED_RECORDS_V2, IOCTL_SET_DEFAULT_REQUEST_FN_ABS,                            \
        IOCTL_SET_GET_TASK_IOPRIO_FN
static_assert(IOCTL_SET_DEFAULT_REQUEST_FN_ABS == 0x40082A2C);
static_assert(IOCTL_SET_GET_TASK_IOPRIO_FN == 0x40082A2D);

// snapshot_request flags
#define CHANGE_TRACKING 0x1U
#define SESSION_STARTED 0x2U
#define USER_SPACE_FILE 0x4U

struct snapshot_request {
    s32 session_id;
    s32 major;
    s32 minor;
    u32 flags;
    s32 session_count;
    char label[VSK_LABEL_SIZE];
    char real_device_path[VSK_TEXT_SIZE];
    char backing_file[VSK_TEXT_SIZE];
    char extra_path[VSK_TEXT_SIZE];
    u8 gap0[4];
    s64 snapshot_time;
    s64 user_data;
    s64 freeze_sec;
    s64 freeze_nsec;
    s64 frozen_sec;
    s64 frozen_nsec;
};
static_assert(sizeof(struct snapshot_request) == SNAPSHOT_REQUEST_SIZE);
static_assert(offsetof(struct snapshot_request, session_id) == 0);
static_assert(offsetof(struct snapshot_request, major) == 4);
static_assert(offsetof(struct snapshot_request, minor) == 8);
static_assert(offsetof(struct snapshot_request, flags) == 12);
static_assert(offsetof(struct snapshot_request, session_count) == 16);
static_assert(offsetof(struct snapshot_request, label) == 20);
static_assert(offsetof(struct snapshot_request, real_device_path) == 276);
static_assert(offsetof(struct snapshot_request, backing_file) == 4372);
static_assert(offsetof(struct snapshot_request, extra_path) == 8468);
static_assert(offsetof(struct snapshot_request, gap0) == 12564);
static_assert(offsetof(struct snapshot_request, snapshot_time) == 12568);
static_assert(offsetof(struct snapshot_request, user_data) == 12576);
static_assert(offsetof(struct snapshot_request, freeze_sec) == 12584);
static_assert(offsetof(struct snapshot_request, freeze_nsec) == 12592);
static_assert(offsetof(struct snapshot_request, frozen_sec) == 12600);
static_assert(offsetof(struct snapshot_request, frozen_nsec) == 12608);

struct session_info {
    s32 session_id;
    u8 gap0[4];
    s64 snapshot_time;
    u8 gap1[8];
    u64 block_size;
    s64 freeze_sec;
    s64 freeze_nsec;
    s64 frozen_sec;
    s64 frozen_nsec;
    u32 flags;
    s32 error;
};
static_assert(sizeof(struct session_info) == SESSION_INFO_SIZE);
static_assert(offsetof(struct session_info, session_id) == 0);
static_assert(offsetof(struct session_info, snapshot_time) == 8);
static_assert(offsetof(struct session_info, block_size) == 24);
static_assert(offsetof(struct session_info, freeze_sec) == 32);
static_assert(offsetof(struct session_info, freeze_nsec) == 40);
static_assert(offsetof(struct session_info, frozen_sec) == 48);
static_assert(offsetof(struct session_info, frozen_nsec) == 56);
static_assert(offsetof(struct session_info, flags) == 64);
static_assert(offsetof(struct session_info, error) == 68);

struct session_list_request {
    s32 count;
    u8 gap0[4];
    u64 entries; // user address of count session_info entries
};
static_assert(sizeof(struct session_list_request) == 16);
static_assert(offsetof(struct session_list_request, count) == 0);
static_assert(offsetof(struct session_list_request, entries) == 8);

struct string_request {
    s32 session_id;
    char text[VSK_TEXT_SIZE];
};
static_assert(sizeof(struct string_request) == 4100);
static_assert(offsetof(struct string_request, session_id) == 0);
static_assert(offsetof(struct string_request, text) == 4);

struct io_thread_request {
    s32 thread_number;
    s32 session_id;
    s32 fd;
    s32 buffer_size;
    u64 buffer_address;
};
static_assert(sizeof(struct io_thread_request) == 24);
static_assert(offsetof(struct io_thread_request, thread_number) == 0);
static_assert(offsetof(struct io_thread_request, session_id) == 4);
static_assert(offsetof(struct io_thread_request, fd) == 8);
static_assert(offsetof(struct io_thread_request, buffer_size) == 12);
static_assert(offsetof(struct io_thread_request, buffer_address) == 16);

// Where a store that lives on the snapshotted device lies: the tool allocated
// and wrote it in full before the start, so that the IO thread reads and
// writes these sectors of the device itself and never needs the file system.
struct store_extent {
    u64 file_offset;   // bytes into the store
    u64 device_offset; // bytes from the start of the snapshotted device
    u64 length;        // bytes
};
static_assert(sizeof(struct store_extent) == 24);
static_assert(offsetof(struct store_extent, file_offset) == 0);
static_assert(offsetof(struct store_extent, device_offset) == 8);
static_assert(offsetof(struct store_extent, length) == 16);

// Command 46: the store's extents, handed over after the start and before
// the run-IO-thread command, in file order and covering the whole store.
struct store_extents_request {
    s32 session_id;
    u32 count;       // entries at extents
    u64 store_bytes; // the store's size
    u64 extents;     // user address of count store_extent entries
};
static_assert(sizeof(struct store_extents_request) == 24);
static_assert(offsetof(struct store_extents_request, session_id) == 0);
static_assert(offsetof(struct store_extents_request, count) == 4);
static_assert(offsetof(struct store_extents_request, store_bytes) == 8);
static_assert(offsetof(struct store_extents_request, extents) == 16);

struct version_reply {
    u64 major;
    u64 minor;
    u64 patch;
    u64 build;
};
static_assert(sizeof(struct version_reply) == 32);
static_assert(offsetof(struct version_reply, major) == 0);
static_assert(offsetof(struct version_reply, minor) == 8);
static_assert(offsetof(struct version_reply, patch) == 16);
static_assert(offsetof(struct version_reply, build) == 24);

struct function_address_request {
    u64 address;
};
static_assert(sizeof(struct function_address_request) == 8);

struct set_file_request {
    u8 data[4104];
};
static_assert(sizeof(struct set_file_request) == 4104);

// Request and reply of both retrieval commands.
struct crr {
    s32 count;       // in: records wanted, entries of the caller's array
    s32 tracking_ok; // out
    s32 remaining;   // out: records left after this retrieval
    u8 reserved[4];
    u64 entries; // in: user address of count entries
};
static_assert(sizeof(struct crr) == 24);
static_assert(offsetof(struct crr, count) == 0);
static_assert(offsetof(struct crr, tracking_ok) == 4);
static_assert(offsetof(struct crr, remaining) == 8);
static_assert(offsetof(struct crr, reserved) == 12);
static_assert(offsetof(struct crr, entries) == 16);

struct cru_entry { // older form: low 16 bits of the numbers
    u16 major;
    u16 minor;
    u8 zero[4];
    u64 sector;
    u64 sectors;
};
static_assert(sizeof(struct cru_entry) == 24);
static_assert(offsetof(struct cru_entry, minor) == 2);
static_assert(offsetof(struct cru_entry, sector) == 8);
static_assert(offsetof(struct cru_entry, sectors) == 16);

struct cru_entry_v2 {
    u64 major;
    u64 minor;
    u64 sector;
    u64 sectors;
};
static_assert(sizeof(struct cru_entry_v2) == 32);
static_assert(offsetof(struct cru_entry_v2, minor) == 8);
static_assert(offsetof(struct cru_entry_v2, sector) == 16);
static_assert(offsetof(struct cru_entry_v2, sectors) == 24);
