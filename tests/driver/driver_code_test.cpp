// SPDX-License-Identifier: GPL-2.0
// The sweep's notion of a driver allocation: made from driver code, whatever
// platform allocator it went through.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "support/driver_code.h"
#include "support/driver_fixture.h"

#include "platform/slab.h"
#include "platform/model/memory.h"
#include "platform/model/modules.h"

namespace {

// Checks that allocations made while the module loads are attributed to driver code and that the
// test's own kmalloc is not. A hook sorts each allocation it sees into one of two counters and
// files the function name of driver sites in a set guarded by a mutex. The hook uses the set
// pointer without a check, so the test sets it before installing the hook.
std::mutex sites_lock;
std::set<std::string> *sites;
std::atomic<int> driver_allocations, other_allocations;

// Returns false on both paths: it only observes, and the kmalloc and module load still succeed
// with it installed.
bool record(const void *) {
    const void *site = nullptr;
    if (!driver_code_made_allocation(&site)) {
        other_allocations++;
        return false;
    }
    driver_allocations++;
    std::lock_guard<std::mutex> g(sites_lock);
    sites->insert(driver_code_function(site));
    return false;
}

class driver_code_sites : public DriverTest {
  protected:
    void SetUp() override {
        // The test loads the module itself, so that the load happens with the hook in place.
        load_on_setup_ = false;
        DriverTest::SetUp();
        std::string why;
        ASSERT_TRUE(driver_code_init(&why)) << why;
    }
};

} // namespace

TEST_F(driver_code_sites, module_load_allocates_from_driver_code_test_allocations_do_not_count) {
    std::set<std::string> found;
    sites = &found;
    driver_allocations = 0;
    other_allocations = 0;
    memory_fail_set_hook(record);
    void *own = kmalloc(16, GFP_KERNEL);
    EXPECT_EQ(driver_allocations.load(), 0);
    EXPECT_EQ(other_allocations.load(), 1);
    ASSERT_EQ(load_module(&__this_module), 0);
    memory_fail_clear();
    kfree(own);
    EXPECT_GE(driver_allocations.load(), 3); // extent cache, submit_bio hash, record cache
    bool named = false;
    for (const std::string &s : found)
        named |= s.find("vsk_init") != std::string::npos ||
                 s.find("extent_init_slabs") != std::string::npos;
    EXPECT_TRUE(named) << "sites seen: " << found.size();
}
