#include "utf8.h"

#include <cstdint>
#include <cstring>

std::size_t utf8_xmlCharLength(const char* text, std::size_t left)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    unsigned lead = p[0];
    if (lead < 0x80)
        return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    // The lead byte tells the length and the least code point that needs it.
    std::size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0)
        return 0; // a continuation byte, or a lead of a form RFC 3629 dropped
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    std::uint32_t cp = lead & (0x7Fu >> n);
    if (left < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // An overlong form would let one text pass for another; surrogates are no characters in UTF-8.
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
        return 0;
    return n;
}

bool utf8_isXmlText(const char* text, std::size_t len)
{
    for (std::size_t i = 0; i < len;) {
        std::size_t n = utf8_xmlCharLength(text + i, len - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool utf8_isXmlText(const char* text)
{
    return text && utf8_isXmlText(text, std::strlen(text));
}

void utf8_scrub(char* text)
{
    if (!text)
        return;
    auto* p = reinterpret_cast<unsigned char*>(text);
    std::size_t len = std::strlen(text);
    for (std::size_t i = 0; i < len;) {
        std::size_t n = utf8_xmlCharLength(text + i, len - i);
        if (n == 0) {
            p[i] = '?';
            n = 1;
        }
        i += n;
    }
}
