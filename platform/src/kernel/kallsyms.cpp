// The model's symbol table: registered names over address ranges.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/kallsyms.h"
#include "platform/model/kallsyms.h"

namespace {

struct symbol {
    std::string name;
    unsigned long size; // bytes
};

std::mutex symbols_lock; // guards symbols
// By start address. Built on first use, so that other parts of the model may
// register symbols from their static initialisers.
std::map<unsigned long, symbol> &symbols() {
    static std::map<unsigned long, symbol> by_address;
    return by_address;
}

// The symbol containing addr, copied out under the lock.
bool lookup(unsigned long addr, std::string *name, unsigned long *offset, unsigned long *size) {
    std::lock_guard<std::mutex> guard(symbols_lock);
    auto it = symbols().upper_bound(addr);
    if (it == symbols().begin())
        return false;
    --it;
    if (addr - it->first >= it->second.size)
        return false;
    *name = it->second.name;
    *offset = addr - it->first;
    *size = it->second.size;
    return true;
}

int print_symbol(char *buffer, unsigned long addr, bool with_offset) {
    std::string name;
    unsigned long offset, size;
    if (!lookup(addr, &name, &offset, &size))
        return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", addr);
    if (!with_offset)
        return snprintf(buffer, KSYM_SYMBOL_LEN, "%s", name.c_str());
    return snprintf(buffer, KSYM_SYMBOL_LEN, "%s+0x%lx/0x%lx", name.c_str(), offset, size);
}

} // namespace

void kallsyms_add(const char *name, unsigned long addr, unsigned long size) {
    std::lock_guard<std::mutex> guard(symbols_lock);
    symbols()[addr] = symbol{name, size ? size : 1};
}

void kallsyms_remove(const char *name) {
    std::lock_guard<std::mutex> guard(symbols_lock);
    for (auto it = symbols().begin(); it != symbols().end();) {
        if (it->second.name == name)
            it = symbols().erase(it);
        else
            ++it;
    }
}

unsigned long kallsyms_lookup_name(const char *name) {
    std::lock_guard<std::mutex> guard(symbols_lock);
    for (const auto &[addr, sym] : symbols())
        if (sym.name == name)
            return addr;
    return 0;
}

int sprint_symbol_no_offset(char *buffer, unsigned long addr) {
    return print_symbol(buffer, addr, false);
}

int sprint_symbol(char *buffer, unsigned long addr) {
    return print_symbol(buffer, addr, true);
}
