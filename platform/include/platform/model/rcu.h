// Model control: read-side sections and grace periods.
#pragma once

// Callers of synchronize_rcu waiting now for a section still open.
long rcu_model_waiting_synchronizers(void);

// While set, every rcu_read_unlock calls the hook first, while its section is
// still open (a test parks a reader there). nullptr removes it.
typedef void (*rcu_model_section_hook_t)(void);
void rcu_model_set_section_hook(rcu_model_section_hook_t hook);
