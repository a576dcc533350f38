/* SPDX-License-Identifier: GPL-2.0 */
// Loadable modules: the module build.
//
// The driver describes itself with one record, `struct module __this_module`
// = { name, init, exit }, as the model loads it. In the kernel the record of
// that name is made by modpost, so here the driver's record is renamed to
// vsk_module_entry (its layout is the glue's struct vsk_module_entry) and the
// glue's module_init / module_exit call its entries. THIS_MODULE is the
// address of the kernel's own record, a link-time constant, so tables that
// name it stay constant-initialised. The kernel's record is never
// dereferenced from C++.
#pragma once

#include "platform/atomic.h"
#include "platform/types.h"

#define MODULE_NAME_LEN 56

// The driver's entry record (see above).
struct module {
    char name[MODULE_NAME_LEN];
    int (*init)(void);
    void (*exit)(void);
};
static_assert(sizeof(struct module) == sizeof(struct vsk_module_entry));
static_assert(offsetof(struct module, init) == offsetof(struct vsk_module_entry, init));
static_assert(offsetof(struct module, exit) == offsetof(struct vsk_module_entry, exit));

#define __this_module vsk_module_entry
extern struct module vsk_module_entry;

// The kernel's record of this module (made by modpost), by its link name.
extern "C" struct module vsk_kernel_this_module __asm__("__this_module");
#define THIS_MODULE (&vsk_kernel_this_module)

static inline bool try_module_get(struct module *mod) {
    return kg_try_module_get(mod) != 0;
}
static inline void __module_get(struct module *mod) {
    kg_module_get(mod);
}
static inline void module_put(struct module *mod) {
    kg_module_put(mod);
}
static inline int module_refcount(struct module *mod) {
    return kg_module_refcount(mod);
}

// Module information goes into .modinfo as "tag=value", where modpost and
// modinfo read it (the kernel's own MODULE_INFO does the same).
#define MODULE_INFO(tag, info)                                                                     \
    [[gnu::used, gnu::section(".modinfo"), gnu::aligned(1)]] static const char __MODULE_INFO_CAT(  \
        __modinfo_, __COUNTER__)[] = #tag "=" info
#include "platform/include/platform/module_info.h"
