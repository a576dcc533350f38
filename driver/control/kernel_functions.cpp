// The two kernel functions that the kernel does not offer to modules. An
// address is accepted only when the kernel's own symbol lookup names it as
// the expected function.
#include "driver/control/kernel_functions.h"

#include "driver/control/log.h"
#include "platform/sprintf.h"
#include "platform/string.h"
#include "platform/uaccess.h"

vsk_submit_bio_fn default_request_fn;
vsk_get_task_ioprio_fn get_task_ioprio_ptr;

#define SYMBOL_TEXT_LEN 256

enum address_check {
    ADDRESS_ACCEPTED,
    ADDRESS_UNREADABLE,
    ADDRESS_NULL,
    ADDRESS_REFUSED,
};

// Reads the address at arg and checks that "%ps" of it names a symbol
// containing expected (a substring search, so an address inside the
// function passes too); text gets the name as formatted. May sleep.
static enum address_check check_address(unsigned long arg, const char *expected, u64 *address,
                                        char *text) {
    *address = 0;
    if (copy_from_user(address, (const void __user *)arg, sizeof(*address)))
        return ADDRESS_UNREADABLE;
    if (!*address)
        return ADDRESS_NULL;
    scnprintf(text, SYMBOL_TEXT_LEN, "%ps", (void *)(uintptr_t)*address);
    return strstr(text, expected) ? ADDRESS_ACCEPTED : ADDRESS_REFUSED;
}

int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg) {
    char text[SYMBOL_TEXT_LEN] = {};
    u64 address;

    switch (check_address(arg, "blk_mq_submit_bio", &address, text)) {
    case ADDRESS_UNREADABLE:
        vsk_err("could not copy default_request_fn_addr from user space.");
        return -ENOMEM;
    case ADDRESS_NULL:
        vsk_err("invalid default request function address");
        return -EINVAL;
    case ADDRESS_REFUSED:
        vsk_err("invalid default request fn (%s) instead of (%s)", text, "blk_mq_submit_bio");
        return -EINVAL;
    case ADDRESS_ACCEPTED:
        break;
    }
    WRITE_ONCE(default_request_fn, (vsk_submit_bio_fn)(uintptr_t)address);
    vsk_info("setting default request function");
    return 0;
}

int handle_ioctlSetGetTaskIoprioFn(unsigned long arg) {
    char text[SYMBOL_TEXT_LEN] = {};
    u64 address;

    switch (check_address(arg, "__get_task_ioprio", &address, text)) {
    case ADDRESS_UNREADABLE:
        vsk_err("could not copy get_task_ioprio_addr from user space.");
        return -ENOMEM;
    case ADDRESS_NULL:
        vsk_err("invalid __get_task_ioprio function address");
        return -EINVAL;
    case ADDRESS_REFUSED:
        vsk_err("invalid get_task_ioprio fn (%s) instead of (%s)", text, "__get_task_ioprio");
        return -EINVAL;
    case ADDRESS_ACCEPTED:
        break;
    }
    WRITE_ONCE(get_task_ioprio_ptr, (vsk_get_task_ioprio_fn)(uintptr_t)address);
    vsk_info("setting get_task_ioprio function");
    return 0;
}
