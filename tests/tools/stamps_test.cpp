// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "platform/model/simfs.h"
#include "tests/tools/tool_test_util.h"
#include "tools/stamps.h"

namespace {

constexpr uint32_t B = 512;

// A ledger of three blocks written in this ticket order (1 ..):
//   t1 b0 g0, t2 b1 g0, t3 b2 g0, t4 b0 g1, t5 b1 g1, t6 b0 g2
void write(vsk::stamp_ledger &l, uint64_t block, uint32_t gen) {
    l.announce(block, gen);
    l.entered(block);
}

vsk::stamp_ledger *make_ledger() {
    auto *l = new vsk::stamp_ledger(3);
    write(*l, 0, 0);
    write(*l, 1, 0);
    write(*l, 2, 0);
    write(*l, 0, 1);
    write(*l, 1, 1);
    write(*l, 0, 2);
    return l;
}

memory_image image_of(std::vector<uint32_t> gens) {
    std::vector<uint8_t> img(gens.size() * B);
    for (size_t b = 0; b < gens.size(); b++)
        simfs_stamp_fill(&img[b * B], B, b, gens[b]);
    return memory_image(img);
}

struct cut_case {
    const char *name;
    std::vector<uint32_t> gens;
    uint64_t lo, hi;
    bool ok;
};

TEST(tool_stamps, frozen_state_is_one_cut_of_the_write_order) {
    std::unique_ptr<vsk::stamp_ledger> l(make_ledger());
    EXPECT_EQ(l->next_ticket(), 7u);
    const cut_case cases[] = {
        {"after_t3", {0, 0, 0}, 1, 7, true},
        {"after_t4", {1, 0, 0}, 1, 7, true},
        {"after_t5", {1, 1, 0}, 1, 7, true},
        {"after_t6", {2, 1, 0}, 1, 7, true},
        {"b1_new_but_b0_old", {0, 1, 0}, 1, 7, false},    // t5 in, t4 out
        {"b0_newest_b1_old", {2, 0, 0}, 1, 7, false},     // t6 in, t5 out
        {"cut_before_the_start", {1, 0, 0}, 6, 7, false}, // t5 was in before the start
        {"cut_after_the_start", {2, 1, 0}, 1, 5, false},  // t6 came after the start
        {"never_written_generation", {3, 1, 0}, 1, 7, false},
    };
    for (const cut_case &c : cases) {
        vsk::state_check r = vsk::check_frozen_state(image_of(c.gens), B, *l, c.lo, c.hi);
        EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.problem;
        EXPECT_EQ(r.problem.empty(), c.ok) << c.name;
    }
}

TEST(tool_stamps, foreign_or_missing_stamp_fails) {
    std::unique_ptr<vsk::stamp_ledger> l(make_ledger());
    std::vector<uint8_t> img(3 * B);
    simfs_stamp_fill(&img[0], B, 0, 0);
    simfs_stamp_fill(&img[B], B, 2, 0); // block 2's stamp in block 1
    simfs_stamp_fill(&img[2 * B], B, 2, 0);
    vsk::state_check r = vsk::check_frozen_state(memory_image(img), B, *l, 1, 7);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.problem.find("block 1"), std::string::npos) << r.problem;

    std::vector<uint8_t> short_img(2 * B);
    r = vsk::check_frozen_state(memory_image(short_img), B, *l, 1, 7);
    EXPECT_FALSE(r.ok);
}

TEST(tool_stamps, writes_after_the_recording_stopped_fit_no_image) {
    std::unique_ptr<vsk::stamp_ledger> l(make_ledger());
    l->stop_recording();
    write(*l, 1, 2); // ticket 7, not kept
    EXPECT_EQ(l->next_ticket(), 8u);
    vsk::state_check r = vsk::check_frozen_state(image_of({2, 2, 0}), B, *l, 1, 8);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.problem.find("never written"), std::string::npos) << r.problem;
}

TEST(tool_stamps, blocks_written_between_tickets) {
    std::unique_ptr<vsk::stamp_ledger> l(make_ledger());
    EXPECT_EQ(l->blocks_written_between(4, 7), 2u); // b0 and b1
    EXPECT_EQ(l->blocks_written_between(6, 7), 1u);
    EXPECT_EQ(l->blocks_written_between(7, 100), 0u);
}

} // namespace
