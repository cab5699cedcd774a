#include "xml.h"

#include <cstring>

namespace {

const char* entity(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return nullptr;
    }
}

// The length of the character at p when XML 1.0 may carry it: well-formed
// UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF) of a code
// point other than the C0 controls but TAB, LF and CR, U+FFFE and U+FFFF.
// 0 for a byte that starts no such character: no reference can carry it
// either, and one such byte makes the whole message malformed for the ACS.
std::size_t xmlCharLength(const char* p)
{
    auto byte = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    unsigned char c = byte(0);
    if (c < 0x80)
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0)
        return 0;
    std::uint32_t cp = c & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) // a NUL ends the text here too
            return 0;
        cp = cp << 6 | (byte(i) & 0x3Fu);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    bool ok = cp >= least[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    return ok ? n : 0;
}

// What one step of the escape writes for the text at p: the entity, or the
// character, or '?' for a byte XML cannot carry; *step the bytes it takes.
std::size_t escapedPiece(const char* p, std::size_t* step, const char** piece)
{
    if (const char* e = entity(*p)) {
        *step = 1;
        *piece = e;
        return std::strlen(e);
    }
    std::size_t n = xmlCharLength(p);
    *step = n ? n : 1;
    *piece = n ? p : "?";
    return *step;
}

} // namespace

std::size_t cwmp_xmlEscapedLength(const char* text)
{
    std::size_t len = 0, step = 0;
    const char* piece = nullptr;
    for (const char* p = text; *p; p += step)
        len += escapedPiece(p, &step, &piece);
    return len;
}

int cwmp_xmlEscape(const char* text, std::uint32_t remaining, char* dst)
{
    std::size_t need = cwmp_xmlEscapedLength(text);
    if (need + 1 > remaining)
        return -1;
    char* out = dst;
    std::size_t step = 0;
    const char* piece = nullptr;
    for (const char* p = text; *p; p += step) {
        std::size_t n = escapedPiece(p, &step, &piece);
        std::memcpy(out, piece, n);
        out += n;
    }
    *out = '\0';
    return static_cast<int>(need);
}
