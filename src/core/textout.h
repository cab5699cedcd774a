// Appending text to a fixed buffer: each piece is written whole or not at
// all, and once one does not fit nothing more is written (ok turns false).
#pragma once

#include "xml.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Where an answer larger than its buffer goes piece by piece: flush takes
// what was written so far, and the writer starts again at its beginning.
struct TextSpill {
    bool (*flush)(TextSpill* spill, const char* data, std::uint32_t len); // false when it could not go out
    // Only the length of what is written matters (a pass that counts an answer
    // before it is sent): after a flush, fixed and escaped text is only counted.
    bool counting = false;
};

// The room a writer that may spill keeps free before each struct it writes:
// more than the largest struct (a 4 KiB value escaped, and its name).
constexpr std::uint32_t SPILL_ROOM = 32 * 1024;

struct TextOut {
    char* dst;
    std::uint32_t cap; // bytes of dst, the NUL included
    std::uint32_t len = 0;
    bool ok = true;
    TextSpill* spill = nullptr; // null: everything must fit dst
    bool countOnly = false;     // put and escaped advance len without writing (see TextSpill::counting)

    // With a spill, sends what was written when less than need bytes are
    // left, so writing goes on in the emptied buffer. false when the text
    // cannot go out; without a spill, true.
    bool room(std::uint32_t need)
    {
        if (!spill || cap - len >= need)
            return ok;
        if (!ok || !spill->flush(spill, dst, len))
            return ok = false;
        len = 0;
        dst[0] = '\0';
        countOnly = spill->counting;
        return true;
    }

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

    // len bytes of text as they are
    bool put(const char* text, std::uint32_t n)
    {
        if (!ok || n >= cap - len)
            return ok = false;
        if (!countOnly)
            std::memcpy(dst + len, text, n);
        len += n;
        dst[len] = '\0';
        return true;
    }

    // NUL-terminated text as it is
    bool text(const char* s) { return put(s, static_cast<std::uint32_t>(std::strlen(s))); }

    // A decimal number as printf's "%lld" writes it, without printf's cost
    // (the status file is made a few times a session).
    bool decimal(long long v)
    {
        char digits[24];
        char* p = digits + sizeof digits;
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0)
            *--p = '-';
        return put(p, static_cast<std::uint32_t>(digits + sizeof digits - p));
    }

    // len bytes of text with the five predefined entities escaped, in one pass
    bool escaped(const char* text, std::uint32_t n)
    {
        int written = !ok ? -1 : countOnly ? cwmp_xmlEscapedLengthWithin(text, n, cap - len)
                                           : cwmp_xmlEscapeInto(text, n, cap - len, dst + len);
        if (written < 0)
            return ok = false;
        len += static_cast<std::uint32_t>(written);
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
