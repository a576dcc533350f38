#include "driver/session/cts.h"

#include "driver/control/globals.h"
#include "driver/session/session.h"

void stop_all_cts(void) {
    struct cts_session *cts, *next;

    down(&session_list_lock);
    list_for_each_entry_safe(cts, next, &ct_list_head, list) {
        list_del(&cts->list);
        kfree(cts);
    }
    up(&session_list_lock);
}

// Nobody is left to collect change records, so what the change tracking of
// each running snapshot session holds can no longer be trusted.
void clear_all_cts(void) {
    struct cow_session *cs;

    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->cts)
            cs->cts->error = 1;
    }
    up(&session_list_lock);
}
