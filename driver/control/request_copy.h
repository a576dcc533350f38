// SPDX-License-Identifier: GPL-2.0
// Kernel copies of fixed-size command records: allocated zeroed, copied in
// whole, copied back whole where the command replies, then freed.
#pragma once

#include "platform/types.h"

struct snapshot_request;
struct string_request;

// The record at arg, or NULL after the allocation or copy-in line. May sleep.
struct snapshot_request *snapshot_request_in(unsigned long arg);
struct string_request *string_request_in(unsigned long arg);

// 0 copied back, 1 not (nothing logged: each command says what it logs). May sleep.
int request_out(unsigned long arg, const void *req, size_t size);
