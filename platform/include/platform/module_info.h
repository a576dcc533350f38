/* SPDX-License-Identifier: GPL-2.0 */
// The module-information tags over the build's own MODULE_INFO (each build
// places the text in its own section), and the entry-point and export
// markers, which only check that the name exists: entry points are recorded
// in the module's entry record, since module-wide records must be
// constant-initialised. Included by both builds' platform/module.h.
#pragma once

#define __MODULE_INFO_CAT2(a, b) a##b
#define __MODULE_INFO_CAT(a, b) __MODULE_INFO_CAT2(a, b)
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_VERSION(text) MODULE_INFO(version, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)

#define module_init(fn) static_assert(sizeof(&fn) > 0, "module_init")
#define module_exit(fn) static_assert(sizeof(&fn) > 0, "module_exit")
#define EXPORT_SYMBOL(sym) static_assert(sizeof(&sym) > 0, "export")
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
