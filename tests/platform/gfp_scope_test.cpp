// SPDX-License-Identifier: GPL-2.0
// Allocation flags against the task's IO context: inside a submit routine
// (the bios it submits are parked until it returns) or a memalloc_noio scope
// an allocation that may reclaim through IO is what lockdep's fs_reclaim
// annotations report on the kernel; the model reports the flags at the call.
// In a scope the kernel itself would strip __GFP_IO; reporting there anyway
// is stricter than the kernel (it stands for the same code run outside the
// scope, from a kernel thread that never set it).
#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/mm.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "blk_test_util.h"

namespace {

class gfp_scope : public PlatformTest {};

struct gfp_case {
    const char *name;
    gfp_t gfp;
    bool reported_in_submit;
    bool reported_in_noio;
    bool reported_in_nofs;
};

const gfp_case cases[] = {
    {"GFP_KERNEL", GFP_KERNEL, true, true, true},
    {"GFP_NOFS", GFP_NOFS, true, true, false},
    {"GFP_NOIO", GFP_NOIO, false, false, false},
    {"GFP_ATOMIC", GFP_ATOMIC, false, false, false},
};

// One kmalloc and one page with the flags; the reports they raised.
int allocate_with(gfp_t gfp) {
    int before = platform_bug_count();
    kfree(kmalloc(64, gfp));
    if (struct page *page = alloc_page(gfp))
        __free_page(page);
    return platform_bug_count() - before;
}

} // namespace

TEST_F(gfp_scope, io_reclaim_flags_reported_inside_submit_routine_and_scopes) {
    platform_bug_hook_t saved = platform_set_bug_hook(nullptr);
    blk_test_disk t(1000);
    ASSERT_EQ(t.add(), 0);
    int expected = 0;
    for (const gfp_case &c : cases) {
        SCOPED_TRACE(c.name);
        int in_submit = -1;
        t.route = [&](struct bio *bio) {
            in_submit = allocate_with(c.gfp);
            bio_endio(bio);
        };
        struct bio *bio = blk_test_bio(t.part(0), REQ_OP_WRITE, 0, 8);
        submit_bio_noacct(bio);
        bio_put(bio);
        EXPECT_EQ(in_submit, c.reported_in_submit ? 2 : 0) << "inside the submit routine";

        unsigned int noio = memalloc_noio_save();
        EXPECT_EQ(allocate_with(c.gfp), c.reported_in_noio ? 2 : 0) << "noio scope";
        memalloc_noio_restore(noio);
        unsigned int nofs = memalloc_nofs_save();
        EXPECT_EQ(allocate_with(c.gfp), c.reported_in_nofs ? 2 : 0) << "nofs scope";
        memalloc_nofs_restore(nofs);
        EXPECT_EQ(allocate_with(c.gfp), 0) << "plain process context";
        expected += (c.reported_in_submit + c.reported_in_noio + c.reported_in_nofs) * 2;
    }
    EXPECT_EQ(current->flags & (PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS), 0u);
    platform_set_bug_hook(saved);
    expect_bugs(expected);
}
