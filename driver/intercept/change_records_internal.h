// Helpers shared by the change records and their retrieval.
#pragma once

#include "driver/intercept/change_records.h"

// Frees a record unlinked from record_list. Does not sleep.
void free_change_record(struct change_record *record);
// Ends every waiting retrieval, and the wait of the next one. Does not sleep.
void wake_record_readers(void);
