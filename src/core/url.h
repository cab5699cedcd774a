// URL and time helpers shared by the agent's parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr std::size_t URL_SCHEME_MAX = 16; // characters of a scheme
constexpr std::size_t URL_HOST_SIZE = 64;  // a host: 63 characters and a NUL (IPv6 text takes at most 45)
constexpr std::size_t URL_PORT_DIGITS = 16;
constexpr std::size_t CWMP_TIME_SIZE = 20; // "YYYY-MM-DDTHH:MM:SS" and a NUL

// Finds the host at text, where a URL's authority begins, without copying
// it. An IP-literal (RFC 3986) is an IPv6 address in brackets: *begin is
// the address without them, *rest the character after the ']', which must
// be the end, ':', '/' or '?'; the address must be IPv6 text that inet_pton
// reads (no zone, no IPvFuture). Any other host runs from text to the first
// character of stops or the end. Reads nothing past text's NUL. The host's
// length (0 for none), or -1 for a bad IP-literal: no ']', something else
// after it, or no IPv6 address between the brackets.
long cwmp_urlHost(const char* text, const char* stops, const char** begin, const char** rest);

// Splits url into its scheme letter ('h' http, 's' https, 'f' ftp, 't' tftp),
// host (an IPv6 address without its brackets), port and path. scheme may
// be null: the scheme is then not examined and no default port is set.
// host must hold URL_HOST_SIZE bytes, path pathSize. The port is 0 first in
// every case. A host, scheme or port longer than its field, or a path
// longer than pathSize - 1, is refused, never cut. 0, or -1 after one log line.
int cwmp_parseUrl(const char* url, char* scheme, char* host, std::uint16_t* port, char* path,
                  std::size_t pathSize);

// Writes seconds as "%Y-%m-%dT%H:%M:%S" in UTC into dst (CWMP_TIME_SIZE bytes). 0 or -1.
int cwmp_formatTime(std::uint32_t seconds, char* dst);

// Reads "YYYY-MM-DDTHH:MM:SS" (anything after the seconds is ignored) as UTC
// seconds since 1970, in 32-bit arithmetic. -1 when the text does not parse.
std::int32_t cwmp_strtimeToSec(const char* text);
