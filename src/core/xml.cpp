#include "xml.h"

#include "utf8.h"

#include <cstring>

namespace {

constexpr std::size_t UTF8_MAX_BYTES = 4; // the longest character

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

// What one step of the escape writes for the text at p: the entity, or the
// character, or '?' for a byte XML cannot carry; *step the bytes it takes.
std::size_t escapedPiece(const char* p, std::size_t* step, const char** piece)
{
    if (const char* e = entity(*p)) {
        *step = 1;
        *piece = e;
        return std::strlen(e);
    }
    // A byte XML cannot carry (no reference can carry it either) would make
    // the whole message malformed for the ACS.
    std::size_t n = utf8_xmlCharLength(p, strnlen(p, UTF8_MAX_BYTES));
    *step = n ? n : 1;
    *piece = n ? p : "?";
    return *step;
}

// Bytes that go out as they are: printable ASCII but the five that have entities.
struct PlainBytes {
    bool is[256] = {};
    constexpr PlainBytes()
    {
        for (int c = 0x20; c < 0x7f; ++c)
            is[c] = c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
    }
};
constexpr PlainBytes plain;

// The end of the run of plain bytes at p[at..len).
std::size_t plainRun(const unsigned char* p, std::size_t at, std::size_t len)
{
    while (at < len && plain.is[p[at]])
        ++at;
    return at;
}

} // namespace

int cwmp_xmlEscapeInto(const char* text, std::size_t len, std::size_t space, char* dst)
{
    if (space == 0)
        return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0, out = 0;
    while (at < len) {
        std::size_t run = plainRun(p, at, len);
        if (out + (run - at) >= space) {
            dst[0] = '\0';
            return -1;
        }
        std::memcpy(dst + out, text + at, run - at);
        out += run - at;
        if ((at = run) == len)
            break;
        // Everything else, as the piecewise escape writes it; the text holds no NUL before len.
        std::size_t step = 0;
        const char* piece = nullptr;
        std::size_t n = escapedPiece(text + at, &step, &piece);
        if (out + n >= space) {
            dst[0] = '\0';
            return -1;
        }
        std::memcpy(dst + out, piece, n);
        out += n;
        at += step;
    }
    dst[out] = '\0';
    return static_cast<int>(out);
}

int cwmp_xmlEscapedLengthWithin(const char* text, std::size_t len, std::size_t space)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0, out = 0;
    while (at < len) {
        std::size_t run = plainRun(p, at, len);
        out += run - at;
        if ((at = run) == len)
            break;
        std::size_t step = 0;
        const char* piece = nullptr;
        out += escapedPiece(text + at, &step, &piece);
        at += step;
    }
    return out < space ? static_cast<int>(out) : -1;
}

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
