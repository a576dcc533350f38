// Commands that start and stop snapshot sessions.
#pragma once

// Stops every listed session; called with workLock held.
// 0 when all were stopped, 1 when one could not be stopped.
int stop_all_vsk_sessions(void);
