// SPDX-License-Identifier: GPL-2.0
// Kernel formatting: printf conversions are handed to the host one at a time;
// the kernel's pointer extensions are done here.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kallsyms.h"
#include "platform/slab.h"
#include "platform/sprintf.h"
#include "lib/vsprintf_internal.h"

namespace {

// Expands a format string into a std::string, then copies it to a caller's buffer or a kmalloc
// block. kernel_format copies plain text and hands each conversion to format_one, which rebuilds
// it through parse_spec, fetches the argument and lets append run the host's vsnprintf on it. The
// helpers advance one shared va_list, so each conversion must take exactly its own arguments, in
// order, or later ones read wrong values.
void __attribute__((format(printf, 2, 3))) append(std::string &out, const char *conversion, ...) {
    char small[128];
    va_list ap, again;
    va_start(ap, conversion);
    // The first vsnprintf uses up ap, so a second pass for long output needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof(small), conversion, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n leaves out the terminator: 127 characters still fit in small, 128 take the second pass.
    if ((size_t)n < sizeof(small)) {
        out.append(small, n);
    } else {
        std::string big(n + 1, '\0');
        vsnprintf(big.data(), big.size(), conversion, again);
        out.append(big.data(), n);
    }
    va_end(again);
}

// Text of a %p conversion; fmt points at the character after 'p' and is
// advanced past the extension letters, as the kernel skips them.
std::string pointer_text(const char **fmt, void *ptr) {
    // Only the first letter selects the format; "%pSR" is handled as S and both letters are
    // skipped.
    char ext = **fmt;
    while (isalnum((unsigned char)**fmt))
        (*fmt)++;
    char buf[KSYM_SYMBOL_LEN];
    switch (ext) {
    case 's':
        sprint_symbol_no_offset(buf, (unsigned long)ptr);
        return buf;
    case 'S':
    case 'B':
        sprint_symbol(buf, (unsigned long)ptr);
        return buf;
    default:
        break;
    }
    // A null pointer prints as sixteen zeros only with %px.
    if (!ptr && ext != 'x')
        return "(null)";
    snprintf(buf, sizeof(buf), "%016lx", (unsigned long)ptr);
    return buf;
}

long long signed_arg(const std::string &len, va_list *ap) {
    // char and short arguments arrive promoted to int, so they are read as int and then narrowed:
    // 300 with "hh" becomes 44.
    if (len == "hh")
        return (signed char)va_arg(*ap, int);
    if (len == "h")
        return (short)va_arg(*ap, int);
    if (len == "l")
        return va_arg(*ap, long);
    if (len == "ll" || len == "q" || len == "L")
        return va_arg(*ap, long long);
    if (len == "z")
        return va_arg(*ap, ssize_t);
    if (len == "t")
        return va_arg(*ap, ptrdiff_t);
    if (len == "j")
        return va_arg(*ap, intmax_t);
    return va_arg(*ap, int);
}

unsigned long long unsigned_arg(const std::string &len, va_list *ap) {
    // Narrowing drops the sign extension: -1 with "hh" becomes 255.
    if (len == "hh")
        return (unsigned char)va_arg(*ap, unsigned int);
    if (len == "h")
        return (unsigned short)va_arg(*ap, unsigned int);
    if (len == "l")
        return va_arg(*ap, unsigned long);
    if (len == "ll" || len == "q" || len == "L")
        return va_arg(*ap, unsigned long long);
    if (len == "z")
        return va_arg(*ap, size_t);
    if (len == "t")
        return (unsigned long long)va_arg(*ap, ptrdiff_t);
    if (len == "j")
        return va_arg(*ap, uintmax_t);
    return va_arg(*ap, unsigned int);
}

// Flags, width and precision of one conversion, with '*' resolved.
std::string parse_spec(const char **fmt, va_list *ap) {
    std::string conversion = "%";
    const char *p = *fmt;
    while (*p && strchr("-+ #0", *p))
        conversion += *p++;
    if (*p == '*') {
        // A negative width turns into the '-' flag by itself: -5 gives "%-5".
        conversion += std::to_string(va_arg(*ap, int));
        p++;
    }
    while (isdigit((unsigned char)*p))
        conversion += *p++;
    if (*p == '.') {
        p++;
        if (*p == '*') {
            int precision = va_arg(*ap, int);
            // C treats a negative precision as if none were given, so the dot is left out too.
            if (precision >= 0)
                conversion += "." + std::to_string(precision);
            p++;
        } else {
            // A dot without digits stays, as it means precision zero.
            conversion += '.';
        }
        while (isdigit((unsigned char)*p))
            conversion += *p++;
    }
    *fmt = p;
    return conversion;
}

void format_one(std::string &out, const char **fmt, va_list *ap) {
    std::string conversion = parse_spec(fmt, ap);
    std::string len;
    // strchr also matches the terminator, so the end of the string must be tested first.
    while (**fmt && strchr("hlLqjzt", **fmt))
        len += *(*fmt)++;
    char conv = **fmt;
    // The format ended inside a conversion: "50%" yields "50".
    if (!conv)
        return;
    (*fmt)++;
    switch (conv) {
    case 'd':
    case 'i':
        // The value is already widened to long long, so "ll" fits whatever length was written.
        append(out, (conversion + "ll" + conv).c_str(), signed_arg(len, ap));
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        // An int of -1 with %x prints ffffffff, because unsigned_arg reads it as a 32-bit value
        // before widening.
        append(out, (conversion + "ll" + conv).c_str(), unsigned_arg(len, ap));
        break;
    case 'c':
        append(out, (conversion + 'c').c_str(), va_arg(*ap, int));
        break;
    case 's': {
        const char *s = va_arg(*ap, const char *);
        append(out, (conversion + 's').c_str(), s ? s : "(null)");
        break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (len == "L")
            append(out, (conversion + 'L' + conv).c_str(), va_arg(*ap, long double));
        else
            append(out, (conversion + conv).c_str(), va_arg(*ap, double));
        break;
    case 'p': {
        void *ptr = va_arg(*ap, void *);
        // Formatting the text as a string lets width and flags apply to it; pointer_text also
        // moves fmt past the extension letters.
        append(out, (conversion + 's').c_str(), pointer_text(fmt, ptr).c_str());
        break;
    }
    // The argument must still be taken, or the conversions after it would read the wrong ones.
    case 'n':
        (void)va_arg(*ap, int *); // ignored, as the kernel does
        break;
    default:
        // Flags and width are dropped and no value is fetched: "%5y" prints "%y".
        out += '%';
        out += conv;
        break;
    }
}

} // namespace

std::string kernel_format(const char *fmt, va_list args) {
    std::string out;
    va_list ap;
    // A local copy can be passed by address even where va_list is an array type, and args stays
    // unread.
    va_copy(ap, args);
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        format_one(out, &p, &ap);
    }
    va_end(ap);
    return out;
}

int kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    std::string text = kernel_format(fmt, args);
    // With size 0, buf is not touched and may be null; the length is still returned.
    if (size > 0) {
        // "hello" with size 4 stores "hel" and returns 5, the full length.
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return (int)text.size();
}

int kernel_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kernel_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    if (size == 0)
        return 0;
    int n = kernel_vsnprintf(buf, size, fmt, args);
    // Returns what was stored rather than the full length: "hello" with size 4 gives 3.
    return (size_t)n < size ? n : (int)(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) {
    std::string text = kernel_format(fmt, args);
    // The extra byte holds the terminator; the caller owns the block.
    char *p = (char *)kmalloc(text.size() + 1, gfp);
    if (p)
        memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}
