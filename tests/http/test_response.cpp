// Response heads and the cookie store.
#include "response.h"

#include "cookies.h"
#include "machine.h"
#include "platform/log_capture.h"
#include "userdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Parsed {
    int result;
    std::string rest; // what is left in the stream: the body
};

// Feeds head (split in two packets at split) to the parser, as the session does.
Parsed parse(const std::string& head, std::size_t split, CpeMachine* m)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    if (split > 0) {
        EXPECT_EQ(write(sv[1], head.data(), split), static_cast<ssize_t>(split));
    }
    if (split < head.size()) {
        EXPECT_EQ(write(sv[1], head.data() + split, head.size() - split), static_cast<ssize_t>(head.size() - split));
    }
    close(sv[1]);
    m->socketfd = sv[0];
    cwmp_streamInit(&m->stream);
    Parsed p{cwmp_parseHttpRespHead(&m->stream, 0, m), {}};
    char rest[256];
    long n = cwmp_readLine(nullptr, 0, sv[0], &m->stream, sizeof rest, rest);
    p.rest = n > 0 ? rest : "";
    close(sv[0]);
    return p;
}

class ResponseTest : public ::testing::Test {
protected:
    CwmpUserData u{};
    void SetUp() override
    {
        cwmp_resetMachine(&cpeClient);
        std::strcpy(u.acsPath, "/acs");
        cpeClient.userData = &u;
        cwmp_clearCookie();
    }
};

} // namespace

TEST_F(ResponseTest, StatusAndHeaders)
{
    struct {
        const char* name;
        std::string head;
        int result;
        int bodyLength;
        int chunked;
        const char* rest;
    } rows[] = {
        {"200 with a length", "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 42\r\n\r\nBODY\r\n",
         200, 42, 0, "BODY"},
        {"200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", 200, 0, 1, "5"},
        {"other content type stops at that header",
         "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: 42\r\n\r\n", 200, 0, 0,
         "Content-Length: 42"},
        {"204", "HTTP/1.1 204 No Content\r\nServer: acs\r\n\r\n", 204, 0, 0, "Server: acs"},
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", HTTP_BAD_RESPONSE, 0, 0, ""},
        {"status word too long", "HTTP/1.1 20000 OK\r\n\r\n", HTTP_BAD_RESPONSE, 0, 0, ""},
        {"empty", "", HTTP_BAD_RESPONSE, 0, 0, ""},
        {"303", "HTTP/1.1 303 See Other\r\n\r\n", HTTP_OTHER_STATUS, 0, 0, ""},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", HTTP_OTHER_STATUS, 0, 0, ""},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", HTTP_OTHER_STATUS, 0, 0, ""},
    };
    for (const auto& row : rows) {
        for (std::size_t split = 0; split <= row.head.size(); ++split) {
            LogCapture quiet;
            cpeClient.bodyLength = 0;
            cpeClient.chunked = 0;
            Parsed p = parse(row.head, split, &cpeClient);
            ASSERT_EQ(p.result, row.result) << row.name << " split at " << split;
            EXPECT_EQ(cpeClient.bodyLength, row.bodyLength) << row.name;
            EXPECT_EQ(cpeClient.chunked, row.chunked) << row.name;
            EXPECT_EQ(p.rest, row.rest) << row.name << " split at " << split;
        }
    }
}

TEST_F(ResponseTest, RedirectsAndChallenges)
{
    EXPECT_EQ(parse("HTTP/1.1 302 Found\r\nLocation: http://other/acs\r\n\r\n", 0, &cpeClient).result, 302);
    EXPECT_STREQ(cpeClient.redirectUrl, " http://other/acs");
    EXPECT_EQ(parse("HTTP/1.1 307 Temporary Redirect\r\n\r\n", 0, &cpeClient).result, 307);

    Parsed p = parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"acs\"\r\n"
                     "WWW-Authenticate: Digest realm=\"acs\", nonce=\"abc\", qop=\"auth,auth-int\"\r\n"
                     "Content-Length: 0\r\n\r\n",
                     0, &cpeClient);
    EXPECT_EQ(p.result, 401);
    EXPECT_EQ(cpeClient.authType, AUTH_DIGEST); // the last challenge wins
    EXPECT_STREQ(cpeClient.digestInfo.nonce, "abc");
    EXPECT_STREQ(cpeClient.digestInfo.qop, "auth");
    EXPECT_STREQ(cpeClient.digestInfo.uri, "/acs");
    EXPECT_STREQ(cpeClient.digestInfo.method, "POST");

    cwmp_resetMachine(&cpeClient);
    cpeClient.userData = &u;
    LogCapture quiet;
    EXPECT_EQ(parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n\r\n", 0, &cpeClient).result,
              HTTP_BAD_RESPONSE);
    EXPECT_EQ(cpeClient.authType, AUTH_NONE);
}

