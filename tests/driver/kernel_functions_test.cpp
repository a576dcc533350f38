// SPDX-License-Identifier: GPL-2.0
// Commands 44 and 45: kernel function addresses accepted by their symbol name.
#include <gtest/gtest.h>

#include <string>

#include "support/driver_fixture.h"
#include "support/user_pages.h"

#include "driver/common/commands.h"
#include "driver/control/kernel_functions.h"
#include "platform/blkdev.h"
#include "platform/model/cpu.h"
#include "platform/model/kallsyms.h"

namespace {

// Shared by every test here: set() sends one address through the control ioctl the way a caller
// would, and entry() finds the address to send, so no test depends on a fixed number for a real
// symbol.
class kernel_functions : public DriverTest {
  protected:
    // Wraps the address in the request record and passes a pointer to it. The result is 0 on
    // success or a negative errno, such as -22 (EINVAL) for a refused address.
    long set(unsigned int cmd, u64 address) {
        function_address_request req = {address};
        return ioctl_control(cmd, &req);
    }
    // Returns 0 when no symbol has this name, which the parameterized tests use to tell a missing
    // symbol from a present one.
    static u64 entry(const char *name) { return kallsyms_lookup_name(name); }
};

// One row of the table below: the address to send and the outcome to expect. The result also picks
// the expected log level and stored value, so a row doesn't list them.
struct address_case {
    const char *name;
    unsigned int cmd;
    const char *symbol; // nullptr: address 0
    long result;
    const char *line;
};

class kernel_function_address : public kernel_functions,
                                public ::testing::WithParamInterface<address_case> {};

} // namespace

TEST_P(kernel_function_address, is_checked_by_its_symbol_name) {
    const address_case &c = GetParam();
    u64 address = c.symbol ? entry(c.symbol) : 0;
    // A symbol missing from the table would turn into address 0 and quietly test the null case
    // instead, so the test stops here.
    ASSERT_TRUE(!c.symbol || address != 0);
    EXPECT_EQ(set(c.cmd, address), c.result);
    // Level 6 is the kernel's info level and 3 its error level: an accepted address is logged as
    // information, a refused one as an error.
    expect_log(c.result == 0 ? 6 : 3, c.line);
    bool request_fn = c.cmd == IOCTL_SET_DEFAULT_REQUEST_FN_ABS;
    // Both function pointers are cast to u64 because their types differ. The command selects the
    // one it should have changed.
    u64 stored =
        request_fn ? (u64)(uintptr_t)default_request_fn : (u64)(uintptr_t)get_task_ioprio_ptr;
    // A refused address must leave the pointer null. This holds only if the pointer is already
    // null when the case starts.
    EXPECT_EQ(stored, c.result == 0 ? address : 0);
}

// Each command gets its own entry, a null address and another function's entry. For example,
// blk_mq_submit_bio is accepted by the first command but gives -22 when sent to the second.
INSTANTIATE_TEST_SUITE_P(
    cases, kernel_function_address,
    ::testing::Values(
        address_case{"request_fn_entry", IOCTL_SET_DEFAULT_REQUEST_FN_ABS, "blk_mq_submit_bio", 0,
                     "vsk: INFO: setting default request function"},
        address_case{"request_fn_null", IOCTL_SET_DEFAULT_REQUEST_FN_ABS, nullptr, -22,
                     "vsk: ERROR: invalid default request function address"},
        address_case{"request_fn_other_symbol", IOCTL_SET_DEFAULT_REQUEST_FN_ABS,
                     "submit_bio_noacct", -22,
                     "vsk: ERROR: invalid default request fn (submit_bio_noacct) instead of "
                     "(blk_mq_submit_bio)"},
        address_case{"ioprio_entry", IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio", 0,
                     "vsk: INFO: setting get_task_ioprio function"},
        address_case{"ioprio_null", IOCTL_SET_GET_TASK_IOPRIO_FN, nullptr, -22,
                     "vsk: ERROR: invalid __get_task_ioprio function address"},
        address_case{"ioprio_given_request_fn", IOCTL_SET_GET_TASK_IOPRIO_FN, "blk_mq_submit_bio",
                     -22,
                     "vsk: ERROR: invalid get_task_ioprio fn (blk_mq_submit_bio) instead of "
                     "(__get_task_ioprio)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(kernel_functions, second_entry_address_replaces_the_first) {
    u64 address = entry("blk_mq_submit_bio");
    ASSERT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, address), 0);
    // Clearing the pointer makes the second store visible: without this, the final check would
    // pass on the value left by the first call.
    WRITE_ONCE(default_request_fn, nullptr);
    ASSERT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, address), 0);
    EXPECT_EQ((u64)(uintptr_t)default_request_fn, address);
}

// Only the function's own entry may be called as the function: an address
// inside it, or in another symbol whose name holds the expected one, would
// be called as the entry and crash the kernel.
struct not_entry_case {
    const char *name;
    unsigned int cmd;
    const char *symbol;   // registered for the case when not the model's own
    unsigned long offset; // bytes into the symbol
    const char *line;
};

class kernel_function_not_entry : public kernel_functions,
                                  public ::testing::WithParamInterface<not_entry_case> {
  protected:
    // A case registers at most one of these names, yet both are removed after every case, so an
    // added symbol can't leak into later tests. The base teardown runs last.
    void TearDown() override {
        kallsyms_remove("blk_mq_submit_bio_wrapper");
        kallsyms_remove("__get_task_ioprio.cold");
        kernel_functions::TearDown();
    }
};

// Never called: only its address is needed, as the entry of a symbol registered for a case.
static void stand_in(void) {}

