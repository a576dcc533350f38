// SPDX-License-Identifier: GPL-2.0
// Module load and unload, the control device and the command dispatcher.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/user_pages.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/intercept/change_records.h"
#include "driver/session/cts.h"
#include "platform/model/chrdev.h"
#include "platform/model/clock.h"
#include "platform/model/printk.h"
#include "platform/capability.h"
#include "platform/fs.h"
#include "platform/ratelimit.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

namespace {

// Checks the driver's life cycle and its control commands from outside, through return codes,
// kernel log lines, device registration and memory left allocated. Tests on the first fixture
// start with the module loaded. The second holds the load back, so that a test can arm a failure
// and then call load_module itself. The expected messages are shared constants without their
// level, which is passed to expect_log and log_count as a number or put in front as "<6>" or "<3>"
// where whole lines are compared.
const char *const LOAD_LINE = "vsk: INFO: vsk driver loaded: 4.6.610 342, NR_CPUS: 8192";
const char *const SHUTDOWN_LINE = "vsk: INFO: vsk driver has been shutdown.";
const char *const UNLOADED_LINE = "vsk: INFO: driver unloaded.";
const char *const NOT_FOUND_LINE = "vsk: ERROR: ioctl command not found.";
const char *const INIT_FAILED_LINE = "vsk: ERROR: failed to initialize vsk driver";

class control_module : public DriverTest {};

class control_load_failure : public DriverTest {
  protected:
    // The flag has to be cleared before the base SetUp runs, since that is where the module would
    // be loaded. The rest of the base setup, such as the memory_at_start_ baseline for the leak
    // checks, is still needed.
    void SetUp() override {
        load_on_setup_ = false;
        DriverTest::SetUp();
    }
};

} // namespace

TEST_F(control_module, vsk_init_logs_version_line_and_registers_device) {
    expect_log(6, LOAD_LINE);
    EXPECT_TRUE(chrdev_is_registered(COW_MAJOR));
    memory_cache_info info;
    // Creating this cache is one of the load steps that can fail, so finding it shows that the
    // load got past that step.
    ASSERT_TRUE(memory_cache_lookup(RECORD_CACHE_NAME, &info));
    EXPECT_EQ(info.size, 56u);
    EXPECT_EQ(info.align, 64u);
    EXPECT_STREQ(module_info_get("version"), "4.6.610 build 342");
    EXPECT_STREQ(module_info_get("description"), "Linux Voskel Driver");
}

TEST_F(control_module, vsk_exit_logs_shutdown_then_unloaded) {
    ASSERT_EQ(unload_module(&__this_module), 0);
    std::vector<std::string> log = log_since_start();
    // Stops the test on a short log: size() is unsigned, so size() - 2 would wrap around to a huge
    // index in the next check.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], std::string("<6>") + SHUTDOWN_LINE);
    EXPECT_EQ(log.back(), std::string("<6>") + UNLOADED_LINE);
    EXPECT_FALSE(chrdev_is_registered(COW_MAJOR));
}

TEST_F(control_module, unload_command_then_module_removal_releases_once) {
    // The command shuts the driver down but leaves the module loaded. The removal below runs the
    // shutdown a second time, hence two shutdown lines, while the unloaded line comes from the
    // removal alone.
    EXPECT_EQ(ioctl_control(IOCTL_UNLOAD, nullptr), 0);
    EXPECT_EQ(log_count(6, SHUTDOWN_LINE), 1);
    EXPECT_EQ(shutdown_requested, 1);
    ASSERT_EQ(unload_module(&__this_module), 0);
    EXPECT_EQ(log_count(6, SHUTDOWN_LINE), 2);
    EXPECT_EQ(log_count(6, UNLOADED_LINE), 1);
}

TEST_F(control_module, open_control_device_pins_the_module) {
    int fd = open_control();
    ASSERT_GE(fd, 0);
    // The open descriptor holds a reference to the module. The refused removal must leave the
    // module intact, as the same call has to succeed once the descriptor is closed.
    EXPECT_EQ(unload_module(&__this_module), -EBUSY);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(unload_module(&__this_module), 0);
}

TEST_F(control_module, read_write_poll_mmap_do_nothing) {
    int fd = open_control();
    ASSERT_GE(fd, 0);
    char buf[16] = {1, 2, 3};
    // A read reports end of file and leaves the buffer as it was, which the check of buf[0]
    // confirms. The write likewise returns 0, not the 16 bytes offered.
    EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(sys_write(fd, buf, sizeof(buf)), 0);
    EXPECT_EQ(sys_poll(fd, POLLIN | POLLOUT), 0);
    EXPECT_EQ(sys_mmap(fd, 4096, PROT_READ, MAP_SHARED, 0), 0);
    sys_close(fd);
}

