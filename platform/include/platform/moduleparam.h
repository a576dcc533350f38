/* SPDX-License-Identifier: GPL-2.0 */
// Module parameters: an unsigned int variable of the driver's that whoever
// loads the module may set (insmod vskdriver NAME=VALUE) and root may change
// at run time under /sys/module/vskdriver/parameters/NAME. The driver reads
// it with READ_ONCE wherever it uses it. The variable has C linkage so that
// the module build's glue can name it in module_param; the model's tests set
// it directly. Included by both builds' platform/moduleparam.h.
#pragma once

#define MODULE_PARAM_UINT(name) extern "C" unsigned int name
