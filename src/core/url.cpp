#include "url.h"

#include "log.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

struct Scheme {
    const char* name;
    char letter;
    std::uint16_t port;
};

const Scheme schemes[] = {{"http", 'h', 80}, {"https", 's', 443}, {"ftp", 'f', 21}, {"tftp", 't', 0}};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads exactly n digits at s.
bool digits(const char* s, int n, int* out)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!isDigit(s[i]))
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr int ZONE_HOURS_MAX = 14; // xsd:dateTime's widest offset

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and
// back: the year counted from March, so a leap day ends its year, in eras of
// 400 years (146097 days). Exact for any year 0001 to 9999.
std::int64_t daysFromCivil(int year, int month, int day)
{
    std::int64_t y = year - (month <= 2 ? 1 : 0);
    std::int64_t era = y / 400; // y >= 0: the year 0001 at least
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t days, int* year, int* month, int* day)
{
    std::int64_t z = days + 719468; // days since 0000-03-01: not negative from the year 0001 on
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// Writes value as exactly n digits at p (value fits them); the end.
char* putDigits(char* p, int value, int n)
{
    for (int i = n - 1; i >= 0; --i, value /= 10)
        p[i] = static_cast<char>('0' + value % 10);
    return p + n;
}

// Reads the zone that ends a dateTime: "Z", "+hh:mm", "-hh:mm", "+hhmm",
// "+hh", or nothing (UTC), and nothing after it. *seconds is the offset east of UTC.
bool zoneOffset(const char* p, int* seconds)
{
    *seconds = 0;
    if (*p == '\0')
        return true;
    if (*p == 'Z')
        return p[1] == '\0';
    if (*p != '+' && *p != '-')
        return false;
    int sign = *p == '-' ? -1 : 1, hours = 0, minutes = 0;
    if (!digits(p + 1, 2, &hours))
        return false;
    p += 3;
    bool colon = *p == ':'; // "+hh:mm"; without it "+hhmm", or "+hh" alone
    if (colon)
        ++p;
    if (*p != '\0' ? !digits(p, 2, &minutes) || p[2] != '\0' : colon)
        return false;
    if (minutes > 59 || hours * 60 + minutes > ZONE_HOURS_MAX * 60)
        return false;
    *seconds = sign * (hours * 3600 + minutes * 60);
    return true;
}

} // namespace

long cwmp_urlHost(const char* text, const char* stops, const char** begin, const char** rest)
{
    if (*text != '[') {
        std::size_t len = std::strcspn(text, stops);
        *begin = text;
        *rest = text + len;
        return static_cast<long>(len);
    }
    const char* open = text + 1;
    const char* close = std::strchr(open, ']');
    if (!close)
        return -1;
    // A port, a path, a query or nothing may follow; anything else means
    // the bracket closed early or the URL is not what it seems.
    char after = close[1];
    if (after != '\0' && after != ':' && after != '/' && after != '?')
        return -1;
    std::size_t len = static_cast<std::size_t>(close - open);
    char address[INET6_ADDRSTRLEN];
    in6_addr parsed{};
    if (len == 0 || len >= sizeof address)
        return -1;
    std::memcpy(address, open, len);
    address[len] = '\0';
    if (inet_pton(AF_INET6, address, &parsed) != 1)
        return -1;
    *begin = open;
    *rest = close + 1;
    return static_cast<long>(len);
}

