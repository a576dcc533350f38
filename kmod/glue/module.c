// SPDX-License-Identifier: GPL-2.0
// The module's entry and exit: they run the driver's own, named in its entry
// record (vsk_module_entry, defined by the driver's C++ code).
#include <linux/init.h>
#include <linux/module.h>

#include "glue.h"

extern struct vsk_module_entry vsk_module_entry;

static int __init vsk_glue_init(void) {
    return vsk_module_entry.init();
}

static void __exit vsk_glue_exit(void) {
    vsk_module_entry.exit();
}

// The driver's module parameters: variables of its C++ code (C linkage).
extern unsigned int max_change_records;
module_param(max_change_records, uint, 0644);
MODULE_PARM_DESC(max_change_records,
                 "change records queued for the agent before change tracking fails "
                 "(0: a 64th of the memory's worth, at least 65536)");

module_init(vsk_glue_init);
module_exit(vsk_glue_exit);

int kg_try_module_get(struct module *mod) {
    return try_module_get(mod);
}

void kg_module_get(struct module *mod) {
    __module_get(mod);
}

void kg_module_put(struct module *mod) {
    module_put(mod);
}

int kg_module_refcount(struct module *mod) {
    return module_refcount(mod);
}
