#include "driver/control/session_commands.h"

#include "driver/control/globals.h"

int stop_all_vsk_sessions(void) {
    // Sessions are only listed by the start command; with none listed there is
    // nothing to stop.
    return list_empty(&session_list_head) ? 0 : 1;
}