int cwmp_parseUrl(const char* url, char* scheme, char* host, std::uint16_t* port, char* path,
                  std::size_t pathSize)
{
    if (!url) {
        LOG_FAIL("url is NULL");
        return -1;
    }
    *port = 0;
    const char* colon = std::strchr(url, ':');
    if (!colon)
        return -1;
    std::size_t schemeLen = static_cast<std::size_t>(colon - url);
    const Scheme* found = nullptr;
    if (scheme) {
        for (const Scheme& s : schemes) // schemes are case-blind (RFC 3986)
            if (schemeLen == std::strlen(s.name) && strncasecmp(url, s.name, schemeLen) == 0)
                found = &s;
        if (!found || schemeLen > URL_SCHEME_MAX) {
            LOG_FAIL("unrecognized proto in URL %s", url);
            return -1;
        }
        *scheme = found->letter;
    }
    std::uint16_t portFound = found ? found->port : 0; // the scheme's default
    if (std::strncmp(colon + 1, "//", 2) != 0) {
        LOG_FAIL("unrecognized proto in URL %s", url);
        return -1;
    }
    const char* h = nullptr;
    const char* p = nullptr;
    long hostLen = cwmp_urlHost(colon + 3, ":/?#", &h, &p); // a query or fragment is never part of the host
    if (hostLen <= 0 || static_cast<std::size_t>(hostLen) >= URL_HOST_SIZE) {
        LOG_FAIL("unrecognized host in URL %s", url);
        return -1;
    }
    std::memcpy(host, h, static_cast<std::size_t>(hostLen));
    host[hostLen] = '\0';
    if (*p == ':') {
        ++p;
        std::size_t n = 0;
        unsigned long value = 0;
        while (isDigit(p[n]) && n <= URL_PORT_DIGITS)
            value = value * 10 + static_cast<unsigned long>(p[n++] - '0');
        // After the digits the path, the query or the end: "80x" is no port 80.
        bool ends = p[n] == '\0' || p[n] == '/' || p[n] == '?' || p[n] == '#';
        if (n == 0 || n > URL_PORT_DIGITS || value == 0 || value > UINT16_MAX || !ends) {
            host[0] = '\0';
            LOG_FAIL("unrecognized port in URL %s", url);
            return -1;
        }
        portFound = static_cast<std::uint16_t>(value);
        p += n;
    }
    // The path, or "/" with the query when the URL has none ("http://h?x" asks for "/?x").
    const char* rest = *p == '/' || *p == '?' ? p : "";
    bool slash = *rest != '/';
    if (std::strlen(rest) + (slash ? 1 : 0) >= pathSize) {
        host[0] = '\0';
        LOG_FAIL("path too long in URL %s", url);
        return -1;
    }
    std::snprintf(path, pathSize, "%s%s", slash ? "/" : "", rest);
    *port = portFound; // only a whole success sets it
    return 0;
}

std::int64_t cwmp_civilToSec(int year, int month, int day, int hour, int minute, int second)
{
    return daysFromCivil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
}

int cwmp_formatTime(std::int64_t seconds, char* dst)
{
    if (!dst)
        return -1;
    dst[0] = '\0';
    if (seconds < CWMP_UNKNOWN_TIME || seconds > CWMP_TIME_LAST) {
        LOG_FAIL("time %lld has no four-digit year", static_cast<long long>(seconds));
        return -1;
    }
    // Floor division: the times before 1970 (the unknown time) count back from a day's start.
    std::int64_t days = seconds / SECONDS_PER_DAY, rest = seconds % SECONDS_PER_DAY;
    if (rest < 0) {
        rest += SECONDS_PER_DAY;
        --days;
    }
    int year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    char* p = dst;
    p = putDigits(p, year, 4);
    *p++ = '-';
    p = putDigits(p, month, 2);
    *p++ = '-';
    p = putDigits(p, day, 2);
    *p++ = 'T';
    p = putDigits(p, static_cast<int>(rest / 3600), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<int>(rest / 60 % 60), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<int>(rest % 60), 2);
    *p++ = 'Z';
    *p = '\0';
    return 0;
}

std::int64_t cwmp_strtimeToSec(const char* text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The fixed part, each field within what a calendar allows. A leap second
    // (:60, RFC 3339) reads as the first second of the next minute.
    if (!text || !digits(text, 4, &year) || text[4] != '-' || !digits(text + 5, 2, &month) || text[7] != '-' ||
        !digits(text + 8, 2, &day) || text[10] != 'T' || !digits(text + 11, 2, &hour) || text[13] != ':' ||
        !digits(text + 14, 2, &minute) || text[16] != ':' || !digits(text + 17, 2, &second) || year < 1 ||
        month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        LOG_FAIL("not a dateTime: \"%.40s\"", text ? text : "(null)");
        return -1;
    }
    const char* p = text + 19;
    if (*p == '.') { // a fraction: at least one digit, dropped
        if (!isDigit(p[1])) {
            LOG_FAIL("no digits after the point in dateTime \"%.40s\"", text);
            return -1;
        }
        ++p;
        while (isDigit(*p))
            ++p;
    }
    int offset = 0;
    if (!zoneOffset(p, &offset)) {
        LOG_FAIL("bad zone in dateTime \"%.40s\"", text);
        return -1;
    }
    return cwmp_civilToSec(year, month, day, hour, minute, second) - offset;
}