// Closing one of two handles leaves queued change records alone; closing the
// last one discards them and marks their change tracking failed.
TEST_F(control_module, last_close_flushes_records_and_fails_tracking) {
    // Zeroed memory gives the session an error of 0, so the 1 seen after the last close can only
    // have been set by the driver.
    auto *cts = (cts_session *)kzalloc(sizeof(cts_session), GFP_KERNEL);
    auto *record = (change_record *)kmem_cache_zalloc(record_cache, GFP_KERNEL);
    record->cts = cts;
    // The tracking list is changed under session_list_lock here too, as the driver is live while
    // the test adds its entry.
    down(&session_list_lock);
    list_add_tail(&cts->list, &ct_list_head); // freed by the unload
    up(&session_list_lock);
    list_add_tail(&record->link, &record_list);
    // The counter is kept apart from the list, so queueing by hand must raise it as well.
    // Otherwise the counts of 1 and 0 expected below would not match the list.
    atomic_inc(&record_list_lenght);

    int first = open_control(), second = open_control();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(atomic_read(&users), 2);
    sys_close(first);
    EXPECT_EQ(atomic_read(&record_list_lenght), 1);
    EXPECT_EQ(cts->error, 0);

    sys_close(second);
    EXPECT_EQ(atomic_read(&users), 0);
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(cts->error, 1);
    EXPECT_EQ(atomic_read(&record_list_unblock), 1);
}

TEST_F(control_module, get_version_writes_32_bytes) {
    unsigned char reply[40];
    // The fill pattern shows where the reply ends: four u64 values take 32 bytes, and the 8 bytes
    // after them must still hold 0xAA.
    memset(reply, 0xAA, sizeof(reply));
    EXPECT_EQ(ioctl_control(IOCTL_GET_VERSION, reply), 0);
    u64 values[4];
    memcpy(values, reply, sizeof(values));
    EXPECT_EQ(values[0], 4u);
    EXPECT_EQ(values[1], 6u);
    EXPECT_EQ(values[2], 610u);
    EXPECT_EQ(values[3], 342u);
    for (size_t i = 32; i < sizeof(reply); i++)
        EXPECT_EQ(reply[i], 0xAA) << "byte " << i;
}

TEST_F(control_module, get_version_to_unmapped_memory_fails) {
    user_pages mem;
    // A failed copy to the caller comes back as -1, not as -EFAULT, so the log line is what tells
    // the cause.
    EXPECT_EQ(ioctl_control(IOCTL_GET_VERSION, mem.ro()), -1);
    expect_log(3, "vsk: ERROR: Could not copy version info to user space.");
}

TEST_F(control_module, get_list_count_without_sessions_writes_zero) {
    // Starts at a value other than the expected one, so that a handler which returned 0 without
    // writing would be noticed.
    s32 count = 77;
    EXPECT_EQ(ioctl_control(IOCTL_GET_VK_LIST_COUNT, &count), 0);
    EXPECT_EQ(count, 0);
    user_pages mem;
    EXPECT_EQ(ioctl_control(IOCTL_GET_VK_LIST_COUNT, mem.none()), -1);
}

TEST_F(control_module, obsolete_start_refused_without_reading_record) {
    user_pages mem;
    // The list count command returns -1 for this same kind of memory. Getting -255 and the version
    // message instead shows that the refusal comes before any access to the record.
    EXPECT_EQ(ioctl_control(IOCTL_START_VK, mem.none()), -255);
    expect_log(3, "vsk: ERROR: The voskel or tkr-agent making this snapshot request is out of "
                  "date. Please update to the latest version.");
}

// Known numbers with another size or direction are not commands, nor are the
// unassigned numbers.
TEST_F(control_module, cow_ioctl_compares_the_whole_value) {
    // Built by hand in the kernel's ioctl layout: direction in bits 30 and 31, size from bit 16,
    // type from bit 8 and number in the low byte. This gives 0x80082A20, a read of 8 bytes with
    // number 32.
    const unsigned int read_direction_version = (2U << 30) | (8U << 16) | (0x2A << 8) | 32;
    const unsigned int values[] = {
        VSK_IOW(38, 8), VSK_IOW(32, 32),        VSK_IOW(24, 4),        VSK_IOW(43, 4),
        VSK_IOW(34, 8), read_direction_version, IOCTL_GET_VERSION + 1, 0,
    };
    for (unsigned int value : values) {
        // The log keeps growing through the loop, so each value is judged by the one line it adds
        // and not by the total.
        int before = log_count(3, NOT_FOUND_LINE);
        // Eight s32 make 32 bytes, enough for a whole version reply should a value be dispatched
        // to that handler by mistake.
        s32 scratch[8] = {};
        EXPECT_EQ(ioctl_control(value, scratch), -1) << std::hex << value;
        EXPECT_EQ(log_count(3, NOT_FOUND_LINE), before + 1) << std::hex << value;
    }
}

