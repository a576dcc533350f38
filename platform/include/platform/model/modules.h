/* SPDX-License-Identifier: GPL-2.0 */
// Model control: loading and unloading modules, and module information.
#pragma once

struct module;

// Runs mod->init; its result is returned. A failed init leaves the module unloaded.
int load_module(struct module *mod);
// -EBUSY while a reference is held (one of its devices is open), -ENOENT when
// not loaded; else runs mod->exit and returns 0.
int unload_module(struct module *mod);
bool module_is_loaded(struct module *mod);

// The text of the first MODULE_INFO entry with this tag in the binary, or nullptr.
const char *module_info_get(const char *tag);
