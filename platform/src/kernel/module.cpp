// SPDX-License-Identifier: GPL-2.0
#include <cstring>
#include <mutex>

#include "platform/module.h"
#include "platform/model/modules.h"

namespace {

// Serialises load and unload; references are taken without it.
std::mutex &module_mutex() {
    static std::mutex m;
    return m;
}

int load_state(struct module *mod) {
    return __atomic_load_n(&mod->state, __ATOMIC_SEQ_CST);
}
void store_state(struct module *mod, int s) {
    __atomic_store_n(&mod->state, s, __ATOMIC_SEQ_CST);
}

} // namespace

bool try_module_get(struct module *mod) {
    // Null counts as a module that is always present; module_put() accepts it too, so callers can
    // pair the two without a check.
    if (!mod)
        return true;
    atomic_inc(&mod->refcnt);
    // Checked after the increment, so an unload either sees our reference or we see it going.
    if (load_state(mod) == MODULE_STATE_GOING || load_state(mod) == MODULE_STATE_UNFORMED) {
        atomic_dec(&mod->refcnt);
        return false;
    }
    return true;
}

// Takes the reference without looking at the state, so unlike try_module_get() it cannot refuse a
// module that is going away.
void __module_get(struct module *mod) {
    if (mod)
        atomic_inc(&mod->refcnt);
}

void module_put(struct module *mod) {
    if (mod)
        atomic_dec(&mod->refcnt);
}

int module_refcount(struct module *mod) {
    return mod ? atomic_read(&mod->refcnt) : 0;
}

int load_module(struct module *mod) {
    std::lock_guard<std::mutex> g(module_mutex());
    if (load_state(mod) != MODULE_STATE_UNFORMED)
        return -EEXIST;
    atomic_set(&mod->refcnt, 0);
    store_state(mod, MODULE_STATE_COMING);
    // init runs with module_mutex held, so it must not load or unload a module itself. The state
    // is COMING meanwhile: try_module_get() already succeeds, but module_is_loaded() is still
    // false.
    int ret = mod->init ? mod->init() : 0;
    // A failed init puts the module back to UNFORMED, so a later load_module() may try again.
    store_state(mod, ret ? MODULE_STATE_UNFORMED : MODULE_STATE_LIVE);
    return ret;
}

int unload_module(struct module *mod) {
    std::lock_guard<std::mutex> g(module_mutex());
    if (load_state(mod) != MODULE_STATE_LIVE)
        return -ENOENT;
    // GOING is stored before the count is read, the mirror image of try_module_get(). If the count
    // reads 1, the unload backs out to LIVE with -EBUSY; a reference attempted in that short
    // window may be refused although the module stays.
    store_state(mod, MODULE_STATE_GOING);
    if (atomic_read(&mod->refcnt) > 0) {
        store_state(mod, MODULE_STATE_LIVE);
        return -EBUSY;
    }
    if (mod->exit)
        mod->exit();
    store_state(mod, MODULE_STATE_UNFORMED);
    return 0;
}

bool module_is_loaded(struct module *mod) {
    return load_state(mod) == MODULE_STATE_LIVE;
}

extern "C" {
// The linker defines these bounds only if the section exists; being weak, they are otherwise null
// and the loop below finds nothing.
extern const char __start_platform_modinfo[] __attribute__((weak));
extern const char __stop_platform_modinfo[] __attribute__((weak));
}

// Entries are NUL-terminated "tag=text" strings laid end to end.
const char *module_info_get(const char *tag) {
    size_t len = strlen(tag);
    const char *p = __start_platform_modinfo;
    const char *end = __stop_platform_modinfo;
    while (p && p < end) {
        if (*p == '\0') {
            p++;
            continue;
        }
        // The '=' test rejects longer tags that share a prefix: "author" does not match
        // "authors=x". For "license=GPL" the result points at "GPL", inside the section itself.
        if (strncmp(p, tag, len) == 0 && p[len] == '=')
            return p + len + 1;
        p += strlen(p) + 1;
    }
    return nullptr;
}
