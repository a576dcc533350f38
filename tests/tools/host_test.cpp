/*
 * Runs kallsyms_lookup over small symbol listings held as strings and compares the address it
 * returns for blk_mq_submit_bio with the one each row expects. A row of the table is a whole test:
 * its name becomes the test's suffix, so it must be unique and made of letters, digits and
 * underscores.
 */
#include <gtest/gtest.h>

#include "tools/syscalls.h"

namespace {

struct kallsyms_case {
    const char *name;
    const char *listing;
    uint64_t address; // of blk_mq_submit_bio; 0: none
};

class tool_kallsyms : public ::testing::TestWithParam<kallsyms_case> {};

// Only the kernel's own text entry of exactly that name is handed to the driver.
TEST_P(tool_kallsyms, exact_name_of_the_kernel_itself) {
    const kallsyms_case &c = GetParam();
    // In after_others the first two lines hold the name with a prefix or a suffix, so
    // 0xffffffff81000200 from the third is expected. An entry listed at address zero gives 0, just
    // as an absent one does.
    EXPECT_EQ(vsk::kallsyms_lookup(c.listing, "blk_mq_submit_bio"), c.address);
}

INSTANTIATE_TEST_SUITE_P(
    cases, tool_kallsyms,
    ::testing::Values(
        kallsyms_case{"global_text", "ffffffff81000000 T blk_mq_submit_bio\n", 0xffffffff81000000},
        kallsyms_case{"local_text", "ffffffff81000010 t blk_mq_submit_bio\n", 0xffffffff81000010},
        kallsyms_case{"after_others",
                      "ffffffff81000000 T __blk_mq_submit_bio\n"
                      "ffffffff81000100 t blk_mq_submit_bio.cold\n"
                      "ffffffff81000200 T blk_mq_submit_bio\n",
                      0xffffffff81000200},
        kallsyms_case{"module_entry_skipped",
                      "ffffffffc0000000 t blk_mq_submit_bio\t[evil]\n"
                      "ffffffff81000300 T blk_mq_submit_bio\n",
                      0xffffffff81000300},
        kallsyms_case{"only_a_module", "ffffffffc0000000 t blk_mq_submit_bio\t[evil]\n", 0},
        kallsyms_case{"prefix_only", "ffffffff81000000 T blk_mq_submit_bio_list\n", 0},
        kallsyms_case{"data_not_text", "ffffffff82000000 D blk_mq_submit_bio\n", 0},
        kallsyms_case{"hidden_unprivileged", "0000000000000000 T blk_mq_submit_bio\n", 0},
        kallsyms_case{"absent", "ffffffff81000000 T vfs_read\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
