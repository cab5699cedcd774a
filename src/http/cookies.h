// The cookies a server sets during a session (RFC 6265), sent back with every
// request of the session whose host and path they match.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int COOKIE_COUNT = 20;
constexpr std::size_t COOKIE_PAIR_SIZE = 4097; // "name=value": 4 KiB and a NUL
constexpr std::size_t COOKIE_PATH_SIZE = 257;
constexpr std::size_t COOKIE_DOMAIN_SIZE = 256;

enum : int {
    COOKIE_ERROR = 1003,
};

struct CookieRecord {
    char pair[COOKIE_PAIR_SIZE];     // "name=value", as it is sent back
    std::uint16_t nameLen;           // the name is pair[0, nameLen)
    char path[COOKIE_PATH_SIZE];     // the cookie's path: it goes with requests at or under it
    char domain[COOKIE_DOMAIN_SIZE]; // lower case
    std::uint8_t hostOnly;           // only to the host that set it, not to its subdomains
    std::uint8_t secure;             // only over TLS
    std::int64_t expires;            // seconds since 1970; 0 for a cookie of the session
};

// The cookies of one session, in the order they were first set.
struct CookieJar {
    int count;
    CookieRecord records[COOKIE_COUNT];
};

// Parses one Set-Cookie header value, received in answer to a request for
// host and path, and stores, replaces or (expired) removes its cookie. A
// malformed cookie or a cookie for another domain is ignored, as RFC 6265
// says: 0. COOKIE_ERROR after a log line for a cookie that is well formed
// but does not fit (too long, or the jar is full); the rest of the response
// is read as usual.
int parseCookie(CookieJar* jar, const char* text, const char* host, const char* path);

// Writes "Cookie: a=1; b=2\r\n" with every cookie that goes with a request
// to host and path (over TLS when tls), or nothing when none does, at dst
// (size bytes with the NUL). Its length, or -1 when it does not fit.
int cwmp_cookieHeader(const CookieJar* jar, const char* host, const char* path, bool tls, char* dst,
                      std::size_t size);

// Empties the jar.
void cwmp_clearCookie(CookieJar* jar);

// RFC 6265's cookie-date (Expires, any of the forms servers send) as seconds
// since 1970. false when it is no date.
bool cookieDate(const char* text, std::size_t len, std::int64_t* out);
