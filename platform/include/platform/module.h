/* SPDX-License-Identifier: GPL-2.0 */
// Loadable modules. A module's files and devices hold references on it, so
// it cannot be unloaded while one of its devices is open.
#pragma once

#include "platform/types.h"
#include "platform/atomic.h"

#define MODULE_NAME_LEN 56

enum module_state {
    MODULE_STATE_UNFORMED = 0, // not loaded (the zero state of a fresh record)
    MODULE_STATE_COMING,       // init running
    MODULE_STATE_LIVE,
    MODULE_STATE_GOING, // exit running; no new references
};

struct module {
    char name[MODULE_NAME_LEN];
    int (*init)(void);
    void (*exit)(void);
    int state;           // enum module_state
    atomic_t refcnt;     // references from open files and other users
    const char *version; // optional texts shown by the model
    const char *description;
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

// Takes a reference unless the module is going away; true when taken.
// A null module (built in) always succeeds.
bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
int module_refcount(struct module *mod);

// Module information, as text in the binary (key=value, like .modinfo).
#define MODULE_INFO(tag, info)                                                                     \
    [[gnu::used, gnu::section("platform_modinfo")]] static const char __MODULE_INFO_CAT(           \
        __modinfo_, __COUNTER__)[] = #tag "=" info
#include "platform/module_info.h"
