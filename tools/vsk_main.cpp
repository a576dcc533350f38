// SPDX-License-Identifier: GPL-2.0
// vsk: snapshots and incremental backups of block devices, run on a platform
// machine with the vskdriver module loaded.
#include <iostream>

#include "tools/cli.h"
#include "tools/interrupt.h"

int main(int argc, char **argv) {
    vsk::catch_interrupts(); // before the machine starts any thread
    return vsk::run_vsk(argc, argv, std::cout, std::cerr);
}
