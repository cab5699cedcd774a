// The requests the agent sends: exact header bytes, cookies, authorization, Content-Length.
#include "request.h"

#include "cookies.h"
#include "machine.h"
#include "platform/log_capture.h"
#include "soap/soap_check.h"
#include "userdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* const FIXED_HEAD = "Host: acs.example.net\r\nUser-Agent: TR069_AGENT/1.0\r\n";

class RequestTest : public ::testing::Test {
protected:
    CwmpUserData u{};
    char buf[8192];

    void SetUp() override
    {
        cwmp_resetMachine(&cpeClient);
        cwmp_clearCookie();
        u.machine = &cpeClient;
        u.nextCwmpId = 1000;
        u.useSoapHeader = 1;
        std::strcpy(u.acsPath, "/acs");
        std::strcpy(u.acsHost, "acs.example.net");
        u.acsPort = 7547;
        std::strcpy(u.acsUsername, "cpe");
        std::strcpy(u.acsPassword, "pw");
    }

    std::string emptyPost()
    {
        int n = cwmp_genHttpHeader(&u, MSG_EMPTY, sizeof buf, buf);
        EXPECT_GT(n, 0);
        EXPECT_EQ(cwmp_reviseHttpCntLen(buf, 0), 0);
        return buf;
    }
};

// A writer of n characters of arguments.
int fixedArguments(CwmpUserData*, std::uintptr_t n, std::uintptr_t, std::uint32_t remaining, char* dst)
{
    if (n + 1 > remaining)
        return -1;
    std::memset(dst, 'x', n);
    dst[n] = '\0';
    return static_cast<int>(n);
}

} // namespace

TEST_F(RequestTest, EmptyPostIsExactly)
{
    EXPECT_EQ(emptyPost(), std::string("POST /acs HTTP/1.1\r\n") + FIXED_HEAD +
                               "Content-Length: 0\r\nConnection: keep-alive\r\n"
                               "Content-Type: text/xml; charset=utf-8\r\n\r\n");
}

TEST_F(RequestTest, PackageHeadAndLength)
{
    int n = cwmp_genHttpPkg(&u, MSG_GET_RPC_METHODS, nullptr, 0, 0, sizeof buf, buf);
    ASSERT_GT(n, 0);
    std::string pkg(buf);
    std::size_t bodyAt = pkg.find("\r\n\r\n") + 4;
    std::string head = pkg.substr(0, bodyAt), body = pkg.substr(bodyAt);
    EXPECT_EQ(head, std::string("POST /acs HTTP/1.1\r\n") + FIXED_HEAD + "Content-Length: " +
                        std::to_string(body.size()) +
                        "\r\nConnection: keep-alive\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction:\r\n\r\n");
    expectValidSoap(body, "GetRPCMethods package");
    // 1234 characters of body: the length fills in with no spaces left over.
    std::strcpy(u.currentId, "abc");
    ASSERT_GT(cwmp_genHttpPkg(&u, 26, nullptr, 0, 0, sizeof buf, buf), 0);
    std::uint32_t frame = static_cast<std::uint32_t>(std::strlen(std::strstr(buf, "\r\n\r\n") + 4));
    ASSERT_GT(cwmp_genHttpPkg(&u, 26, fixedArguments, 1234 - frame, 0, sizeof buf, buf), 0);
    EXPECT_NE(std::string(buf).find("\r\nContent-Length: 1234\r\n"), std::string::npos);
}

TEST_F(RequestTest, PlaceholderIsTheHeadersValueOnly)
{
    std::strcpy(u.acsPath, "/a                 b"); // more than sixteen spaces in the path
    std::string post = emptyPost();
    EXPECT_NE(post.find("POST /a                 b HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(post.find("\r\nContent-Length: 0\r\n"), std::string::npos);
    LogCapture log;
    char none[] = "POST / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(cwmp_reviseHttpCntLen(none, 5), -1);
}

TEST_F(RequestTest, CookiesInBothForms)
{
    cpeClient.hasCookie = 1;
    ASSERT_EQ(parseCookie("sid=42; Path=/acs", COOKIE_KIND_SET_COOKIE), 0);
    setCookie = 1;
    EXPECT_NE(emptyPost().find("\r\nCookie2: $Version=\"1\"\r\nCookie: sid=42\r\n"), std::string::npos);
    ASSERT_EQ(parseCookie("lb=7; Path=/", COOKIE_KIND_SET_COOKIE), 0);
    EXPECT_NE(emptyPost().find("\r\nCookie: sid=42;lb=7\r\n"), std::string::npos);

    cwmp_clearCookie();
    ASSERT_EQ(parseCookie("sid=42; Version=1; Path=/acs", COOKIE_KIND_SET_COOKIE2), 0);
    setCookie = 0;
    EXPECT_NE(emptyPost().find("\r\nCookie: $Version=\"1\";sid=42;$Path=/acs\r\n"), std::string::npos);
    EXPECT_EQ(emptyPost().find("Cookie2"), std::string::npos);
}

TEST_F(RequestTest, AuthorizationOnEveryRequest)
{
    cpeClient.authType = AUTH_BASIC;
    EXPECT_NE(emptyPost().find("\r\nAuthorization: Basic Y3BlOnB3\r\n"), std::string::npos);

    cpeClient.authType = AUTH_DIGEST;
    int type = 0;
    ASSERT_EQ(cwmp_parseAuthInfo("Digest realm=\"acs\", nonce=\"n\", qop=\"auth\"", "POST", "/acs",
                                 &cpeClient.digestInfo, &type),
              0);
    EXPECT_NE(emptyPost().find(", nc=00000001, "), std::string::npos);
    EXPECT_NE(emptyPost().find(", nc=00000002, "), std::string::npos);
    cpeClient.nonceCount = 25;
    EXPECT_NE(emptyPost().find(", nc=0000001a, "), std::string::npos);
    cpeClient.nonceCount = 65535;
    EXPECT_NE(emptyPost().find(", nc=00000000, "), std::string::npos); // the count wraps
    EXPECT_NE(emptyPost().find("username=\"cpe\""), std::string::npos);
}

TEST_F(RequestTest, NothingPastTheBuffer)
{
    cpeClient.hasCookie = 1;
    setCookie = 1;
    for (int i = 0; i < COOKIE_COUNT; ++i) {
        std::string c = "cookie" + std::to_string(i) + "=" + std::string(50, 'v') + "; Path=/";
        ASSERT_EQ(parseCookie(c.c_str(), COOKIE_KIND_SET_COOKIE), 0);
    }
    LogCapture log;
    char small[300];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(cwmp_genHttpHeader(&u, MSG_EMPTY, 200, small), -1);
    EXPECT_EQ(small[200], '#');
    EXPECT_EQ(cwmp_genHttpPkg(&u, 12345, nullptr, 0, 0, sizeof buf, buf), -1); // unknown type
}
