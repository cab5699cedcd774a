// The cookies an ACS sets during a session, sent back with every request of it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int COOKIE_COUNT = 10;
constexpr std::size_t COOKIE_NAME_SIZE = 64;
constexpr std::size_t COOKIE_VALUE_SIZE = 64;
constexpr std::size_t COOKIE_ATTR_SIZE = 128;
constexpr std::size_t COOKIE_TEXT_SIZE = 1024; // a header value without its blanks

enum : int {
    COOKIE_KIND_SET_COOKIE = 11,
    COOKIE_KIND_SET_COOKIE2 = 12,
    COOKIE_ERROR = 1003,
};

struct CookieRecord {
    char name[COOKIE_NAME_SIZE];
    char value[COOKIE_VALUE_SIZE];
    char path[COOKIE_ATTR_SIZE];
    char domain[COOKIE_ATTR_SIZE];
    char port[COOKIE_ATTR_SIZE];
};

// The store: used records form an unbroken run from the first (a free one has an empty name).
extern CookieRecord sessionCookieArray[COOKIE_COUNT];
extern std::int16_t setCookie;        // 1: the last cookie header was Set-Cookie, 0: Set-Cookie2
extern std::uint16_t cookieVersion;   // the last Version attribute
extern std::int16_t cookieDiscardFlag; // a cookie carried Discard

// Parses a Set-Cookie (kind 11) or Set-Cookie2 (kind 12, several cookies
// separated by commas) header value and stores its cookies. 0 or COOKIE_ERROR.
int parseCookie(const char* text, int kind);
// Parses one cookie "name=value;attribute..." into the zeroed scratch and stores it. 0 or COOKIE_ERROR.
int getSetCookie2(const char* text, CookieRecord* scratch);
// Empties the store.
void cwmp_clearCookie();
