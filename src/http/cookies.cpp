/*
 * Turns Set-Cookie header values into records in a fixed jar and builds the Cookie line for later
 * requests. parseCookie splits the name=value pair from its attributes with trim and attribute,
 * checks Domain against the request host with domainMatch, falls back to defaultPath for the path,
 * and takes expiry from Max-Age before Expires (parsed by cookieDate). It then replaces, appends
 * or removes the record that find matches on name, domain and path. cwmp_cookieHeader walks the
 * jar in set order and joins the pairs whose host, path, TLS and expiry checks pass.
 */
#include "cookies.h"

#include "log.h"
#include "url.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// A piece of the header value: [begin, end).
struct Span {
    const char* begin;
    const char* end;

    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    // Case-insensitive and whole-span: "max-age" matches "Max-Age", "Max-Ages" does not.
    bool is(const char* name) const { return size() == std::strlen(name) && strncasecmp(begin, name, size()) == 0; }
};

// Strips spaces and tabs at both ends; an all-blank piece gives an empty span with begin == end.
Span trim(const char* b, const char* e)
{
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
    return {b, e};
}

// What the attributes of one Set-Cookie say (the last of each kind wins).
struct Attributes {
    // A null begin means no usable Domain (or Path) was seen, which later selects the host-only or
    // default-path case.
    Span domain{nullptr, nullptr};
    Span path{nullptr, nullptr};
    bool secure = false;
    bool hasMaxAge = false;
    std::int64_t maxAge = 0;
    bool hasExpires = false;
    std::int64_t expires = 0;
};

// Accepts an optional minus and at least one digit, nothing else: "-" or "10s" fail, so the
// attribute is ignored.
bool maxAgeValue(Span v, std::int64_t* out)
{
    const char* p = v.begin;
    bool negative = p < v.end && *p == '-';
    if (negative)
        ++p;
    if (p == v.end)
        return false;
    std::int64_t n = 0;
    for (; p < v.end; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        // Digits stop accumulating once n reaches 2^40, so n cannot overflow: twenty nines yield
        // 9999999999999.
        if (n < (INT64_C(1) << 40)) // anything longer is "forever" for a session's cookie
            n = n * 10 + (*p - '0');
    }
    *out = negative ? -n : n;
    return true;
}

void attribute(Span piece, Attributes* a)
{
    const char* eq = static_cast<const char*>(std::memchr(piece.begin, '=', piece.size()));
    Span name = trim(piece.begin, eq ? eq : piece.end);
    // A piece without "=" gets an empty value at its end, so a bare "Secure" still parses by name.
    Span value = eq ? trim(eq + 1, piece.end) : Span{piece.end, piece.end};
    if (name.is("Expires")) {
        // cookieDate writes only on success, so an unparsable later Expires leaves an earlier
        // valid one in place.
        a->hasExpires = cookieDate(value.begin, value.size(), &a->expires) || a->hasExpires;
    } else if (name.is("Max-Age")) {
        a->hasMaxAge = maxAgeValue(value, &a->maxAge) || a->hasMaxAge;
    } else if (name.is("Domain")) {
        // ".example.com" and "example.com" store alike; a Domain of just "." ends up empty and is
        // ignored.
        if (value.size() > 0 && *value.begin == '.')
            ++value.begin;
        if (value.size() > 0)
            a->domain = value;
    } else if (name.is("Path")) {
        // A Path not starting with "/" clears any earlier Path, so the default path is used.
        a->path = value.size() > 0 && *value.begin == '/' ? value : Span{nullptr, nullptr};
    } else if (name.is("Secure")) {
        a->secure = true;
    } // HttpOnly, SameSite, Priority and the rest mean nothing to an agent
}

bool isIpAddress(const char* host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// RFC 6265 5.1.3: host is domain, or a name under it (never an IP address).
bool domainMatch(const char* host, const char* domain)
{
    // Example: host "a.example.com" (13) and domain "example.com" (11) pass, since host[1] is '.'
    // and the tail matches.
    std::size_t h = std::strlen(host), d = std::strlen(domain);
    if (h == d)
        return strcasecmp(host, domain) == 0;
    return h > d && host[h - d - 1] == '.' && strcasecmp(host + h - d, domain) == 0 && !isIpAddress(host);
}

// RFC 6265 5.1.4, with the request path without its query.
bool pathMatch(const char* requestPath, std::size_t requestLen, const char* cookiePath)
{
    std::size_t c = std::strlen(cookiePath);
    if (c > requestLen || std::strncmp(requestPath, cookiePath, c) != 0)
        return false;
    // Cookie path "/acs" matches "/acs" and "/acs/x" but not "/acsx"; "/" matches every path
    // because it ends in '/'.
    return c == requestLen || cookiePath[c - 1] == '/' || requestPath[c] == '/';
}

std::size_t pathLength(const char* path)
{
    // The path's length up to its query or fragment.
    return std::strcspn(path, "?#");
}

// RFC 6265 5.1.4's default-path: the request path up to its last "/", or "/".
void defaultPath(const char* requestPath, char* out)
{
    std::size_t len = pathLength(requestPath);
    const char* last = nullptr;
    for (const char* p = requestPath; p < requestPath + len; ++p)
        if (*p == '/')
            last = p;
    // "/" when the path is not absolute, its only slash is the first, or the directory would not
    // fit COOKIE_PATH_SIZE. Example: "/acs/cwmp?x=1" gives "/acs", "/cwmp" gives "/".
    if (requestPath[0] != '/' || !last || last == requestPath || static_cast<std::size_t>(last - requestPath) >= COOKIE_PATH_SIZE) {
        std::strcpy(out, "/");
        return;
    }
    std::memcpy(out, requestPath, static_cast<std::size_t>(last - requestPath));
    out[last - requestPath] = '\0';
}

// dst needs len + 1 bytes for the NUL.
void lowerCopy(char* dst, const char* src, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i)
        dst[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(src[i])));
    dst[len] = '\0';
}

