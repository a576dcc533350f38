// SPDX-License-Identifier: GPL-2.0
// Which code an address lies in: the driver's own functions, the platform's
// allocators, or elsewhere. Built from the symbol tables of the running
// executable and of the driver and platform libraries (read with nm), so that
// an allocation-failure sweep can fail only the allocations the driver makes:
// those whose call, past the allocator's own frames, comes from driver code.
#pragma once

#include <string>

// Reads the symbol tables; false (with a reason) when nm or a library is
// missing. Safe to call more than once.
bool driver_code_init(std::string *why);

// True when the calling allocation was made by the driver: walking up from
// the caller, past every frame of the platform's allocators (kmalloc, the
// page and bio allocators and their internals), the first frame is driver
// code. Fills *site with that frame's address. Callable from any context;
// allocates nothing through the model.
bool driver_code_made_allocation(const void **site);
// The same, also filling chain[0..n) with the driver frames from the site
// outwards (the site, its caller in the driver, ...); *n is how many.
bool driver_code_made_allocation_chain(const void **chain, int max, int *n);

// True when a and b lie in the same driver function.
bool driver_code_same_function(const void *a, const void *b);

// The driver function containing addr ("" when none), demangled.
std::string driver_code_function(const void *addr);
