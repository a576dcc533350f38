// SPDX-License-Identifier: GPL-2.0
// Log lines of the driver: every line starts with the module prefix.
#pragma once

#include "platform/printk.h"
#include "platform/ratelimit.h"

#define VSK_PREFIX "vsk"

#define vsk_err(fmt, ...) printk(KERN_ERR "%s: ERROR: " fmt "\n", VSK_PREFIX, ##__VA_ARGS__)
#define vsk_info(fmt, ...) printk(KERN_INFO "%s: INFO: " fmt "\n", VSK_PREFIX, ##__VA_ARGS__)
// An ERROR line whose stored text has no final line break.
#define vsk_err_nolf(fmt, ...) printk(KERN_ERR "%s: ERROR: " fmt, VSK_PREFIX, ##__VA_ARGS__)
// An ERROR line that a caller can repeat at will (an unprivileged process, a
// store that refuses every chunk): at most a burst per interval per call site.
#define vsk_err_ratelimited(fmt, ...)                                                              \
    printk_ratelimited(KERN_ERR "%s: ERROR: " fmt "\n", VSK_PREFIX, ##__VA_ARGS__)
// The few INFO lines that go out at warning level.
#define vsk_warn(fmt, ...) printk(KERN_WARNING "%s: INFO: " fmt "\n", VSK_PREFIX, ##__VA_ARGS__)
