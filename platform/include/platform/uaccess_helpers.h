/* SPDX-License-Identifier: GPL-2.0 */
// get_user and put_user over the build's copy_from_user and copy_to_user:
// one value of the pointed-to type, -EFAULT when it could not be copied (a
// failed get_user stores zero). Included by both builds' platform/uaccess.h
// after the copy routines are declared.
#pragma once

#define get_user(x, ptr)                                                                           \
    ({                                                                                             \
        __typeof__(*(ptr)) __gu_val;                                                               \
        int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(__gu_val)) ? -EFAULT : 0;           \
        (x) = __gu_err ? (__typeof__(*(ptr)))0 : __gu_val;                                         \
        __gu_err;                                                                                  \
    })

#define put_user(x, ptr)                                                                           \
    ({                                                                                             \
        __typeof__(*(ptr)) __pu_val = (x);                                                         \
        copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;                            \
    })
