#include "driver/session/cts.h"

// Replaced when session records land: no session can be listed yet.
void clear_all_cts(void) {}
