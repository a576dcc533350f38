// The model's grace period: freeing what readers may still see waits for
// every read-side section under way.
#pragma once

#include <shared_mutex>

// Held shared by rcu_read_lock sections; a writer that frees takes it alone.
std::shared_mutex &rcu_model_lock(void);
