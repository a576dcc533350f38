// SPDX-License-Identifier: GPL-2.0
#include <mutex>
#include <vector>

#include "platform/fs.h"
#include "platform/model/chrdev.h"

namespace {

// Keeps one table of character-device number ranges and finds the file operations that serve a
// device number. Registration checks the requested major or picks one, then appends a region;
// lookup scans for the region that holds the major and minor. One mutex covers each of these
// steps, and the _locked helpers rely on their caller holding it.
struct chrdev_region {
    unsigned int major;
    unsigned int baseminor;
    unsigned int count;
    char name[64];
    const struct file_operations *fops;
};

struct chrdev_table {
    std::mutex lock; // guards regions and fail_next
    std::vector<chrdev_region> regions;
    int fail_next = 0;
};

chrdev_table &table() {
    static chrdev_table t;
    return t;
}

// Dynamic majors are handed out from the top of this range, as the kernel does.
constexpr unsigned int dynamic_major_high = 254;
constexpr unsigned int dynamic_major_low = 234;

// Minor ranges are half-open, so neighbours can share a major: base 0 with count 256 and a range
// from base 256 do not clash, as 256 < 256 is false.
bool overlaps_locked(unsigned int major, unsigned int baseminor, unsigned int count) {
    for (const chrdev_region &r : table().regions)
        if (r.major == major && baseminor < r.baseminor + r.count &&
            r.baseminor < baseminor + count)
            return true;
    return false;
}

bool major_used_locked(unsigned int major) {
    for (const chrdev_region &r : table().regions)
        if (r.major == major)
            return true;
    return false;
}

// A major with even one region is skipped, whatever minors it has left. -EBUSY means that 254 down
// to 234 are all taken.
int pick_major_locked(void) {
    for (unsigned int m = dynamic_major_high; m >= dynamic_major_low; m--)
        if (!major_used_locked(m))
            return (int)m;
    return -EBUSY;
}

} // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops) {
    chrdev_table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // The injected error is used up by one call, before the arguments are checked.
    if (t.fail_next) {
        int err = t.fail_next;
        t.fail_next = 0;
        return err;
    }
    if (major >= CHRDEV_MAJOR_MAX || count == 0 || baseminor + count > MINORMASK + 1)
        return -EINVAL;
    int ret = 0;
    if (major == 0) {
        ret = pick_major_locked();
        if (ret < 0)
            return ret;
        major = (unsigned int)ret;
    }
    if (overlaps_locked(major, baseminor, count))
        return -EBUSY;
    // The empty braces zero the name, so copying at most 63 characters leaves it terminated. The
    // fops pointer is stored as given and must stay valid while registered.
    chrdev_region r{major, baseminor, count, {}, fops};
    strncpy(r.name, name ? name : "", sizeof(r.name) - 1);
    t.regions.push_back(r);
    // 0 when the caller named the major, otherwise the major picked above.
    return ret;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name) {
    (void)name;
    chrdev_table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto it = t.regions.begin(); it != t.regions.end(); ++it) {
        // All three numbers must match those registered; part of a range cannot be removed.
        if (it->major == major && it->baseminor == baseminor && it->count == count) {
            t.regions.erase(it);
            return;
        }
    }
}

void chrdev_fail_next_register(int err) {
    std::lock_guard<std::mutex> g(table().lock);
    table().fail_next = err;
}

bool chrdev_is_registered(unsigned int major) {
    std::lock_guard<std::mutex> g(table().lock);
    return major_used_locked(major);
}

const struct file_operations *chrdev_lookup(dev_t dev) {
    std::lock_guard<std::mutex> g(table().lock);
    for (const chrdev_region &r : table().regions)
        if (r.major == MAJOR(dev) && MINOR(dev) >= r.baseminor &&
            MINOR(dev) < r.baseminor + r.count)
            return r.fops;
    return nullptr;
}