TEST_F(control_module, cow_ioctl_dispatches_built_commands) {
    struct {
        unsigned int cmd;
        long result;
    } cases[] = {
        {IOCTL_START_VK, -255},
        {IOCTL_GET_VERSION, 0},
        {IOCTL_GET_VK_LIST_COUNT, 0},
    };
    for (const auto &c : cases) {
        u64 scratch[4] = {};
        EXPECT_EQ(ioctl_control(c.cmd, scratch), c.result) << std::hex << c.cmd;
    }
    EXPECT_EQ(log_count(3, NOT_FOUND_LINE), 0);
}

TEST_F(control_load_failure, chrdev_registration_failure_unwinds) {
    chrdev_fail_next_register(-EBUSY);
    // The -EBUSY from the registration is not passed on: the load reports -1 whatever step failed.
    // By then earlier steps have allocated memory, which the leak check below expects to be
    // released.
    EXPECT_EQ(load_module(&__this_module), -1);
    expect_log(3, "vsk: ERROR: could not register char device");
    expect_log(3, INIT_FAILED_LINE);
    EXPECT_FALSE(chrdev_is_registered(COW_MAJOR));
    EXPECT_FALSE(module_is_loaded(&__this_module));
    EXPECT_EQ(memory_leaks_since(memory_at_start_), "");
}

// Every line a failed load may write, by step, each as "<level>text": the
// first step fails the load on its own, later ones unwind with one more line.
const std::vector<std::vector<std::string>> LOAD_FAILURE_LINES = {
    {"<3>vsk: ERROR: Failed to create extent_node slab!",
     "<3>vsk: ERROR: Failed to initialize spbm slabs!"},
    {"<3>vsk: ERROR: Failed to allocate submit_bio hash, size: 16.",
     "<3>vsk: ERROR: Could not initialize submit_bio hash!", std::string("<3>") + INIT_FAILED_LINE},
    {"<3>vsk: ERROR: Could not create tkr record cache.", std::string("<3>") + INIT_FAILED_LINE},
};

// Takes a sequence number read from printk_seq() before the load and returns what was logged
// since, formatted like the entries of LOAD_FAILURE_LINES so that whole vectors can be compared.
std::vector<std::string> lines_of(uint64_t since) {
    std::vector<std::string> lines;
    for (const printk_line &line : printk_lines_since(since))
        lines.push_back("<" + std::to_string(line.level) + ">" + line.text);
    return lines;
}

// The first step's failure is reported by its own lines alone: nothing was
// set up yet, so there is no unwinding and no "failed to initialize" line.
TEST_F(control_load_failure, first_step_failure_logs_only_its_own_lines) {
    uint64_t since = printk_seq();
    memory_fail_nth(1); // the extent-node cache is the load's first allocation

    EXPECT_EQ(load_module(&__this_module), -1);

    // The injection is switched off before the checks, so that it cannot hit allocations made
    // after the load under test.
    memory_fail_clear();
    EXPECT_EQ(lines_of(since), LOAD_FAILURE_LINES[0]);
    EXPECT_FALSE(chrdev_is_registered(COW_MAJOR));
    EXPECT_FALSE(module_is_loaded(&__this_module));
    EXPECT_EQ(memory_leaks_since(memory_at_start_), "");
}

// Fails the Nth allocation of the load for every N until the load succeeds:
// each run writes exactly the lines of one step, the steps in load order and
// each of them reached, returns -1 and leaves nothing behind.
TEST_F(control_load_failure, allocation_failure_sweep) {
    // Lives outside the loop and only moves forward, which is how the sweep enforces the load
    // order.
    size_t step = 0;
    std::set<size_t> seen;
    // The bound only guards against a load that never succeeds. Normally the loop ends at the
    // first n beyond the number of allocations a load makes.
    for (long n = 1; n < 100; n++) {
        SCOPED_TRACE("n=" + std::to_string(n));
        uint64_t seq = printk_seq();
        // A new baseline for each run ties a leak to the n that caused it.
        memory_state before = memory_snapshot();
        memory_fail_nth(n);
        int result = load_module(&__this_module);
        // Read before the clear, so that the count still belongs to this load. Zero means that the
        // load made fewer than n allocations and nothing was failed.
        long injected = memory_injected_failures();
        memory_fail_clear();
        if (injected == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(lines_of(seq), std::vector<std::string>{std::string("<6>") + LOAD_LINE});
            break;
        }
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(chrdev_is_registered(COW_MAJOR));
        EXPECT_EQ(memory_leaks_since(before), "");
        std::vector<std::string> lines = lines_of(seq);
        // Several values of n may fail in the same step, and step then stays where it is. If lines
        // of step 0 came after those of step 1, the search would run on to 3, the table's size,
        // and the assertion below would stop the test.
        while (step < LOAD_FAILURE_LINES.size() && LOAD_FAILURE_LINES[step] != lines)
            step++;
        ASSERT_LT(step, LOAD_FAILURE_LINES.size()) << testing::PrintToString(lines);
        seen.insert(step);
    }
    // The search above may skip an entry without complaint, so this check is what proves that
    // every step was reached. The next one shows that the sweep ended in a successful load and not
    // at the bound.
    EXPECT_EQ(seen, (std::set<size_t>{0, 1, 2}));
    EXPECT_TRUE(module_is_loaded(&__this_module));
}

