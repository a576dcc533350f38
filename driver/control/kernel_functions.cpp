// SPDX-License-Identifier: GPL-2.0
// The two kernel functions that the kernel does not offer to modules. An
// address is accepted only when it is the very entry of the expected function
// of the kernel itself, and, on a kernel running with indirect-branch tracking,
// only when that entry may be called indirectly.
#include "driver/control/kernel_functions.h"

#include "driver/common/log.h"
#include "platform/cpufeature.h"
#include "platform/kallsyms.h"
#include "platform/sprintf.h"
#include "platform/string.h"
#include "platform/uaccess.h"

vsk_submit_bio_fn default_request_fn;
vsk_get_task_ioprio_fn get_task_ioprio_ptr;

#define SYMBOL_TEXT_LEN 256

// ENDBR64 (f3 0f 1e fa), read as a little-endian word: with IBT on, an
// indirect call must land on it or the CPU raises #CP. A sealed entry holds
// a 4-byte NOP there instead.
#define ENDBR64_INSN 0xfa1e0ff3U

enum address_check {
    ADDRESS_ACCEPTED,
    ADDRESS_UNREADABLE,
    ADDRESS_NULL,
    ADDRESS_REFUSED,
    ADDRESS_SEALED,
};

// True when "%pS" of an address, in text, is expected itself at offset 0:
// "name+0x0/0x<size>" and nothing after it (a module's symbol has " [module]").
// Does not sleep.
static bool is_entry_of(const char *text, const char *expected) {
    size_t len = strlen(expected);
    const char *size;

    if (strncmp(text, expected, len) || strncmp(text + len, "+0x0/0x", 7))
        return false;
    size = text + len + 7;
    if (!*size)
        return false;
    for (; *size; size++)
        if (!((*size >= '0' && *size <= '9') || (*size >= 'a' && *size <= 'f')))
            return false;
    return true;
}

// True when an indirect call to address cannot fault on indirect-branch
// tracking: the CPU does not enforce it, or the entry begins with ENDBR64.
// Does not sleep.
static bool indirect_call_permitted(u64 address) {
    u32 insn = 0;

    if (!cpu_feature_enabled(X86_FEATURE_IBT))
        return true;
    if (copy_from_kernel_nofault(&insn, (const void *)(uintptr_t)address, sizeof(insn)))
        return false;
    return insn == ENDBR64_INSN;
}

// Reads the address at arg and checks that it is the entry of expected; text
// gets the symbol's name as "%ps" gives it. May sleep.
static enum address_check check_address(unsigned long arg, const char *expected, u64 *address,
                                        char *text) {
    char where[KSYM_SYMBOL_LEN];

    *address = 0;
    if (copy_from_user(address, (const void __user *)arg, sizeof(*address)))
        return ADDRESS_UNREADABLE;
    if (!*address)
        return ADDRESS_NULL;
    scnprintf(text, SYMBOL_TEXT_LEN, "%ps", (void *)(uintptr_t)*address);
    sprint_symbol(where, (unsigned long)*address);
    if (!is_entry_of(where, expected)) {
        // The name alone would hide an offset into the right function.
        if (!strcmp(text, expected))
            scnprintf(text, SYMBOL_TEXT_LEN, "%s", where);
        return ADDRESS_REFUSED;
    }
    return indirect_call_permitted(*address) ? ADDRESS_ACCEPTED : ADDRESS_SEALED;
}

// Runs the check of one command and logs its outcome but a refusal by name,
// which the caller logs with text; 0 and *address when accepted. May sleep.
static int accept_address(unsigned long arg, const char *expected, const char *copy_line,
                          const char *null_line, u64 *address, char *text) {
    switch (check_address(arg, expected, address, text)) {
    case ADDRESS_UNREADABLE:
        vsk_err("%s", copy_line);
        return -ENOMEM;
    case ADDRESS_NULL:
        vsk_err("%s", null_line);
        return -EINVAL;
    case ADDRESS_REFUSED:
        return -ESRCH;
    case ADDRESS_SEALED:
        vsk_err("%s cannot be called indirectly: indirect-branch tracking is on and its entry "
                "has no ENDBR64",
                expected);
        return -EINVAL;
    case ADDRESS_ACCEPTED:
        break;
    }
    return 0;
}

int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg) {
    char text[SYMBOL_TEXT_LEN] = {};
    u64 address;
    int ret = accept_address(arg, "blk_mq_submit_bio",
                             "could not copy default_request_fn_addr from user space.",
                             "invalid default request function address", &address, text);

    if (ret == -ESRCH) {
        vsk_err("invalid default request fn (%s) instead of (%s)", text, "blk_mq_submit_bio");
        return -EINVAL;
    }
    if (ret)
        return ret;
    WRITE_ONCE(default_request_fn, (vsk_submit_bio_fn)(uintptr_t)address);
    vsk_info("setting default request function");
    return 0;
}

int handle_ioctlSetGetTaskIoprioFn(unsigned long arg) {
    char text[SYMBOL_TEXT_LEN] = {};
    u64 address;
    int ret = accept_address(arg, "__get_task_ioprio",
                             "could not copy get_task_ioprio_addr from user space.",
                             "invalid __get_task_ioprio function address", &address, text);

    if (ret == -ESRCH) {
        vsk_err("invalid get_task_ioprio fn (%s) instead of (%s)", text, "__get_task_ioprio");
        return -EINVAL;
    }
    if (ret)
        return ret;
    WRITE_ONCE(get_task_ioprio_ptr, (vsk_get_task_ioprio_fn)(uintptr_t)address);
    vsk_info("setting get_task_ioprio function");
    return 0;
}
