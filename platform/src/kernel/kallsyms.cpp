// SPDX-License-Identifier: GPL-2.0
// The model's symbol table: registered names over address ranges.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/kallsyms.h"
#include "platform/model/kallsyms.h"
#include "platform/types.h"

namespace {

// Translates between addresses and symbol names and makes up the code bytes that a read of a
// symbol returns. Entries are keyed by start address, so an address query takes the nearest entry
// at or below it and then checks the size, while name queries scan the whole table. The map is
// touched only under symbols_lock. That mutex is not recursive, so code that holds it must not
// call lookup() or the public functions.
struct symbol {
    std::string name;
    unsigned long size; // bytes
    bool sealed;        // the entry holds a NOP instead of ENDBR64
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
    // upper_bound finds the first start above addr, so the candidate is the entry before it;
    // begin() means that none starts at or below addr. With a symbol at 0x1000 of size 0x40,
    // 0x1010 gives offset 0x10, while 0x1040 gives 0x40 and is rejected.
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

// The buffer must hold KSYM_SYMBOL_LEN bytes. An address outside every symbol is printed as plain
// hex.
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
    // A size of 0 becomes 1, as lookup() could otherwise never match the entry. Adding at a known
    // address replaces that entry and clears its seal.
    symbols()[addr] = symbol{name, size ? size : 1, false};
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
    // The map is ordered by address, so the lowest one wins when a name is registered twice.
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

void kallsyms_seal(const char *name, bool sealed) {
    std::lock_guard<std::mutex> guard(symbols_lock);
    for (auto &[addr, sym] : symbols())
        if (sym.name == name)
            sym.sealed = sealed;
}

long kallsyms_read_text(unsigned long addr, void *dst, unsigned long size) {
    static const unsigned char endbr64[4] = {0xf3, 0x0f, 0x1e, 0xfa};
    static const unsigned char poison[4] = {0x66, 0x0f, 0x1f, 0x00};
    std::lock_guard<std::mutex> guard(symbols_lock);
    auto it = symbols().upper_bound(addr);
    if (it == symbols().begin())
        return -EFAULT;
    --it;
    unsigned long offset = addr - it->first;
    // The offset is checked first so that the subtraction cannot wrap; comparing offset + size
    // instead could overflow for a huge size.
    if (offset >= it->second.size || size > it->second.size - offset)
        return -EFAULT;
    auto *out = static_cast<unsigned char *>(dst);
    const unsigned char *entry = it->second.sealed ? poison : endbr64;
    // A read may start inside the entry bytes: offset 2 and size 4 give entry[2], entry[3], 0x90,
    // 0x90.
    for (unsigned long i = 0; i < size; i++)
        out[i] = offset + i < 4 ? entry[offset + i] : 0x90;
    return 0;
}
