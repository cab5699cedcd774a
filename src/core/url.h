// URL and time helpers shared by the agent's parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr std::size_t URL_SCHEME_MAX = 16; // characters of a scheme
constexpr std::size_t URL_HOST_SIZE = 64;  // a host: 63 characters and a NUL (IPv6 text takes at most 45)
constexpr std::size_t URL_PORT_DIGITS = 16;
constexpr std::size_t CWMP_TIME_SIZE = 21; // "YYYY-MM-DDTHH:MM:SSZ" and a NUL
// CWMP's unknown time, 0001-01-01T00:00:00Z, in seconds since 1970: what the
// agent writes for a time it does not know.
constexpr std::int64_t CWMP_UNKNOWN_TIME = -62135596800;
// 9999-12-31T23:59:59Z: four digits of year hold no later time.
constexpr std::int64_t CWMP_TIME_LAST = 253402300799;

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

// Writes seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ" in UTC into dst
// (CWMP_TIME_SIZE bytes). 0; -1 for a null dst, and -1 after a log line, with
// dst empty, when the time falls outside the years 0001 to 9999
// (CWMP_UNKNOWN_TIME to CWMP_TIME_LAST). Never writes past CWMP_TIME_SIZE.
int cwmp_formatTime(std::int64_t seconds, char* dst);

// Seconds since 1970 (UTC) of a valid date and time of the years 0001 to 9999.
std::int64_t cwmp_civilToSec(int year, int month, int day, int hour, int minute, int second);

// Reads an xsd:dateTime "YYYY-MM-DDTHH:MM:SS", then an optional fraction of a
// second (".5", any number of digits: dropped), then the zone: "Z", "+hh:mm",
// "-hh:mm", "+hhmm", "+hh" (at most 14 hours), or nothing, read as UTC. The
// seconds since 1970 in UTC, the offset taken off (2026-01-01T01:00:00+01:00
// is 2026-01-01T00:00:00Z); CWMP_UNKNOWN_TIME for the unknown time; a leap
// second (:60) is the next minute's first. -1 after a log line for a null or
// malformed text: a field out of its calendar range (year 0000, 30 February,
// hour 24, second 61), a missing or extra character. (1969-12-31T23:59:59Z is
// -1 as well: only the log tells it from a refusal.) A time since boot, which
// CWMP writes as a year below 1000 without a zone, is read as it stands.
std::int64_t cwmp_strtimeToSec(const char* text);
