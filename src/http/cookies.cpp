#include "cookies.h"

#include "log.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <strings.h>

CookieRecord sessionCookieArray[COOKIE_COUNT];
std::int16_t setCookie = 0;
std::uint16_t cookieVersion = 0;
std::int16_t cookieDiscardFlag = 0;

namespace {

const char* const ATTRIBUTE_NAMES[] = {"Comment", "CommentURL", "Discard", "Domain",  "Max-Age",
                                       "Path",    "Port",       "Secure",  "Version", "expires"};

bool startsWithNoCase(const char* text, std::size_t len, const char* prefix)
{
    std::size_t n = std::strlen(prefix);
    return len >= n && strncasecmp(text, prefix, n) == 0;
}

// Copies len characters of src into a field; false (nothing copied) when they do not fit.
template <std::size_t N> bool copyPiece(char (&dst)[N], const char* src, std::size_t len)
{
    if (len >= N)
        return false;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

// The value of "Name=value" in a piece of len characters, for attributes that keep the first occurrence.
template <std::size_t N> bool firstValue(char (&dst)[N], const char* piece, std::size_t len, std::size_t nameLen)
{
    if (dst[0])
        return true;
    if (len <= nameLen || piece[nameLen] != '=')
        return false;
    return copyPiece(dst, piece + nameLen + 1, len - nameLen - 1);
}

int attribute(const char* piece, std::size_t len, CookieRecord* c)
{
    if (startsWithNoCase(piece, len, "Version")) {
        const char* eq = static_cast<const char*>(std::memchr(piece, '=', len));
        cookieVersion = eq ? static_cast<std::uint16_t>(std::strtoul(eq + 1, nullptr, 10)) : 0;
        return 0;
    }
    if (startsWithNoCase(piece, len, "Domain"))
        return firstValue(c->domain, piece, len, 6) ? 0 : COOKIE_ERROR;
    if (startsWithNoCase(piece, len, "Path"))
        return firstValue(c->path, piece, len, 4) ? 0 : COOKIE_ERROR;
    if (startsWithNoCase(piece, len, "Port"))
        return firstValue(c->port, piece, len, 4) ? 0 : COOKIE_ERROR;
    if (startsWithNoCase(piece, len, "Discard")) {
        cookieDiscardFlag = 1;
        return 0;
    }
    for (const char* ignored : {"Comment", "CommentURL", "Max-Age", "Secure", "expires"})
        if (startsWithNoCase(piece, len, ignored))
            return 0;
    return COOKIE_ERROR;
}

int store(const CookieRecord* c)
{
    for (CookieRecord& r : sessionCookieArray) {
        bool same = !std::strcmp(r.name, c->name) && !std::strcmp(r.domain, c->domain) && !strcasecmp(r.path, c->path);
        if (same || !r.name[0]) {
            r = *c;
            return 0;
        }
    }
    return COOKIE_ERROR; // the eleventh distinct cookie
}

bool endsWell(const char* text)
{
    std::size_t len = std::strlen(text);
    if (len == 0)
        return false;
    unsigned char last = static_cast<unsigned char>(text[len - 1]);
    return std::isalnum(last) || last == '/';
}

} // namespace

int getSetCookie2(const char* text, CookieRecord* c)
{
    const char* eq = std::strchr(text, '=');
    const char* semi = eq ? std::strchr(eq, ';') : nullptr;
    if (!eq || !semi)
        return COOKIE_ERROR;
    std::size_t nameLen = static_cast<std::size_t>(eq - text);
    for (const char* attr : ATTRIBUTE_NAMES)
        if (startsWithNoCase(text, nameLen, attr)) {
            LOG_FAIL("doesn't have cookie name!");
            return COOKIE_ERROR;
        }
    if (!copyPiece(c->name, text, nameLen) || !copyPiece(c->value, eq + 1, static_cast<std::size_t>(semi - eq - 1))) {
        LOG_FAIL("cookie name or value too long: \"%s\"", text);
        return COOKIE_ERROR;
    }
    for (const char* piece = semi + 1;; ) {
        const char* next = std::strchr(piece, ';');
        std::size_t len = next ? static_cast<std::size_t>(next - piece) : std::strlen(piece);
        if (attribute(piece, len, c) != 0)
            return COOKIE_ERROR;
        if (!next)
            break;
        piece = next + 1;
    }
    return store(c);
}

int parseCookie(const char* text, int kind)
{
    if (kind != COOKIE_KIND_SET_COOKIE && kind != COOKIE_KIND_SET_COOKIE2) {
        LOG_FAIL("parase cookie error!");
        return COOKIE_ERROR;
    }
    if (!endsWell(text)) {
        LOG_FAIL("Set-cookie/Set-cookie2 Format error! cookie = \"%s\"", text);
        return COOKIE_ERROR;
    }
    char buf[COOKIE_TEXT_SIZE] = {};
    std::size_t len = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ' || *p == '\t')
            continue;
        if (len + 1 >= sizeof buf) {
            LOG_FAIL("Set-cookie/Set-cookie2 Format error! cookie = \"%s\"", text);
            return COOKIE_ERROR;
        }
        buf[len++] = *p;
    }
    CookieRecord scratch{};
    if (kind == COOKIE_KIND_SET_COOKIE)
        return getSetCookie2(buf, &scratch); // commas belong to attributes such as expires
    // Set-Cookie2: cookies separated by commas outside quoted values.
    int result = COOKIE_ERROR, depth = 2;
    char* piece = buf;
    for (char* p = buf;; ++p) {
        if (*p == '"')
            depth += std::isalnum(static_cast<unsigned char>(p[1])) ? 1 : (p[1] == ',' || p[1] == ';' || !p[1]) ? -1 : 0;
        bool ends = (*p == ',' || !*p) && depth % 2 == 0;
        if (ends) {
            bool last = !*p;
            *p = '\0';
            scratch = CookieRecord{};
            result = getSetCookie2(piece, &scratch);
            if (result != 0 || last)
                return result;
            piece = p + 1;
        } else if (!*p) {
            return result; // the last piece is not whole
        }
    }
}

void cwmp_clearCookie()
{
    std::memset(sessionCookieArray, 0, sizeof sessionCookieArray);
    setCookie = 0;
    cookieVersion = 0;
    cookieDiscardFlag = 0;
}
