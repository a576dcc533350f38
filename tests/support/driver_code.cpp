// SPDX-License-Identifier: GPL-2.0
#include "support/driver_code.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Decides whether an allocation was asked for by driver code, by matching the return addresses on
// the stack against the address ranges of functions in the running executable. The init call has
// to succeed first: it runs nm over the driver library, the platform library and the executable,
// and fills one shared table sorted by address. The queries then walk a backtrace, or take a
// single return address, and look each one up in that table. Before init the table is empty, so
// the queries answer false or an empty string.
enum class code { driver, allocator };

// Covers start up to but not including end, in run-time addresses with the load bias added; name
// stays mangled as nm prints it.
struct range {
    uintptr_t start, end;
    code kind;
    std::string name;
};

// Platform objects whose functions are the allocators and their internals.
const char *const allocator_objects[] = {"slab.cpp.o", "page.cpp.o", "memory.cpp.o", "bio.cpp.o"};

struct tables {
    bool ready = false;
    std::vector<range> ranges; // sorted by start
};

tables &state() {
    static tables t;
    return t;
}

bool is_text(char type) {
    return type == 't' || type == 'T' || type == 'W' || type == 'w' || type == 'i';
}

// Runs nm on path; calls each(member, address, size, type, name) per defined symbol.
template <typename Each> bool read_nm(const std::string &path, bool sizes, Each each) {
    std::string cmd =
        "nm --defined-only " + std::string(sizes ? "-S " : "") + "'" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char line[4096];
    std::string member;
    int symbols = 0;
    while (fgets(line, sizeof(line), p)) {
        size_t len = strlen(line);
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = 0;
        // In an archive nm prints a heading such as "slab.cpp.o:" before each object's symbols, so
        // the member holds until the next heading.
        if (len && line[len - 1] == ':' && !strchr(line, ' ')) {
            member.assign(line, len - 1);
            continue;
        }
        unsigned long long address = 0, size = 0;
        char type = 0;
        char name[3072];
        // nm omits the size column for a symbol without one. "1139 T main" then stops the
        // four-field scan at T, and the shorter scan reads it with size 0.
        int n = sizes ? sscanf(line, "%llx %llx %c %3071s", &address, &size, &type, name) : 0;
        if (n != 4) {
            size = 0;
            if (sscanf(line, "%llx %c %3071s", &address, &type, name) != 3)
                continue;
        }
        each(member, (uintptr_t)address, (uintptr_t)size, type, std::string(name));
        symbols++;
    }
    // By now the callback has already run for each symbol parsed, even when the exit status makes
    // the result false.
    return pclose(p) == 0 && symbols > 0;
}

// nm gives link-time addresses. In a position-independent executable loaded at 0x555555554000,
// symbol 0x1139 is found at 0x555555555139; with a fixed load address the bias is 0.
uintptr_t load_bias() {
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *out) {
            *(uintptr_t *)out = info->dlpi_addr;
            return 1; // the first entry is the executable
        },
        &bias);
    return bias;
}

// The libraries only tell which side a name belongs to; the addresses come from the linked
// executable, matched by mangled name.
bool build(tables &t, std::string *why) {
    std::set<std::string> driver_names, platform_names, allocator_names;
    if (!read_nm(
            VSK_DRIVER_LIB, false,
            [&](const std::string &, uintptr_t, uintptr_t, char type, const std::string &name) {
                if (is_text(type))
                    driver_names.insert(name);
            })) {
        *why = "cannot read the symbols of " VSK_DRIVER_LIB;
        return false;
    }
    if (!read_nm(VSK_PLATFORM_LIB, false,
                 [&](const std::string &member, uintptr_t, uintptr_t, char type,
                     const std::string &name) {
                     if (!is_text(type))
                         return;
                     platform_names.insert(name);
                     for (const char *object : allocator_objects)
                         if (member == object)
                             allocator_names.insert(name);
                 })) {
        *why = "cannot read the symbols of " VSK_PLATFORM_LIB;
        return false;
    }
    uintptr_t bias = load_bias();
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1); // nm's own would differ
    if (len <= 0) {
        *why = "cannot find the executable";
        return false;
    }
    // readlink writes no terminating zero; the size passed above leaves a byte for it.
    exe[len] = 0;
    bool ok = read_nm(
        exe, true,
        [&](const std::string &, uintptr_t address, uintptr_t size, char type,
            const std::string &name) {
            if (!is_text(type) || size == 0)
                return;
            // Inline functions of the platform's headers are defined in both
            // libraries; they count with the allocators (alloc_page and
            // bio_alloc wrap them), never as driver code.
            bool shared = driver_names.count(name) && platform_names.count(name);
            if (allocator_names.count(name) || shared)
                t.ranges.push_back({bias + address, bias + address + size, code::allocator, name});
            else if (driver_names.count(name) && !platform_names.count(name))
                t.ranges.push_back({bias + address, bias + address + size, code::driver, name});
        });
    if (!ok || t.ranges.empty()) {
        *why = "cannot read the symbols of the executable";
        return false;
    }
    // The binary search in find depends on this order.
    std::sort(t.ranges.begin(), t.ranges.end(),
              [](const range &a, const range &b) { return a.start < b.start; });
    void *warm[4];
    backtrace(warm, 4); // the unwinder loads itself on first use
    return true;
}

