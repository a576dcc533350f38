// Temporary stand-ins for the snapshot device functions that the session
// code calls, until their real versions are merged.
#include "driver/snapdev/clone.h"

namespace {
struct cow_session *stub_slots[CLONE_SLOTS];
} // namespace

int next_replica(void) {
    for (int i = 1; i < CLONE_SLOTS; i++) {
        if (!stub_slots[i])
            return i;
    }
    return CLONE_SLOTS;
}

int blkdev_clone(u32, struct cow_session *cs) {
    int n = next_replica();
    if (n >= CLONE_SLOTS)
        return -EBUSY;
    stub_slots[n] = cs;
    return n;
}

int blkdev_unclone(int index) {
    if (index > 0 && index < CLONE_SLOTS)
        stub_slots[index] = nullptr;
    return 0;
}

int blkdev_shutdown(int) {
    return 0;
}

void kprint_device_users(u32) {}
