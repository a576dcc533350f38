// Descriptor-table life cycle, used by process creation and exit.
#pragma once

struct files_struct;

struct files_struct *files_alloc(void);
// Closes every descriptor still installed (fput each file). May sleep.
void files_close_all(struct files_struct *files);
void files_free(struct files_struct *files);
