// SPDX-License-Identifier: GPL-2.0
// Commands that show the running sessions. None of them changes a session;
// they hold session_list_lock while they read one, and copy to user space
// only after releasing it.
#pragma once

#include "platform/types.h"

struct session_info;
struct string_request;

// Command 23: up to 16 entries in a 1152-byte buffer; 0, or -1. May sleep.
int handle_ioctlGetVKList(unsigned long arg);
// Command 33: the caller's count of entries; 0, or -1. May sleep.
int handle_ioctlGetVKList2(unsigned long arg);
// Fills at most count entries, oldest session first; 0. Takes session_list_lock.
int ioctl_get_session_list(struct session_info *buffer, s32 count);

// Command 25: the id of the first session of a device; 0 found, -1 otherwise. May sleep.
int handle_ioctlGetVKDev(unsigned long arg);
// Commands 26, 27, 28: a session's device path, backing file name, error text.
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
// Workers on the kernel copy: 0 found, 255 not (26, 27); always 0 (28).
// Take session_list_lock.
int ioctl_get_real_device_path(struct string_request *req);
int ioctl_get_backing_file(struct string_request *req);
int ioctl_get_session_error(struct string_request *req);
// Command 31: one log line per session with an IO thread; 0.
int handle_ioctlListLokcs(unsigned long arg);
void ioctl_list_locks(void);