CookieRecord* find(CookieJar* jar, const CookieRecord& c)
{
    for (int i = 0; i < jar->count; ++i) {
        CookieRecord& r = jar->records[i];
        // The name compares case-sensitively; domain and path are already normalised, so equal
        // strings mean the same cookie.
        if (r.nameLen == c.nameLen && std::strncmp(r.pair, c.pair, c.nameLen) == 0 &&
            std::strcmp(r.domain, c.domain) == 0 && std::strcmp(r.path, c.path) == 0)
            return &r;
    }
    return nullptr;
}

void removeRecord(CookieJar* jar, CookieRecord* r)
{
    // Later records move down one, keeping the jar packed and in first-set order.
    int i = static_cast<int>(r - jar->records);
    for (; i + 1 < jar->count; ++i)
        jar->records[i] = jar->records[i + 1];
    --jar->count;
}

std::int64_t now()
{
    // Wall-clock seconds, the same scale as expires and cookieDate's result.
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

bool cookieDate(const char* text, std::size_t len, std::int64_t* out)
{
    static const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    // Tab and the listed ASCII punctuation ranges split tokens; letters, digits and ':' stay
    // inside them.
    auto delimiter = [](unsigned char c) {
        return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
               (c >= 0x7b && c <= 0x7e);
    };
    int hour = -1, minute = 0, second = 0, day = -1, month = -1, year = -1;
    const char* end = text + len;
    for (const char* p = text; p < end;) {
        while (p < end && delimiter(static_cast<unsigned char>(*p)))
            ++p;
        const char* t = p;
        while (p < end && !delimiter(static_cast<unsigned char>(*p)))
            ++p;
        std::size_t n = static_cast<std::size_t>(p - t);
        if (n == 0)
            continue;
        // Tokens of 32 bytes or more are skipped, not truncated.
        char token[32];
        if (n >= sizeof token)
            continue;
        std::memcpy(token, t, n);
        token[n] = '\0';
        int h, mi, s, used = 0;
        // Only the first h:m:s token counts; "%n" confirms all three fields were read.
        if (hour < 0 && std::sscanf(token, "%2d:%2d:%2d%n", &h, &mi, &s, &used) == 3 && used > 0) {
            hour = h, minute = mi, second = s;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(token[0]))) {
            std::size_t digits = std::strspn(token, "0123456789");
            int value = std::atoi(token);
            // In "Wed, 09 Jun 2021 10:18:14 GMT", "09" is the day, "2021" the year, "Jun" the
            // month and "10:18:14" the time; "Wed" matches no month.
            if (day < 0 && digits <= 2) {
                day = value;
                continue;
            }
            if (year < 0 && digits >= 2 && digits <= 4) {
                year = value;
                continue;
            }
            continue;
        }
        if (month < 0 && n >= 3)
            for (int m = 0; m < 12; ++m)
                if (strncasecmp(token, MONTHS[m], 3) == 0)
                    month = m + 1;
    }
    // Two-digit years: 70 to 99 become 1900s, 0 to 69 become 2000s, so "21" is 2021.
    if (year >= 70 && year <= 99)
        year += 1900;
    else if (year >= 0 && year <= 69)
        year += 2000;
    // A date without a time, day, month or year fails.
    if (hour < 0 || day < 1 || day > 31 || month < 1 || year < 1601 || year > 9999 || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    *out = cwmp_civilToSec(year, month, day, hour, minute, second);
    return true;
}

int parseCookie(CookieJar* jar, const char* text, const char* host, const char* path)
{
    const char* end = text + std::strlen(text);
    // A header with a control character but HTAB is ignored whole (RFC 6265bis 5.6): a bare CR kept in
    // a cookie would end the Cookie line of every later request and start a header of the server's text.
    for (const char* p = text; p < end; ++p)
        if ((static_cast<unsigned char>(*p) < 0x20 && *p != '\t') || *p == 0x7f)
            return 0;
    // The pair ends at the first ';'; everything after it is attributes.
    const char* semi = std::strchr(text, ';');
    Span pair = trim(text, semi ? semi : end);
    const char* eq = static_cast<const char*>(std::memchr(pair.begin, '=', pair.size()));
    if (!eq)
        return 0; // no name=value: RFC 6265 ignores the whole header
    Span name = trim(pair.begin, eq);
    Span value = trim(eq + 1, pair.end);
    if (name.size() == 0)
        return 0;
    Attributes a;
    // Each segment between semicolons goes to attribute in order, so later attributes of a kind
    // win.
    for (const char* p = semi; p && p < end;) {
        const char* next = std::strchr(p + 1, ';');
        attribute(trim(p + 1, next ? next : end), &a);
        p = next;
    }
    CookieRecord c{};
    // Room for '=' and the NUL; c{} zeroed the rest, so the pair stays terminated.
    if (name.size() + 1 + value.size() >= sizeof c.pair) {
        LOG_FAIL("cookie %.*s refused: longer than %zu bytes", static_cast<int>(name.size() > 64 ? 64 : name.size()),
                 name.begin, sizeof c.pair - 1);
        return COOKIE_ERROR;
    }
    std::memcpy(c.pair, name.begin, name.size());
    c.pair[name.size()] = '=';
    std::memcpy(c.pair + name.size() + 1, value.begin, value.size());
    c.nameLen = static_cast<std::uint16_t>(name.size());
    if (a.domain.begin) {
        // A Domain too long to store drops the whole cookie.
        if (a.domain.size() >= sizeof c.domain)
            return 0;
        lowerCopy(c.domain, a.domain.begin, a.domain.size());
        if (!domainMatch(host, c.domain))
            return 0; // a cookie for another domain is ignored
    } else {
        if (std::strlen(host) >= sizeof c.domain)
            return 0;
        lowerCopy(c.domain, host, std::strlen(host));
        c.hostOnly = 1;
    }
    // A Path too long to store falls back to the default path rather than being cut.
    if (a.path.begin && a.path.size() < sizeof c.path) {
        std::memcpy(c.path, a.path.begin, a.path.size());
        c.path[a.path.size()] = '\0';
    } else {
        defaultPath(path, c.path);
    }
    c.secure = a.secure ? 1 : 0;
    bool expired = false;
    // Max-Age wins over Expires whatever their order; Max-Age 0 or below deletes. Without either,
    // expires stays 0, a session cookie.
    if (a.hasMaxAge) {
        expired = a.maxAge <= 0;
        c.expires = now() + a.maxAge;
    } else if (a.hasExpires) {
        expired = a.expires <= now();
        c.expires = a.expires;
    }
    // Looked up before the expiry test so an expired Set-Cookie removes the stored cookie of the
    // same name, domain and path.
    CookieRecord* old = find(jar, c);
    if (expired) {
        if (old)
            removeRecord(jar, old);
        return 0;
    }
    // A full jar still accepts a replacement; only a new cookie is refused.
    if (!old && jar->count == COOKIE_COUNT) {
        LOG_FAIL("cookie %.*s refused: the session holds %d cookies already", static_cast<int>(c.nameLen > 64 ? 64 : c.nameLen),
                 c.pair, COOKIE_COUNT);
        return COOKIE_ERROR;
    }
    *(old ? old : &jar->records[jar->count++]) = c;
    return 0;
}

int cwmp_cookieHeader(const CookieJar* jar, const char* host, const char* path, bool tls, char* dst,
                      std::size_t size)
{
    std::size_t len = 0, requestLen = pathLength(path);
    std::int64_t t = now();
    dst[0] = '\0';
    for (int i = 0; i < jar->count; ++i) {
        const CookieRecord& c = jar->records[i];
        bool hostOk = c.hostOnly ? strcasecmp(host, c.domain) == 0 : domainMatch(host, c.domain);
        // expires 0 never lapses.
        if (!hostOk || !pathMatch(path, requestLen, c.path) || (c.secure && !tls) || (c.expires && c.expires <= t))
            continue;
        // The first pair carries "Cookie: ", each later one "; ".
        int n = std::snprintf(dst + len, size - len, "%s%s", len ? "; " : "Cookie: ", c.pair);
        if (n < 0 || static_cast<std::size_t>(n) >= size - len)
            return -1;
        len += static_cast<std::size_t>(n);
    }
    if (len == 0)
        return 0;
    // Room for CRLF and the NUL. Example: a=1 and b=2 make "Cookie: a=1; b=2\r\n", 18 returned.
    if (len + 3 > size)
        return -1;
    std::memcpy(dst + len, "\r\n", 3);
    return static_cast<int>(len + 2);
}

void cwmp_clearCookie(CookieJar* jar)
{
    // Only the records in use: the rest of the jar stays untouched memory.
    for (int i = 0; i < jar->count; ++i)
        std::memset(&jar->records[i], 0, sizeof jar->records[i]);
    // count is zeroed after the wipe, so the loop above covered every record in use.
    jar->count = 0;
}