// The last range starting at or before the address is the only candidate. With [100,140) and
// [200,260), address 150 steps back to the first range, lies past its end and gives null.
const range *find(uintptr_t address) {
    const std::vector<range> &r = state().ranges;
    auto it = std::upper_bound(r.begin(), r.end(), address,
                               [](uintptr_t a, const range &x) { return a < x.start; });
    if (it == r.begin())
        return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

} // namespace

bool driver_code_init(std::string *why) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    tables &t = state();
    if (t.ready)
        return true;
    std::string reason;
    t.ready = build(t, &reason);
    if (!t.ready && why)
        *why = reason;
    return t.ready;
}

// A chain of length one is enough: its entry is the return address inside the driver function that
// called the allocator.
bool driver_code_made_allocation(const void **site) {
    int n = 0;
    const void *chain[1];
    if (!driver_code_made_allocation_chain(chain, 1, &n))
        return false;
    if (site)
        *site = chain[0];
    return true;
}

// The first frame past the run of allocator frames must be driver code, otherwise the result is
// false and count is left untouched. For hook, allocator, driver f, test, driver g, the chain is
// f, g.
bool driver_code_made_allocation_chain(const void **chain, int max, int *count) {
    void *frames[48];
    int n = backtrace(frames, 48);
    int i = 0;
    // Frames of the caller's own hook, then the allocator's, then the call site.
    while (i < n) {
        // A return address points after the call, which may already be the next function when the
        // call comes last; one byte less stays inside the caller.
        const range *r = find((uintptr_t)frames[i] - 1);
        if (r && r->kind == code::allocator)
            break;
        i++;
    }
    while (i < n) {
        const range *r = find((uintptr_t)frames[i] - 1);
        if (!r || r->kind != code::allocator)
            break;
        i++;
    }
    if (i >= n)
        return false;
    const range *r = find((uintptr_t)frames[i] - 1);
    if (!r || r->kind != code::driver)
        return false;
    *count = 0;
    // Frames outside the driver are skipped and do not end the chain, which runs from innermost to
    // outermost.
    for (; i < n && *count < max; i++) {
        r = find((uintptr_t)frames[i] - 1);
        if (r && r->kind == code::driver)
            chain[(*count)++] = frames[i];
    }
    return true;
}

// Both arguments are return addresses. Two unknown addresses do not count as the same function,
// since a null range gives false.
bool driver_code_same_function(const void *a, const void *b) {
    const range *ra = find((uintptr_t)a - 1), *rb = find((uintptr_t)b - 1);
    return ra && ra == rb;
}

std::string driver_code_function(const void *addr) {
    const range *r = find((uintptr_t)addr - 1);
    if (!r || r->kind != code::driver)
        return "";
    int status = 0;
    char *demangled = abi::__cxa_demangle(r->name.c_str(), nullptr, nullptr, &status);
    // Names that do not demangle, such as plain C functions, are returned as they are.
    std::string out = status == 0 && demangled ? demangled : r->name;
    free(demangled);
    return out;
}
