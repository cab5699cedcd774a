// URL splitting and CWMP times.
#include "url.h"

#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// One call to cwmp_parseUrl and what it must give. When withScheme is false, a null scheme pointer
// is passed. A null host skips the host check. The scheme and path are checked only when rc is 0.
// A null logs means no log record may appear.
struct UrlCase {
    const char* name;
    const char* url;
    bool withScheme;
    int rc;
    char scheme;
    const char* host;
    unsigned port;
    const char* path;
    const char* logs; // the failure's log text, if any
};

// Failing cases expect port 0. The ones that reach the port expect an empty host, so the parser
// clears both outputs rather than leaving the caller's values. "capital scheme without check"
// expects port 0 and scheme 0, because no default port is filled in when no scheme pointer is
// given.
const UrlCase urlCases[] = {
    {"host, port and path", "http://acs:8080/cwmp", true, 0, 'h', "acs", 8080, "/cwmp", nullptr},
    {"http default port", "http://acs/cwmp", true, 0, 'h', "acs", 80, "/cwmp", nullptr},
    {"https default port and path", "https://acs.example.net", true, 0, 's', "acs.example.net", 443, "/", nullptr},
    {"ftp default port", "ftp://files/fw.bin", true, 0, 'f', "files", 21, "/fw.bin", nullptr},
    {"tftp has no default port", "tftp://files/fw.bin", true, 0, 't', "files", 0, "/fw.bin", nullptr},
    {"query kept in the path", "http://acs/cwmp?id=1", true, 0, 'h', "acs", 80, "/cwmp?id=1", nullptr},
    {"port then a question mark", "http://acs:7547?x", true, 0, 'h', "acs", 7547, "/?x", nullptr},
    {"a query right after the host", "http://acs?x=/y", true, 0, 'h', "acs", 80, "/?x=/y", nullptr},
    {"port 0", "http://acs:0/x", true, -1, 0, "", 0, nullptr, "unrecognized port in URL"},
    {"colon without digits", "http://acs:/x", true, -1, 0, "", 0, nullptr, "unrecognized port in URL"},
    {"port above 65535", "http://acs:65536/", true, -1, 0, "", 0, nullptr, "unrecognized port in URL"},
    {"letters after the port", "http://acs:80x/", true, -1, 0, "", 0, nullptr, "unrecognized port in URL"},
    {"schemes are case-blind", "HTTPS://acs/", true, 0, 's', "acs", 443, "/", nullptr},
    {"capital scheme without check", "HTTP://acs/", false, 0, 0, "acs", 0, "/", nullptr},
    {"unknown scheme", "gopher://acs/", true, -1, 0, nullptr, 0, nullptr, "unrecognized proto in URL"},
    {"no slashes", "http:acs/", true, -1, 0, nullptr, 0, nullptr, "unrecognized proto in URL"},
    {"no colon at all", "acs/cwmp", true, -1, 0, nullptr, 0, nullptr, nullptr},
    {"empty host", "http:///cwmp", true, -1, 0, nullptr, 0, nullptr, "unrecognized host in URL"},
    {"host of 63 characters", "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", true, 0, 'h',
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 80, "/", nullptr},
    {"host of 64 characters is refused, not cut",
     "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", true, -1, 0, nullptr, 0, nullptr,
     "unrecognized host in URL"},
    {"IPv6 address, its port after the bracket", "http://[2001:db8::1]:7547/cr", true, 0, 'h', "2001:db8::1",
     7547, "/cr", nullptr},
    {"IPv6 address without the scheme's port", "https://[::1]", true, 0, 's', "::1", 443, "/", nullptr},
    {"bracket never closed", "http://[::1:7547/", true, -1, 0, nullptr, 0, nullptr,
     "unrecognized host in URL"},
    {"text between the bracket and the port", "http://[::1]x:7547/", true, -1, 0, nullptr, 0, nullptr,
     "unrecognized host in URL"},
    {"port above 65535 after the bracket", "http://[::1]:65536/", true, -1, 0, "", 0, nullptr,
     "unrecognized port in URL"},
    {"name in brackets", "http://[acs]/", true, -1, 0, nullptr, 0, nullptr, "unrecognized host in URL"},
    {"IPv6 address without brackets", "http://::1:7547/", true, -1, 0, nullptr, 0, nullptr,
     "unrecognized host in URL"},
    {"path longer than the caller's buffer", "http://acs/0123456789012345678901234567890123456789", true, -1, 0, "", 0,
     nullptr, "path too long in URL"},
};

} // namespace

