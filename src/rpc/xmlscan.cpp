/*
 * Reads values out of SOAP text by scanning bounded [begin, end) ranges, without building a tree.
 * findOpenTag and findCloseTag locate a named tag with any prefix, and elementContent pairs the
 * two into a content range. xmlDecode turns that range's entity and numeric references into plain
 * text. xmlDecodeCopy and xmlDecodeField add trimming, allocation and a size check on top of it,
 * and the argument readers parse the result as unsignedInt or boolean, mapping each failure to a
 * fault code. listLength counts a list's children and checks them against any arrayType count; no
 * call keeps state between calls.
 */
#include "xmlscan.h"

#include "log.h"
#include "utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

// At p (just after '<' or "</"): an optional prefix and then name; the position after the name, or null.
const char* matchName(const char* p, const char* end, const char* name)
{
    const char* q = p;
    // Name characters are read up to the first ':'; if one follows, they were a prefix and
    // matching starts after it, so "soap:Body" and "Body" both match "Body". Only the name's own
    // bytes are compared here; the caller checks what ends it.
    while (q < end && isNameChar(*q) && *q != ':')
        ++q;
    if (q < end && *q == ':')
        p = q + 1; // a prefix
    std::size_t n = std::strlen(name);
    // The length check comes first, so memcmp never reads past end.
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, name, n) != 0)
        return nullptr;
    return p + n;
}

// UTF-8 of a code point into out; its length, or 0 when not a character.
int utf8(std::uint32_t cp, char* out)
{
    // Zero, values above the Unicode range and surrogate halves are refused, so "&#0;" fails as
    // malformed. Example: 0xE9 gives 0xC3 then 0xA9.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// One reference at p ('&'); its text into out (*len), the position after it, or null.
const char* reference(const char* p, const char* end, char* out, int* len)
{
    const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
    // A ';' more than 12 bytes after the '&' is refused. Since no name or number is accepted other
    // than the five entities and "#...", any bare '&' in text makes the decoding fail.
    if (!semi || semi - p > 12)
        return nullptr;
    std::size_t n = static_cast<std::size_t>(semi - p - 1);
    const char* name = p + 1;
    static const struct {
        const char* name;
        char c;
    } entities[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& e : entities)
        if (n == std::strlen(e.name) && std::memcmp(name, e.name, n) == 0) {
            out[0] = e.c;
            *len = 1;
            return semi + 1;
        }
    // A numeric reference needs '#' plus at least one character. "&#x;" passes this check, but it
    // ends as code point 0, which utf8 refuses.
    if (n < 2 || name[0] != '#')
        return nullptr;
    bool hex = name[1] == 'x';
    std::uint32_t cp = 0;
    for (const char* d = name + (hex ? 2 : 1); d < semi; ++d) {
        int v = *d >= '0' && *d <= '9' ? *d - '0' : hex && *d >= 'a' && *d <= 'f' ? *d - 'a' + 10
                                                  : hex && *d >= 'A' && *d <= 'F' ? *d - 'A' + 10 : -1;
        // Growth stops once the value passes 0x10FFFF, so at most one more digit is added (below
        // 0x11000000) and the 32-bit value cannot wrap.
        if (v < 0 || cp > 0x10FFFF)
            return nullptr;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    *len = utf8(cp, out);
    return *len ? semi + 1 : nullptr;
}

} // namespace

const char* findOpenTag(const char* begin, const char* end, const char* name)
{
    // After a skipped '<', the loop's ++p moves past it, so the next memchr finds a later one.
    for (const char* p = begin; p && p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!p)
            return nullptr;
        // Close tags, processing instructions and comments or declarations are never open tags.
        if (p + 1 >= end || p[1] == '/' || p[1] == '?' || p[1] == '!')
            continue;
        const char* after = matchName(p + 1, end, name);
        // The name must be followed by '>', '/' or a blank, so asking for "Body" does not match
        // "<BodyPart>".
        if (after && after < end && (*after == '>' || *after == '/' || isSpace(*after)))
            return p;
    }
    return nullptr;
}

const char* findCloseTag(const char* begin, const char* end, const char* name)
{
    for (const char* p = begin; p && p + 1 < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!p || p + 1 >= end)
            return nullptr;
        // Only "</" starts a close tag; for these, matchName begins after the slash.
        if (p[1] != '/')
            continue;
        const char* after = matchName(p + 2, end, name);
        if (after && after < end && *after == '>')
            return p;
    }
    return nullptr;
}

const char* firstElement(const char* begin, const char* end, char* out, std::size_t size)
{
    for (const char* p = begin; p && p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!p || p + 1 >= end)
            return nullptr;
        if (p[1] == '/' || p[1] == '?' || p[1] == '!')
            continue;
        const char* q = p + 1;
        const char* local = q;
        // ':' counts as a name character, and each ':' moves the local start past it, so
        // "<a:b:Name" yields "Name".
        while (q < end && isNameChar(*q)) {
            if (*q == ':')
                local = q + 1;
            ++q;
        }
        std::size_t n = static_cast<std::size_t>(q - local);
        // An empty name (as in "< x") or one that leaves no room for the NUL gives null rather
        // than a cut name.
        if (n == 0 || n >= size)
            return nullptr;
        std::memcpy(out, local, n);
        out[n] = '\0';
        return p;
    }
    return nullptr;
}

