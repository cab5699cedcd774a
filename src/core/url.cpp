#include "url.h"

#include "log.h"

#include <arpa/inet.h>
#include <cstring>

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
        for (const Scheme& s : schemes)
            if (schemeLen == std::strlen(s.name) && std::strncmp(url, s.name, schemeLen) == 0)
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
    long hostLen = cwmp_urlHost(colon + 3, ":/", &h, &p);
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
        if (n == 0 || n > URL_PORT_DIGITS || value > UINT16_MAX) {
            host[0] = '\0';
            LOG_FAIL("unrecognized port in URL %s", url);
            return -1;
        }
        portFound = static_cast<std::uint16_t>(value);
        p += n;
    }
    const char* rest = *p == '/' ? p : "/";
    if (std::strlen(rest) >= pathSize) {
        host[0] = '\0';
        LOG_FAIL("path too long in URL %s", url);
        return -1;
    }
    std::strcpy(path, rest);
    *port = portFound; // only a whole success sets it
    return 0;
}

int cwmp_formatTime(std::uint32_t seconds, char* dst)
{
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    if (!dst || !gmtime_r(&t, &utc) || std::strftime(dst, CWMP_TIME_SIZE, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
        LOG_FAIL("Don't copy any string to buffer");
        return -1;
    }
    return 0;
}

std::int32_t cwmp_strtimeToSec(const char* text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // %Y-%m-%dT%T: the fields as written, each within what a calendar allows.
    if (!text || !digits(text, 4, &year) || text[4] != '-' || !digits(text + 5, 2, &month) || text[7] != '-' ||
        !digits(text + 8, 2, &day) || text[10] != 'T' || !digits(text + 11, 2, &hour) || text[13] != ':' ||
        !digits(text + 14, 2, &minute) || text[16] != ':' || !digits(text + 17, 2, &second) || month < 1 ||
        month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61) {
        LOG_FAIL("strptime error");
        return -1;
    }
    // Gauss' day count, with March as the first month of the year.
    std::int32_t y = year, m = month - 2;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    std::uint32_t days = static_cast<std::uint32_t>(y / 4 - y / 100 + y / 400 + 367 * m / 12 + day + 365 * y - 719499);
    std::uint32_t secs = ((days * 24 + static_cast<std::uint32_t>(hour)) * 60 + static_cast<std::uint32_t>(minute)) * 60 +
                         static_cast<std::uint32_t>(second);
    return static_cast<std::int32_t>(secs);
}