TEST(Url, SplitsOrRefuses)
{
    for (const UrlCase& c : urlCases) {
        // A fresh capture for each case, so the records taken belong to this URL alone.
        LogCapture log;
        // The outputs are pre-filled with "unset" and port 99, so an expected empty host or port 0
        // proves that the parser wrote them.
        char scheme = 0, host[URL_HOST_SIZE] = "unset", path[32] = "unset";
        std::uint16_t port = 99;
        // The path buffer is 32 bytes, which the last case overruns: its path is 41 characters
        // with the slash, so the call fails instead of cutting the path.
        int rc = cwmp_parseUrl(c.url, c.withScheme ? &scheme : nullptr, host, &port, path, sizeof path);
        EXPECT_EQ(rc, c.rc) << c.name;
        auto records = log.take();
        if (c.logs) {
            ASSERT_EQ(records.size(), 1u) << c.name;
            // A failure logs its message, one space, then the whole URL, in exactly one record.
            EXPECT_EQ(records[0].text, std::string(c.logs) + " " + c.url) << c.name;
        } else {
            EXPECT_TRUE(records.empty()) << c.name;
        }
        if (c.rc == 0) {
            EXPECT_EQ(scheme, c.scheme) << c.name;
            EXPECT_STREQ(path, c.path) << c.name;
        }
        if (c.host) {
            EXPECT_STREQ(host, c.host) << c.name;
        }
        // The port is checked in every case, so a failure that leaves 99 in place is caught.
        EXPECT_EQ(port, c.port) << c.name;
    }
}

TEST(Time, WritesUtcWithItsZone)
{
    struct {
        std::int64_t seconds;
        const char* text;
    } rows[] = {
        {0, "1970-01-01T00:00:00Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"}, // a time before 1970 counts back from its day's start
        {951825600, "2000-02-29T12:00:00Z"},
        {2147483648, "2038-01-19T03:14:08Z"}, // past 31 bits
        {4294967296, "2106-02-07T06:28:16Z"}, // past 32 bits
        {CWMP_UNKNOWN_TIME, "0001-01-01T00:00:00Z"},
        {CWMP_TIME_LAST, "9999-12-31T23:59:59Z"},
    };
    for (const auto& row : rows) {
        // The buffer is 8 bytes larger than CWMP_TIME_SIZE and filled with '#', so any byte
        // written past the limit shows up in the loop below.
        char buf[CWMP_TIME_SIZE + 8];
        std::memset(buf, '#', sizeof buf);
        ASSERT_EQ(cwmp_formatTime(row.seconds, buf), 0) << row.text;
        EXPECT_STREQ(buf, row.text);
        // Each text must also read back to the same seconds, so the formatter and the parser are
        // tested as inverses.
        EXPECT_EQ(cwmp_strtimeToSec(buf), row.seconds) << row.text;
        for (std::size_t i = CWMP_TIME_SIZE; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], '#') << row.text << ": written past CWMP_TIME_SIZE";
    }
    LogCapture log;
    // The values just outside both bounds, and the two int64 extremes, must each return -1 and
    // leave an empty string instead of "unset".
    for (std::int64_t outside : {CWMP_UNKNOWN_TIME - 1, CWMP_TIME_LAST + 1, INT64_MIN, INT64_MAX}) {
        char buf[CWMP_TIME_SIZE] = "unset";
        EXPECT_EQ(cwmp_formatTime(outside, buf), -1) << outside;
        EXPECT_STREQ(buf, "") << outside;
    }
    // Exactly one log record for each of the four refused values.
    EXPECT_EQ(log.take().size(), 4u);
}

// The years 0001 to 9999 in steps of five days and seven seconds, which meet
// every day of the calendar's 400-year cycle, against the C library and back.
TEST(Time, AgreesWithGmtimeOverEveryYear)
{
    // The extra 7 seconds on each step move the time of day as well, so hours, minutes and seconds
    // vary across the loop along with the days.
    for (std::int64_t t = CWMP_UNKNOWN_TIME; t <= CWMP_TIME_LAST; t += 5 * 86400 + 7) {
        time_t c = static_cast<time_t>(t);
        tm utc{};
        ASSERT_NE(gmtime_r(&c, &utc), nullptr);
        char want[40], buf[CWMP_TIME_SIZE];
        // The expected text is built from the gmtime_r fields: tm_year counts from 1900 and tm_mon
        // from 0, hence the +1900 and +1.
        std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        ASSERT_EQ(cwmp_formatTime(t, buf), 0) << t;
        ASSERT_STREQ(buf, want) << t;
        // ASSERT stops at the first mismatch, so one wrong day does not flood the output over the
        // whole loop.
        ASSERT_EQ(cwmp_strtimeToSec(buf), t) << buf;
    }
}

