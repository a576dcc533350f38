// SPDX-License-Identifier: GPL-2.0
// The kernel formatter, shared by sprintf.cpp and printk.cpp.
#pragma once

#include <cstdarg>
#include <string>

std::string kernel_format(const char *fmt, va_list args);
