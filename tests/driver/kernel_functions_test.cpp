// Commands 44 and 45: kernel function addresses accepted by their symbol name.
#include <gtest/gtest.h>

#include <string>

#include "support/driver_fixture.h"
#include "support/user_pages.h"

#include "driver/control/commands.h"
#include "driver/control/kernel_functions.h"
#include "platform/blkdev.h"
#include "platform/model/kallsyms.h"

namespace {

class kernel_functions : public DriverTest {
  protected:
    long set(unsigned int cmd, u64 address) {
        function_address_request req = {address};
        return ioctl_control(cmd, &req);
    }
    static u64 entry(const char *name) { return kallsyms_lookup_name(name); }
};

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
    ASSERT_TRUE(!c.symbol || address != 0);
    EXPECT_EQ(set(c.cmd, address), c.result);
    expect_log(c.result == 0 ? 6 : 3, c.line);
    bool request_fn = c.cmd == IOCTL_SET_DEFAULT_REQUEST_FN_ABS;
    u64 stored =
        request_fn ? (u64)(uintptr_t)default_request_fn : (u64)(uintptr_t)get_task_ioprio_ptr;
    EXPECT_EQ(stored, c.result == 0 ? address : 0);
}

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

TEST_F(kernel_functions, address_inside_the_function_passes_and_replaces_the_first) {
    u64 address = entry("blk_mq_submit_bio");
    ASSERT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, address), 0);
    ASSERT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, address + 8), 0);
    EXPECT_EQ((u64)(uintptr_t)default_request_fn, address + 8);
}

TEST_F(kernel_functions, address_of_no_symbol_is_refused_and_shown_as_a_number) {
    ASSERT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, entry("blk_mq_submit_bio")), 0);
    vsk_submit_bio_fn before = default_request_fn;
    EXPECT_EQ(set(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, 0x1234), -22);
    expect_log(3, "vsk: ERROR: invalid default request fn (0x1234) instead of (blk_mq_submit_bio)");
    EXPECT_EQ(default_request_fn, before) << "a refused address keeps the former one";
}

TEST_F(kernel_functions, unreadable_record_returns_enomem_and_keeps_the_variable) {
    user_pages pages;
    EXPECT_EQ(ioctl_control(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, pages.none()), -12);
    expect_log(3, "vsk: ERROR: could not copy default_request_fn_addr from user space.");
    EXPECT_EQ(ioctl_control(IOCTL_SET_GET_TASK_IOPRIO_FN, pages.none()), -12);
    expect_log(3, "vsk: ERROR: could not copy get_task_ioprio_addr from user space.");
    EXPECT_EQ(default_request_fn, nullptr);
    EXPECT_EQ(get_task_ioprio_ptr, nullptr);
}
