/* SPDX-License-Identifier: GPL-2.0 */
// Model control: the CR0 register.
#pragma once

long cpu_cr0_write_count(void);    // writes since start or the last reset
bool cpu_cr0_wp_clear(void);       // the write-protect bit is currently clear
long cpu_cr0_wp_clear_count(void); // writes that cleared a set write-protect bit
void cpu_cr0_reset(void);          // initial value, counters zero

// Indirect-branch tracking as the kernel enabled it at boot (off at start).
void cpu_set_ibt(bool enabled);