TEST_F(ResponseTest, CookiesAreStoredAndReplaced)
{
    Parsed p = parse("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\nContent-Length: 10\r\n\r\n", 0, &cpeClient);
    EXPECT_EQ(p.result, 200);
    EXPECT_EQ(cpeClient.hasCookie, 1);
    EXPECT_EQ(setCookie, 1);
    EXPECT_STREQ(sessionCookieArray[0].name, "sid");
    EXPECT_STREQ(sessionCookieArray[0].value, "abc");
    EXPECT_STREQ(sessionCookieArray[0].path, "/");
    EXPECT_EQ(cpeClient.bodyLength, 10);

    struct {
        const char* fault;
        const char* value;
        int kind;
        const char* logs;
    } refused[] = {
        {"no attribute", "sid=abc", COOKIE_KIND_SET_COOKIE, nullptr},
        {"an attribute first", "Path=/; sid=abc", COOKIE_KIND_SET_COOKIE, "doesn't have cookie name!"},
        {"a name that begins like an attribute", "Portal=1; Path=/", COOKIE_KIND_SET_COOKIE,
         "doesn't have cookie name!"},
        {"ends in a quote", "a=1; Version=\"1\"", COOKIE_KIND_SET_COOKIE2,
         "Set-cookie/Set-cookie2 Format error! cookie = \"a=1; Version=\"1\"\""},
        {"trailing blank", "a=1; Path=/ ", COOKIE_KIND_SET_COOKIE, nullptr},
        {"unknown attribute", "a=1; Colour=red", COOKIE_KIND_SET_COOKIE, nullptr},
        {"value too long", "a=0123456789012345678901234567890123456789012345678901234567890123; Path=/",
         COOKIE_KIND_SET_COOKIE, nullptr},
        {"unknown kind", "a=1; Path=/", 13, "parase cookie error!"},
    };
    for (const auto& row : refused) {
        LogCapture log;
        EXPECT_EQ(parseCookie(row.value, row.kind), COOKIE_ERROR) << row.fault;
        if (row.logs) {
            auto records = log.take();
            ASSERT_FALSE(records.empty()) << row.fault;
            EXPECT_EQ(records[0].text, row.logs) << row.fault;
        }
    }
    EXPECT_STREQ(sessionCookieArray[1].name, "");

    cwmp_clearCookie();
    ASSERT_EQ(parseCookie("a=1; Version=1; Path=/x, b=2; Domain=acs.example; Port=\"7547\"; Path=/y", 12), 0);
    EXPECT_STREQ(sessionCookieArray[0].name, "a");
    EXPECT_STREQ(sessionCookieArray[0].path, "/x");
    EXPECT_STREQ(sessionCookieArray[1].name, "b");
    EXPECT_STREQ(sessionCookieArray[1].domain, "acs.example");
    EXPECT_STREQ(sessionCookieArray[1].path, "/y");
    EXPECT_EQ(cookieVersion, 1);

    cwmp_clearCookie();
    for (int i = 0; i < COOKIE_COUNT; ++i) {
        std::string c = "c" + std::to_string(i) + "=v; Path=/";
        ASSERT_EQ(parseCookie(c.c_str(), 11), 0) << i;
    }
    EXPECT_EQ(parseCookie("eleventh=v; Path=/", 11), COOKIE_ERROR);
    EXPECT_EQ(parseCookie("c2=new; path=/", 11), 0); // same name, domain and path (ignoring case): replaced
    EXPECT_STREQ(sessionCookieArray[2].value, "new");
    // The eleventh distinct cookie stops the headers of its response, which still counts as 200.
    cpeClient.bodyLength = 0;
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nSet-Cookie: d=1; Path=/\r\nContent-Length: 7\r\n\r\n", 0, &cpeClient).result,
              200);
    EXPECT_EQ(cpeClient.bodyLength, 0);
}