TEST(Time, ReadsZonesFractionsAndOffsets)
{
    struct {
        const char* name;
        const char* text;
        // A worked offset: "23:30:00-00:45" adds 45 minutes, giving 00:15 of the next day, which
        // is 1767225600 + 900 = 1767226500.
        std::int64_t seconds; // -1: refused after a log line
    } rows[] = {
        {"no zone is UTC", "2026-01-01T00:00:00", 1767225600},
        {"Z", "2026-01-01T00:00:00Z", 1767225600},
        {"fraction dropped", "2026-01-01T00:00:00.999Z", 1767225600},
        {"long fraction, no zone", "2026-01-01T00:00:00.12345678901234567890123456789", 1767225600},
        {"offset east taken off", "2026-01-01T01:00:00+01:00", 1767225600},
        {"offset west added", "2025-12-31T19:00:00-05:00", 1767225600},
        {"offset east back over a day and a year", "2026-01-01T00:30:00+01:00", 1767223800},
        {"offset west on over a day and a year", "2025-12-31T23:30:00-00:45", 1767226500},
        {"fraction then offset", "2026-01-01T05:30:00.5+05:30", 1767225600},
        {"offset without colon", "2026-01-01T01:00:00+0100", 1767225600},
        {"offset in hours", "2026-01-01T01:00:00+01", 1767225600},
        {"-00:00 is UTC", "2026-01-01T00:00:00-00:00", 1767225600},
        {"widest offset", "2026-01-01T14:00:00+14:00", 1767225600},
        {"leap day", "2000-02-29T12:00:00Z", 951825600},
        {"leap second reads as the next", "2016-12-31T23:59:60Z", 1483228800},
        {"after 2038", "2038-01-19T03:14:08Z", 2147483648},
        {"after 2106", "2106-02-07T06:28:16Z", 4294967296},
        {"after 2038 with an offset", "2100-01-01T01:00:00+01:00", 4102444800},
        {"unknown time", "0001-01-01T00:00:00Z", CWMP_UNKNOWN_TIME},
        {"before 1970", "1969-12-31T00:00:00Z", -86400},

        {"year 0000", "0000-01-01T00:00:00Z", -1},
        {"month 00", "2026-00-01T00:00:00Z", -1},
        {"month 13", "2026-13-01T00:00:00Z", -1},
        {"day 00", "2026-01-00T00:00:00Z", -1},
        {"April 31", "2026-04-31T00:00:00Z", -1},
        {"February 29 of a common year", "2026-02-29T00:00:00Z", -1},
        {"February 29 of 2100", "2100-02-29T00:00:00Z", -1},
        {"hour 24", "2026-01-01T24:00:00Z", -1},
        {"minute 60", "2026-01-01T00:60:00Z", -1},
        {"second 61", "2026-01-01T00:00:61Z", -1},
        {"space for T", "2026-01-01 00:00:00Z", -1},
        {"no seconds", "2026-01-01T00:00Z", -1},
        {"one-digit day", "2026-01-1T00:00:00Z", -1},
        {"point without digits", "2026-01-01T00:00:00.Z", -1},
        {"comma fraction", "2026-01-01T00:00:00,5Z", -1},
        {"junk after Z", "2026-01-01T00:00:00Zjunk", -1},
        {"junk after the seconds", "2026-01-01T00:00:00x", -1},
        {"space after the time", "2026-01-01T00:00:00Z ", -1},
        {"lower-case z", "2026-01-01T00:00:00z", -1},
        {"offset of one digit", "2026-01-01T00:00:00+1", -1},
        {"colon without minutes", "2026-01-01T00:00:00+01:", -1},
        {"one-digit minutes", "2026-01-01T00:00:00+01:0", -1},
        {"junk after the offset", "2026-01-01T00:00:00+01:00Z", -1},
        {"offset minute 60", "2026-01-01T00:00:00+01:60", -1},
        {"offset past 14 hours", "2026-01-01T00:00:00+14:01", -1},
        {"empty", "", -1},
    };
    // A fresh capture for each row. A refused text must log exactly one line, and an accepted one
    // none.
    for (const auto& row : rows) {
        LogCapture log;
        EXPECT_EQ(cwmp_strtimeToSec(row.text), row.seconds) << row.name << ": " << row.text;
        EXPECT_EQ(log.take().size(), row.seconds == -1 ? 1u : 0u) << row.name;
    }
    // This capture only absorbs the null input's log, so it does not reach the output; its records
    // are not counted.
    LogCapture log;
    EXPECT_EQ(cwmp_strtimeToSec(nullptr), -1);
}
