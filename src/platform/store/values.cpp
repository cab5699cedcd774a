/*
 * Checks parameter values given as text and converts them between that text and a fixed binary
 * layout per type letter. value_check routes a text by type: booleans first, then the four number
 * letters through typeRange and parseNumber, then every other letter through the length,
 * control-character and XML-text checks plus the dateTime, base64 or enumeration rule. Its
 * canonical output is the form value_toBinary parses without checking again, value_fromBinary
 * turns the binary form back into text, and value_size gives the bytes each form needs.
 */
#include "values.h"

#include "cfg.h"
#include "utf8.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Natural range of each number type.
bool typeRange(char type, std::int64_t* lo, std::int64_t* hi)
{
    // 'b' is absent: value_check handles booleans before asking, and a false answer sends every
    // non-number letter on to the text checks.
    switch (type) {
    case 'C': *lo = 0; *hi = UINT8_MAX; return true;
    case 'S': *lo = 0; *hi = UINT16_MAX; return true;
    case 'u': *lo = 0; *hi = UINT32_MAX; return true;
    case 'i': *lo = INT32_MIN; *hi = INT32_MAX; return true;
    default: return false;
    }
}

// A decimal number as an ACS writes it: optional '-' (signed types only),
// digits, nothing else.
bool parseNumber(const char* text, char type, std::int64_t* out)
{
    std::size_t len = std::strlen(text);
    // '+' and leading spaces also fail, since from_chars takes neither; "-0" passes for 'i' as 0
    // but is refused for 'u' before parsing. A number beyond int64 gives result_out_of_range, and
    // trailing text such as "12a" stops p short of the end: both refuse.
    if (len == 0 || (text[0] == '-' && type != 'i'))
        return false;
    auto [p, ec] = std::from_chars(text, text + len, *out);
    return ec == std::errc() && p == text + len;
}

