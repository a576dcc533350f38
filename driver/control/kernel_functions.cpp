#include "driver/control/kernel_functions.h"

vsk_submit_bio_fn default_request_fn;
vsk_get_task_ioprio_fn get_task_ioprio_ptr;