bool elementContent(const char* begin, const char* end, const char* name, const char** contentBegin,
                    const char** contentEnd)
{
    const char* open = findOpenTag(begin, end, name);
    if (!open)
        return false;
    const char* gt = static_cast<const char*>(std::memchr(open, '>', static_cast<std::size_t>(end - open)));
    if (!gt)
        return false;
    // A '/' just before the first '>' marks the self-closing form; its content is the empty range
    // after the tag.
    if (gt[-1] == '/') { // <name/>
        *contentBegin = *contentEnd = gt + 1;
        return true;
    }
    const char* close = findCloseTag(gt + 1, end, name);
    if (!close)
        return false;
    *contentBegin = gt + 1;
    *contentEnd = close;
    return true;
}

long xmlDecode(const char* begin, const char* end, char* dst, std::size_t size)
{
    std::size_t len = 0;
    for (const char* p = begin; p < end;) {
        char piece[4];
        int n = 1;
        if (*p == '&') {
            p = reference(p, end, piece, &n);
            if (!p)
                return -1;
        } else {
            piece[0] = *p++;
        }
        // One byte is kept for the NUL. With size 4, "abc" fits, and "abcd" is refused on its
        // fourth byte.
        if (len + static_cast<std::size_t>(n) >= size)
            return -1;
        std::memcpy(dst + len, piece, static_cast<std::size_t>(n));
        len += static_cast<std::size_t>(n);
    }
    // With size 0 the loop can write nothing, because every piece fails the check above, but the
    // NUL would still overflow, so the call is refused here.
    if (size == 0)
        return -1;
    dst[len] = '\0';
    return static_cast<long>(len);
}

void trimSpace(const char** begin, const char** end)
{
    while (*begin < *end && isSpace(**begin))
        ++*begin;
    while (*end > *begin && isSpace((*end)[-1]))
        --*end;
}

int arrayCount(const char* open, const char* end)
{
    if (!open)
        return -1;
    const char* gt = static_cast<const char*>(std::memchr(open, '>', static_cast<std::size_t>(end - open)));
    // The '[' is searched only inside the open tag. strtol must stop exactly on ']', so "x[3]"
    // gives 3 while "x[3a]" or "x[]" gives -1.
    const char* lb = gt ? static_cast<const char*>(std::memchr(open, '[', static_cast<std::size_t>(gt - open))) : nullptr;
    if (!lb)
        return -1;
    char* stop = nullptr;
    long n = std::strtol(lb + 1, &stop, 10);
    return stop && *stop == ']' && n >= 0 && n <= 65535 ? static_cast<int>(n) : -1;
}

int listLength(const char* open, const char* begin, const char* end, const char* child)
{
    if (!open)
        return -1;
    // Some ACSs leave the arrayType out: the list is what it holds.
    int n = 0;
    // Each child is found and paired with its close, and the search resumes at the end of its
    // content. The 65535 cap matches the largest count arrayCount accepts.
    for (const char* p = begin; n < 65535;) {
        const char *cb = nullptr, *ce = nullptr;
        const char* at = findOpenTag(p, end, child);
        if (!at || !elementContent(at, end, child, &cb, &ce))
            break;
        ++n;
        p = ce > at ? ce : at + 1;
    }
    // Passing begin as the end keeps arrayCount's search inside the list's own open tag.
    int declared = arrayCount(open, begin);
    if (declared >= 0 && declared != n) {
        LOG_FAIL("list declares %d %s elements but holds %d", declared, child, n);
        return LIST_MISCOUNTED;
    }
    return n;
}

bool xmlUnsignedInt(const char* text, std::uint32_t* out)
{
    // Leading zeros pass. The 64-bit value is checked after every digit, so it never exceeds 2^32
    // - 1 before the next multiplication, and "4294967296" fails on its last digit.
    const char* p = text[0] == '+' ? text + 1 : text;
    if (*p == '\0')
        return false;
    std::uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > UINT32_MAX)
            return false;
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

bool xmlBoolean(const char* text, bool* out)
{
    // The comparisons are exact, so "TRUE" or " true" is refused.
    bool one = std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0;
    if (!one && std::strcmp(text, "false") != 0 && std::strcmp(text, "0") != 0)
        return false;
    *out = one;
    return true;
}

bool typeAttribute(const char* open, const char* end, char* out, std::size_t size)
{
    const char* gt = static_cast<const char*>(std::memchr(open, '>', static_cast<std::size_t>(end - open)));
    if (!gt)
        return false;
    // The check p + 6 < gt leaves room for "type=", a quote and at least one byte before the tag's
    // '>'.
    for (const char* p = open + 1; p + 6 < gt; ++p) {
        // An attribute named type, with or without a prefix: after a blank or a ':' of its prefix.
        if (std::memcmp(p, "type=", 5) != 0 || !(isSpace(p[-1]) || p[-1] == ':'))
            continue;
        char quote = p[5];
        const char* value = p + 6;
        // The closing quote must come before the tag's '>'.
        const char* close = static_cast<const char*>(std::memchr(value, quote, static_cast<std::size_t>(gt - value)));
        if ((quote != '"' && quote != '\'') || !close)
            return false;
        // Only the first ':' in the value splits off the prefix.
        const char* colon = static_cast<const char*>(std::memchr(value, ':', static_cast<std::size_t>(close - value)));
        const char* local = colon ? colon + 1 : value;
        std::size_t n = static_cast<std::size_t>(close - local);
        if (n >= size)
            return false;
        std::memcpy(out, local, n);
        out[n] = '\0';
        return true;
    }
    return false;
}