bool isDigits(const char* s, int n)
{
    for (int i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

int number(const char* s, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A year divisible by 100 but not by 400 keeps a 28-day February; month must be 1..12, as days
    // is indexed by month - 1.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool isBase64(const char* text, std::size_t len)
{
    // Only padded base64 passes: a 3-byte text fails here, while an empty text passes with length
    // 0.
    if (len % 4 != 0)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        char c = text[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/';
        // '=' only as padding: the last one or two characters.
        bool pad = c == '=' && i + 2 >= len && (i + 1 == len || text[len - 1] == '=');
        // Traced for len 4: "ab==" passes, as i 2 and 3 both lie in the last two places and the
        // text ends in '='; "ab=c" fails at i 2 because the last character is not '='.
        if (!alpha && !pad)
            return false;
    }
    return true;
}

// Control characters would break the line-oriented texts the store and the
// agent exchange ("name=value\n"): no string value may hold one.
bool hasControl(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// Whether text is one of the values of a "a|b|c" list.
bool enumListed(std::string_view list, std::string_view text)
{
    for (;;) {
        std::size_t bar = list.find('|');
        // substr(0, npos) takes the whole rest, so the last entry is compared too; with list
        // "a|b|c" and text "b", the first pass compares "a", drops "a|", then matches.
        if (list.substr(0, bar) == text)
            return true;
        if (bar == std::string_view::npos)
            return false;
        list.remove_prefix(bar + 1);
    }
}

} // namespace

bool value_isDateTime(const char* t)
{
    // YYYY-MM-DDTHH:MM:SS
    if (std::strlen(t) < 19 || !isDigits(t, 4) || t[4] != '-' || !isDigits(t + 5, 2) || t[7] != '-' ||
        !isDigits(t + 8, 2) || t[10] != 'T' || !isDigits(t + 11, 2) || t[13] != ':' || !isDigits(t + 14, 2) ||
        t[16] != ':' || !isDigits(t + 17, 2))
        return false;
    int year = number(t, 4), month = number(t + 5, 2), day = number(t + 8, 2);
    // Seconds may reach 60 to admit a leap second; daysInMonth is reached only after month has
    // passed the 1..12 tests to its left.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        number(t + 11, 2) > 23 || number(t + 14, 2) > 59 || number(t + 17, 2) > 60)
        return false;
    const char* p = t + 19;
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    if (*p == 'Z')
        return p[1] == '\0';
    if (*p == '+' || *p == '-')
        return std::strlen(p) == 6 && isDigits(p + 1, 2) && p[3] == ':' && isDigits(p + 4, 2) &&
               number(p + 1, 2) <= 14 && number(p + 4, 2) <= 59;
    return *p == '\0';
}

int value_check(const ParamDef& p, const char* text, std::string* canonical)
{
    if (!text)
        return CFG_ERR_VALUE;
    // len counts bytes, so the maxLen test bounds UTF-8 bytes rather than characters.
    std::size_t len = std::strlen(text);
    if (p.type == 'b') {
        bool one = !std::strcmp(text, "true") || !std::strcmp(text, "1");
        bool zero = !std::strcmp(text, "false") || !std::strcmp(text, "0");
        if (!one && !zero)
            return CFG_ERR_VALUE;
        *canonical = one ? "1" : "0";
        return 0;
    }
    std::int64_t lo = 0, hi = 0, n = 0;
    if (typeRange(p.type, &lo, &hi)) {
        // The type's own range is tested first, then the parameter's min..max when it has one: for
        // 'C' with range 10..20, "300" fails the first test and "5" the second.
        if (!parseNumber(text, p.type, &n) || n < lo || n > hi || (p.hasRange && (n < p.min || n > p.max)))
            return CFG_ERR_VALUE;
        *canonical = std::to_string(n);
        return 0;
    }
    // Every text value goes out in XML (Inform, GetParameterValuesResponse): one that XML cannot carry
    // would spoil each of them from then on, whoever wrote it.
    if (len > p.maxLen || hasControl(text) || !utf8_isXmlText(text, len))
        return CFG_ERR_VALUE;
    if (p.type == 'd' && !value_isDateTime(text))
        return CFG_ERR_VALUE;
    if (p.type == 'B' && !isBase64(text, len))
        return CFG_ERR_VALUE;
    if (!p.enumValues.empty() && !enumListed(p.enumValues, std::string_view(text, len)))
        return CFG_ERR_VALUE;
    canonical->assign(text, len);
    return 0;
}

std::string value_expected(const ParamDef& p)
{
    std::int64_t lo = 0, hi = 0;
    if (p.type == 'b')
        return "a boolean (true, false, 1 or 0)";
    if (typeRange(p.type, &lo, &hi)) {
        if (p.hasRange) {
            // The parameter's range narrows the type's range in the message: 'u' with range 5..100
            // reads "5..100", and a max above the type's limit is cut to it.
            lo = std::max(lo, p.min);
            hi = std::min(hi, p.max);
        }
        return std::string(p.type == 'i' ? "an int" : "an unsignedInt") + " in " + std::to_string(lo) + ".." +
               std::to_string(hi);
    }
    if (!p.enumValues.empty()) {
        std::string list = "one of ";
        for (char c : p.enumValues)
            list += c == '|' ? std::string_view(", ") : std::string_view(&c, 1);
        return list;
    }
    std::string most = " of at most " + std::to_string(p.maxLen) + " characters";
    if (p.type == 'd')
        return "a dateTime (YYYY-MM-DDThh:mm:ss, optional fraction and Z or +hh:mm)";
    if (p.type == 'B')
        return "base64 text" + most;
    return "a string" + most + " (UTF-8, no control characters)";
}

std::uint32_t value_size(const ParamDef& p)
{
    switch (p.type) {
    case 'b':
    case 'C': return 1;
    case 'S': return 2;
    case 'u':
    case 'i': return 4;
    // Text forms hold maxLen bytes plus the terminating NUL that value_toBinary copies.
    default: return p.maxLen + 1;
    }
}

int value_toBinary(const ParamDef& p, const std::string& text, void* buf, std::size_t size)
{
    std::int64_t n = 0;
    if (p.type == 'b' || p.type == 'C' || p.type == 'S' || p.type == 'u' || p.type == 'i') {
        std::size_t need = value_size(p);
        if (size < need)
            return CFG_ERR_RESOURCES;
        // The text is taken as value_check's canonical form, so the parse result goes unchecked; a
        // canonical boolean "1" or "0" becomes the byte 1 or 0.
        std::from_chars(text.data(), text.data() + text.size(), n);
        if (p.type == 'b' || p.type == 'C') {
            std::uint8_t v = static_cast<std::uint8_t>(n);
            std::memcpy(buf, &v, 1);
        } else if (p.type == 'S') {
            std::uint16_t v = static_cast<std::uint16_t>(n);
            std::memcpy(buf, &v, 2);
        } else if (p.type == 'u') {
            std::uint32_t v = static_cast<std::uint32_t>(n);
            std::memcpy(buf, &v, 4);
        } else {
            std::int32_t v = static_cast<std::int32_t>(n);
            std::memcpy(buf, &v, 4);
        }
        return 0;
    }
    if (size < text.size() + 1)
        return CFG_ERR_RESOURCES;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

std::string value_fromBinary(const ParamDef& p, const void* buf, std::size_t size)
{
    switch (p.type) {
    // Any byte other than exactly 1 reads as "0".
    case 'b': return *static_cast<const std::uint8_t*>(buf) == 1 ? "1" : "0";
    case 'C': return std::to_string(*static_cast<const std::uint8_t*>(buf));
    case 'S': {
        std::uint16_t v;
        std::memcpy(&v, buf, 2);
        return std::to_string(v);
    }
    case 'u': {
        std::uint32_t v;
        std::memcpy(&v, buf, 4);
        return std::to_string(v);
    }
    case 'i': {
        std::int32_t v;
        std::memcpy(&v, buf, 4);
        return std::to_string(v);
    }
    // strnlen stops at size when buf holds no NUL, so the read stays within the bound.
    default: return std::string(static_cast<const char*>(buf), strnlen(static_cast<const char*>(buf), size));
    }
}
