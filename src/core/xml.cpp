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

} // namespace

std::size_t cwmp_xmlEscapedLength(const char* text)
{
    std::size_t len = 0;
    for (const char* p = text; *p; ++p) {
        const char* e = entity(*p);
        len += e ? std::strlen(e) : 1;
    }
    return len;
}

int cwmp_xmlEscape(const char* text, std::uint32_t remaining, char* dst)
{
    std::size_t need = cwmp_xmlEscapedLength(text);
    if (need + 1 > remaining)
        return -1;
    char* out = dst;
    for (const char* p = text; *p; ++p) {
        if (const char* e = entity(*p)) {
            std::size_t n = std::strlen(e);
            std::memcpy(out, e, n);
            out += n;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return static_cast<int>(need);
}
