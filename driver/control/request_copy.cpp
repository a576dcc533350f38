// SPDX-License-Identifier: GPL-2.0
#include "driver/control/request_copy.h"

#include "driver/common/commands.h"
#include "driver/common/log.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

struct snapshot_request *snapshot_request_in(unsigned long arg) {
    struct snapshot_request *req = (struct snapshot_request *)kzalloc(sizeof(*req), GFP_KERNEL);

    if (!req) {
        vsk_err("Could not allocate kernel snapshot request.");
        return nullptr;
    }
    // A nonzero result counts the bytes left uncopied; a partly filled record is freed here, so
    // callers need to test just for null.
    if (copy_from_user(req, (const void __user *)arg, sizeof(*req))) {
        vsk_err("Could not copy snapshot request from user space.");
        kfree(req);
        return nullptr;
    }
    return req;
}

struct string_request *string_request_in(unsigned long arg) {
    struct string_request *req = (struct string_request *)kzalloc(sizeof(*req), GFP_KERNEL);

    if (!req) {
        vsk_err("Could not allocate string.");
        return nullptr;
    }
    if (copy_from_user(req, (const void __user *)arg, sizeof(*req))) {
        vsk_err("Could not copy string request from user space.");
        kfree(req);
        return nullptr;
    }
    return req;
}

int request_out(unsigned long arg, const void *req, size_t size) {
    // Reduces the count of uncopied bytes to a flag: 8 bytes left over still give 1.
    return copy_to_user((void __user *)arg, req, size) ? 1 : 0;
}
