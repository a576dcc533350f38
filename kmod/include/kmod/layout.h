/* SPDX-License-Identifier: GPL-2.0 */
// Kernel records as C++ sees them in the module build.
//
// kernel_layout.h is generated at build time from the kernel's own headers
// (glue/layout.c): KSIZE_/KALIGN_ per record, KOFF_/KEND_ per field, KC_ per
// constant. A C++ record lists only the fields the driver uses, in the
// kernel's order, with padding computed from those numbers between them.
// KL_CHECK asserts each field's offset and size and KL_RECORD the record's
// size and alignment, so a layout that differs from the kernel's does not
// compile. A field missing from glue/layout.c does not compile either.
//
// Records whose fields kernels order differently are declared once from
// kernel_records.h (kmod/layout-records.awk): KL_FIELDS_<rec> lists this
// kernel's fields in its order, each through the platform header's
// KL_DECL_<rec>_<field>, and KL_CHECKS_<rec> checks them all.
#pragma once

#include "kernel_layout.h"
#include "kernel_records.h"

#define VSK_KERNEL_VERSION KC_LINUX_VERSION_CODE
#include "kmod/kernel_api.h"

#define KL_PAD_NAME2(a, b) a##b
#define KL_PAD_NAME(a, b) KL_PAD_NAME2(a, b)

// Bytes from the start of the record to its first listed field.
#define KL_FIRST(rec, first) unsigned char KL_PAD_NAME(__kl_pad_, first)[KOFF_##rec##_##first];
// Bytes between the end of field prev and the start of field next.
#define KL_GAP(rec, prev, next)                                                                    \
    unsigned char KL_PAD_NAME(__kl_pad_, next)[KOFF_##rec##_##next - KEND_##rec##_##prev];
// Bytes from the end of the last listed field to the end of the record.
#define KL_TAIL(rec, last) unsigned char __kl_pad_tail[KSIZE_##rec - KEND_##rec##_##last];

#define KL_CHECK(type, rec, field)                                                                 \
    static_assert(__builtin_offsetof(type, field) == KOFF_##rec##_##field,                         \
                  #rec "." #field ": offset differs from the kernel's");                           \
    static_assert(sizeof(((type *)nullptr)->field) == KEND_##rec##_##field - KOFF_##rec##_##field, \
                  #rec "." #field ": size differs from the kernel's")
#define KL_RECORD(type, rec)                                                                       \
    static_assert(sizeof(type) == KSIZE_##rec, #rec ": size differs from the kernel's");           \
    static_assert(alignof(type) == KALIGN_##rec, #rec ": alignment differs from the kernel's")

// A record the driver only embeds or points to: the kernel's size and
// alignment, no fields.
#define KL_OPAQUE(tag, rec)                                                                        \
    struct alignas(KALIGN_##rec) tag {                                                             \
        unsigned char __kl_opaque[KSIZE_##rec];                                                    \
    }
