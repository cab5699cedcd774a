// Appending text to a fixed buffer: each piece is written whole or not at
// all, and once one does not fit nothing more is written (ok turns false).
#pragma once

#include "xml.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct TextOut {
    char* dst;
    std::uint32_t cap; // bytes of dst, the NUL included
    std::uint32_t len = 0;
    bool ok = true;

    bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!ok)
            return false;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(dst + len, cap - len, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<std::uint32_t>(n) >= cap - len) {
            dst[len] = '\0';
            return ok = false;
        }
        len += static_cast<std::uint32_t>(n);
        return true;
    }

    // text with the five predefined entities escaped
    bool escaped(const char* text)
    {
        int n = ok ? cwmp_xmlEscape(text, cap - len, dst + len) : -1;
        if (n < 0)
            return ok = false;
        len += static_cast<std::uint32_t>(n);
        return true;
    }
};
