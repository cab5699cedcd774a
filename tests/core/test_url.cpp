// URL splitting and CWMP times.
#include "url.h"

#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

const UrlCase urlCases[] = {
    {"host, port and path", "http://acs:8080/cwmp", true, 0, 'h', "acs", 8080, "/cwmp", nullptr},
    {"http default port", "http://acs/cwmp", true, 0, 'h', "acs", 80, "/cwmp", nullptr},
    {"https default port and path", "https://acs.example.net", true, 0, 's', "acs.example.net", 443, "/", nullptr},
    {"ftp default port", "ftp://files/fw.bin", true, 0, 'f', "files", 21, "/fw.bin", nullptr},
    {"tftp has no default port", "tftp://files/fw.bin", true, 0, 't', "files", 0, "/fw.bin", nullptr},
    {"query kept in the path", "http://acs/cwmp?id=1", true, 0, 'h', "acs", 80, "/cwmp?id=1", nullptr},
    {"port then a question mark", "http://acs:7547?x", true, 0, 'h', "acs", 7547, "/", nullptr},
    {"colon without digits", "http://acs:/x", true, -1, 0, "", 0, nullptr, "unrecognized port in URL"},
    {"port above 65535", "http://acs:65536/", true, -1, 0, "", 0, nullptr, "unrecognized port in URL"},
    {"capital scheme with scheme check", "HTTP://acs/", true, -1, 0, nullptr, 0, nullptr, "unrecognized proto in URL"},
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
        LogCapture log;
        char scheme = 0, host[URL_HOST_SIZE] = "unset", path[32] = "unset";
        std::uint16_t port = 99;
        int rc = cwmp_parseUrl(c.url, c.withScheme ? &scheme : nullptr, host, &port, path, sizeof path);
        EXPECT_EQ(rc, c.rc) << c.name;
        auto records = log.take();
        if (c.logs) {
            ASSERT_EQ(records.size(), 1u) << c.name;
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
        EXPECT_EQ(port, c.port) << c.name;
    }
}

TEST(Time, FormatsUtc)
{
    struct {
        std::uint32_t seconds;
        const char* text;
    } rows[] = {{0, "1970-01-01T00:00:00"},
                {86399, "1970-01-01T23:59:59"},
                {951868800, "2000-03-01T00:00:00"},
                {4294967295u, "2106-02-07T06:28:15"}};
    for (const auto& row : rows) {
        char buf[CWMP_TIME_SIZE];
        ASSERT_EQ(cwmp_formatTime(row.seconds, buf), 0);
        EXPECT_STREQ(buf, row.text);
        if (row.seconds <= INT32_MAX) {
            EXPECT_EQ(cwmp_strtimeToSec(buf), static_cast<std::int32_t>(row.seconds)) << row.text;
        }
    }
}

TEST(Time, ParsesCwmpTimes)
{
    struct {
        const char* text;
        std::int32_t seconds;
    } rows[] = {
        {"2000-03-01T00:00:00", 951868800},
        {"2000-03-01T00:00:00Z", 951868800},        // a zone suffix is ignored
        {"2000-02-29T12:00:00", 951825600},         // a leap day
        {"2038-01-19T03:14:07", INT32_MAX},
        {"2038-01-19T03:14:08", INT32_MIN},         // past the signed range: wraps
        {"1969-12-31T23:59:59", -1},
        {"2000-03-01 00:00:00", -1},                // not the CWMP form
        {"2000-13-01T00:00:00", -1},
        {"", -1},
    };
    for (const auto& row : rows) {
        LogCapture log;
        EXPECT_EQ(cwmp_strtimeToSec(row.text), row.seconds) << row.text;
    }
}