TEST_P(kernel_function_not_entry, is_refused_with_its_offset_shown) {
    const not_entry_case &c = GetParam();
    // Only names that the lookup can't find are added, with a size of 0x40 bytes. The lookup on
    // the next line then yields the address of stand_in.
    if (!entry(c.symbol))
        kallsyms_add_function(c.symbol, &stand_in, 0x40);
    EXPECT_EQ(set(c.cmd, entry(c.symbol) + c.offset), -22);
    expect_log(3, c.line);
    EXPECT_EQ(default_request_fn, nullptr);
    EXPECT_EQ(get_task_ioprio_ptr, nullptr);
}

// The log shows name+offset/size for an address inside a symbol and the bare name at offset 0. In
// a symbol of 0x40 bytes, 0x3f is the last byte, so it still resolves to that symbol rather than
// the next.
INSTANTIATE_TEST_SUITE_P(
    cases, kernel_function_not_entry,
    ::testing::Values(
        not_entry_case{"inside_request_fn", IOCTL_SET_DEFAULT_REQUEST_FN_ABS, "blk_mq_submit_bio",
                       0x8,
                       "vsk: ERROR: invalid default request fn (blk_mq_submit_bio+0x8/0x40) "
                       "instead of (blk_mq_submit_bio)"},
        not_entry_case{"name_holds_request_fn", IOCTL_SET_DEFAULT_REQUEST_FN_ABS,
                       "blk_mq_submit_bio_wrapper", 0,
                       "vsk: ERROR: invalid default request fn (blk_mq_submit_bio_wrapper) instead "
                       "of (blk_mq_submit_bio)"},
        not_entry_case{"inside_ioprio", IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio", 0x3f,
                       "vsk: ERROR: invalid get_task_ioprio fn (__get_task_ioprio+0x3f/0x40) "
                       "instead of (__get_task_ioprio)"},
        not_entry_case{"name_holds_ioprio", IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio.cold",
                       0,
                       "vsk: ERROR: invalid get_task_ioprio fn (__get_task_ioprio.cold) instead "
                       "of (__get_task_ioprio)"}),
    [](const auto &info) { return std::string(info.param.name); });

// With indirect-branch tracking on, an entry whose ENDBR64 the kernel sealed
// raises #CP when called through a pointer: it is refused, never stored.
class kernel_functions_ibt : public kernel_functions {
  protected:
    void SetUp() override {
        kernel_functions::SetUp();
        cpu_set_ibt(true);
    }
    // Tracking and seals are model state that outlives a test, so both are reset even when a check
    // fails. Unsealing also runs after the test that sealed nothing.
    void TearDown() override {
        cpu_set_ibt(false);
        kallsyms_seal("blk_mq_submit_bio", false);
        kallsyms_seal("__get_task_ioprio", false);
        kernel_functions::TearDown();
    }
};

TEST_F(kernel_functions_ibt, sealed_entries_are_refused) {
    kallsyms_seal("blk_mq_submit_bio", true);
    kallsyms_seal("__get_task_ioprio", true);
    EXPECT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, entry("blk_mq_submit_bio")), -22);
    expect_log(3, "vsk: ERROR: blk_mq_submit_bio cannot be called indirectly: indirect-branch "
                  "tracking is on and its entry has no ENDBR64");
    EXPECT_EQ(set(IOCTL_SET_GET_TASK_IOPRIO_FN, entry("__get_task_ioprio")), -22);
    expect_log(3, "vsk: ERROR: __get_task_ioprio cannot be called indirectly: indirect-branch "
                  "tracking is on and its entry has no ENDBR64");
    EXPECT_EQ(default_request_fn, nullptr);
    EXPECT_EQ(get_task_ioprio_ptr, nullptr);
}

// Tracking alone must not cause a refusal: with the same setup but no seal, the entry is stored.
TEST_F(kernel_functions_ibt, entries_with_endbr_are_accepted) {
    EXPECT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, entry("blk_mq_submit_bio")), 0);
    EXPECT_EQ((u64)(uintptr_t)default_request_fn, entry("blk_mq_submit_bio"));
}

// The seal matters only when tracking is on. The check is an EXPECT, not an ASSERT, so a failure
// still reaches the line that unseals the symbol; this fixture's teardown doesn't do it.
TEST_F(kernel_functions, sealed_entry_is_accepted_while_ibt_is_off) {
    kallsyms_seal("blk_mq_submit_bio", true);
    EXPECT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, entry("blk_mq_submit_bio")), 0);
    kallsyms_seal("blk_mq_submit_bio", false);
}

// A valid address is stored first, so that keeping the former pointer can be told apart from
// resetting it to null.
TEST_F(kernel_functions, address_of_no_symbol_is_refused_and_shown_as_a_number) {
    ASSERT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, entry("blk_mq_submit_bio")), 0);
    vsk_submit_bio_fn before = default_request_fn;
    EXPECT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, 0x1234), -22);
    expect_log(3, "vsk: ERROR: invalid default request fn (0x1234) instead of (blk_mq_submit_bio)");
    EXPECT_EQ(default_request_fn, before) << "a refused address keeps the former one";
}

// Here the request record itself can't be read, so the command fails with -12 (ENOMEM) before
// there is an address to check. Each command logs its own message and leaves its pointer null.
TEST_F(kernel_functions, unreadable_record_returns_enomem_and_keeps_the_variable) {
    user_pages pages;
    EXPECT_EQ(ioctl_control(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, pages.none()), -12);
    expect_log(3, "vsk: ERROR: could not copy default_request_fn_addr from user space.");
    EXPECT_EQ(ioctl_control(IOCTL_SET_GET_TASK_IOPRIO_FN, pages.none()), -12);
    expect_log(3, "vsk: ERROR: could not copy get_task_ioprio_addr from user space.");
    EXPECT_EQ(default_request_fn, nullptr);
    EXPECT_EQ(get_task_ioprio_ptr, nullptr);
}