long xmlDecodeCopy(const char* begin, const char* end, char** out)
{
    *out = nullptr;
    trimSpace(&begin, &end);
    // Every reference decodes to no more bytes than it spans: "&lt;" has 4 bytes and gives 1, and
    // a 4-byte code point needs at least "&#65536;", which has 8. So the trimmed length plus one
    // byte for the NUL is enough.
    std::size_t size = static_cast<std::size_t>(end - begin) + 1; // decoding never lengthens
    char* copy = static_cast<char*>(std::malloc(size));
    if (!copy)
        return -2;
    long len = xmlDecode(begin, end, copy, size);
    if (len < 0) {
        std::free(copy);
        return -1;
    }
    *out = copy;
    return len;
}

int xmlDecodeField(const char* begin, const char* end, char* dst, std::size_t size)
{
    dst[0] = '\0';
    char* text = nullptr;
    long len = xmlDecodeCopy(begin, end, &text);
    if (len < 0)
        return len == -2 ? 9002 : XML_PARSE_FAULT;
    int rc = XML_TEXT_TOO_LONG;
    // Only the whole text is copied; otherwise dst stays empty from the first line.
    if (static_cast<std::size_t>(len) < size) {
        std::memcpy(dst, text, static_cast<std::size_t>(len) + 1);
        rc = 0;
    }
    std::free(text);
    return rc;
}

int getTagValue(const char* begin, const char* end, const char* name, std::size_t size, char* dst)
{
    const char *b = nullptr, *e = nullptr;
    if (!elementContent(begin, end, name, &b, &e)) {
        LOG_FAIL("Cant't get %s tag.", name);
        return XML_PARSE_FAULT;
    }
    trimSpace(&b, &e);
    // Unlike xmlDecodeField, a text that does not fit is reported here as XML_PARSE_FAULT, the
    // same code as a malformed one. The log gives the raw, undecoded length.
    if (xmlDecode(b, e, dst, size) < 0) {
        LOG_FAIL("value is too long or malformed. value's length is %d, but buffer is %d", static_cast<int>(e - b),
                 static_cast<int>(size));
        return XML_PARSE_FAULT;
    }
    return 0;
}

namespace {

// Text that does not fit in 32 bytes is reported as no value of its type, not as a parse fault.
constexpr std::size_t ARGUMENT_TEXT_SIZE = 32; // longer than any number or boolean written plainly

// The decoded text of argument name into text. 0, XML_PARSE_FAULT or XML_BAD_ARGUMENT (too long to be one).
int argumentText(const char* begin, const char* end, const char* name, char (&text)[ARGUMENT_TEXT_SIZE])
{
    const char *b = nullptr, *e = nullptr;
    if (!elementContent(begin, end, name, &b, &e)) {
        LOG_FAIL("Cant't get %s tag.", name);
        return XML_PARSE_FAULT;
    }
    // A text longer than the buffer cannot be a number or boolean, so XML_TEXT_TOO_LONG becomes
    // XML_BAD_ARGUMENT (9003). Other codes pass through unchanged.
    int rc = xmlDecodeField(b, e, text, sizeof text);
    if (rc == XML_TEXT_TOO_LONG) {
        LOG_FAIL("%s \"%.*s\" is not a value of its type", name, static_cast<int>(e - b), b);
        return XML_BAD_ARGUMENT;
    }
    return rc;
}

} // namespace

int unsignedArgument(const char* begin, const char* end, const char* name, std::uint32_t* out)
{
    char text[ARGUMENT_TEXT_SIZE];
    if (int rc = argumentText(begin, end, name, text))
        return rc;
    if (xmlUnsignedInt(text, out))
        return 0;
    // The text is logged only when utf8_isXmlText accepts it; otherwise "?" appears in its place.
    LOG_FAIL("%s \"%s\" is no unsignedInt", name, utf8_isXmlText(text) ? text : "?");
    return XML_BAD_ARGUMENT;
}

int booleanArgument(const char* begin, const char* end, const char* name, bool* out)
{
    char text[ARGUMENT_TEXT_SIZE];
    if (int rc = argumentText(begin, end, name, text))
        return rc;
    if (xmlBoolean(text, out))
        return 0;
    // A boolean is refused on the same terms as an unsignedInt above: the text is present, decoded
    // and short enough, but it is not one of the four accepted words.
    LOG_FAIL("%s \"%s\" is no boolean", name, utf8_isXmlText(text) ? text : "?");
    return XML_BAD_ARGUMENT;
}
