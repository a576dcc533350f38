// Common includes of the C glue: the kernel's headers, then the shared
// declarations, which the kernel's types make concrete.
#pragma once

#include <linux/stdarg.h>
#include <linux/types.h>

#include "kmod/kglue.h"
