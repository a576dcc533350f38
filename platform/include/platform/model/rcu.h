/* SPDX-License-Identifier: GPL-2.0 */
// Model control: read-side sections and grace periods.
#pragma once

// Callers of synchronize_rcu waiting now for a section still open.
long rcu_model_waiting_synchronizers(void);
