/* SPDX-License-Identifier: GPL-2.0 */
// Lock classes: the kernel's initialisers give every call site a key of its
// own (a static lock_class_key), so that lockdep tells the locks made there
// from those made elsewhere. KL_WITH_CLASS does the same for the glue's
// keyed initialisers. Without lock debugging the key is empty and unused.
#pragma once

#include "kmod/layout.h"

struct lock_class_key {
    unsigned char __kl_opaque[KSIZE_lock_class_key > 0 ? KSIZE_lock_class_key : 1];
};

#define KL_WITH_CLASS(init, object, ...)                                                           \
    do {                                                                                           \
        static struct lock_class_key __kl_key;                                                     \
        init((object), ##__VA_ARGS__, #object, &__kl_key);                                         \
    } while (0)