// Every command administers the machine's block devices: a caller without
// CAP_SYS_ADMIN gets -EPERM before any record is read, whatever descriptor it
// holds; and the node itself (root's, 0600) does not open for another user.
TEST_F(control_module, every_command_needs_cap_sys_admin) {
    static const unsigned int commands[] = {VSK_ASSIGNED_COMMANDS, 0x1234u};
    struct credentials {
        uid_t uid;
        u64 caps;
    };
    // A user, and root with every capability but CAP_SYS_ADMIN.
    static const credentials callers[] = {{1000, 0}, {0, ~0ULL & ~(1ULL << CAP_SYS_ADMIN)}};
    user_pages pages;
    for (const credentials &who : callers) {
        std::vector<long> results;
        int reopen = 0;
        platform_run_process("user", nullptr, [&] {
            int fd = sys_open(VSK_CONTROL_NODE, O_RDONLY); // opened while still root
            platform_set_credentials(current, who.uid, who.caps);
            for (unsigned int cmd : commands)
                results.push_back(sys_ioctl(fd, cmd, (unsigned long)pages.none()));
            sys_close(fd);
            reopen = sys_open(VSK_CONTROL_NODE, O_RDWR);
            if (reopen >= 0)
                sys_close(reopen);
        });
        for (size_t i = 0; i < results.size(); i++)
            EXPECT_EQ(results[i], -EPERM) << "command 0x" << std::hex << commands[i];
        EXPECT_EQ(reopen, who.uid ? -EACCES : 0) << "uid " << who.uid;
        EXPECT_EQ(log_count(3, NOT_FOUND_LINE), 0) << "no command reached its handler";
    }
    int refusals = 0;
    for (const std::string &line : log_since_start())
        refusals += line.rfind("<3>vsk: ERROR: command 0x", 0) == 0 &&
                    line.find("refused: user (") != std::string::npos &&
                    line.ends_with("lacks CAP_SYS_ADMIN");
    // Rate-limited: a burst per interval, the text unchanged.
    EXPECT_GE(refusals, std::min(2 * (int)std::size(commands), DEFAULT_RATELIMIT_BURST));
    EXPECT_LE(refusals, 2 * (int)std::size(commands));
}

// An unprivileged caller repeating refused commands floods the log no more:
// DEFAULT_RATELIMIT_BURST lines per interval, then, once the interval is
// over, the kernel's count of what was dropped and the next line.
TEST_F(control_module, refusals_of_unprivileged_calls_are_rate_limited) {
    constexpr int calls = 10500;
    const std::string refused = "refused: flooder (";
    auto count = [&](uint64_t since, const std::string &text) {
        int n = 0;
        for (const printk_line &l : printk_lines_since(since))
            n += l.text.find(text) != std::string::npos;
        return n;
    };
    double speed = platform_clock_speed();
    // Any window an earlier test opened is over.
    platform_set_clock_speed(1000);
    usleep(20000);
    platform_set_clock_speed(0.001); // the flood fits in one interval
    uint64_t before = printk_seq();
    int fd = -1;
    platform_run_process("flooder", nullptr, [&] {
        fd = sys_open(VSK_CONTROL_NODE, O_RDONLY);
        platform_set_credentials(current, 1000, 0);
        for (int i = 0; i < calls; i++)
            ASSERT_EQ(sys_ioctl(fd, IOCTL_GET_VK_LIST_COUNT, 0), -EPERM);
        platform_set_clock_speed(1000);
        usleep(20000); // past the interval
        EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VK_LIST_COUNT, 0), -EPERM);
        sys_close(fd);
    });
    platform_set_clock_speed(speed);
    EXPECT_EQ(count(before, refused), DEFAULT_RATELIMIT_BURST + 1) << printk_dump();
    EXPECT_EQ(count(before, "cow_ioctl: " + std::to_string(calls - DEFAULT_RATELIMIT_BURST) +
                                " callbacks suppressed"),
              1)
        << printk_dump();
}
