#include "driver/session/cts.h"

#include "driver/control/globals.h"

void stop_all_cts(void) {
    struct cts_session *cts, *next;

    down(&session_list_lock);
    list_for_each_entry_safe(cts, next, &ct_list_head, list) {
        list_del(&cts->list);
        kfree(cts);
    }
    up(&session_list_lock);
}
