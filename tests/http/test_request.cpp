// The requests the agent sends: exact header bytes, cookies, authorization, Content-Length.
#include "request.h"

#include "conn.h"
#include "machine.h"
#include "platform/log_capture.h"
#include "soap/soap_check.h"
#include "textout.h"
#include "userdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const FIXED_HEAD = "Host: acs.example.net:7547\r\nUser-Agent: TR069_AGENT/1.0\r\n";

class RequestTest : public ::testing::Test {
public:
    CwmpUserData u{};
    char buf[8192];

    void SetUp() override
    {
        cwmp_resetMachine(&cpeClient);
        cwmp_linkMachine(&cpeClient, &u);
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

// The value of the Cookie header the empty POST carries, or "none".
std::string cookieSent(RequestTest& t)
{
    std::string post = t.emptyPost();
    std::size_t at = post.find("\r\nCookie: ");
    if (at == std::string::npos)
        return "none";
    at += 10;
    return post.substr(at, post.find("\r\n", at) - at);
}

TEST_F(RequestTest, CookiesGoWhereTheirHostAndPathMatch)
{
    HttpConn& c = cpeClient.conn;
    std::strcpy(u.acsPath, "/cwmp/acs");
    EXPECT_EQ(cookieSent(*this), "none") << "never an empty Cookie header";
    for (const char* set : {"plain=1", "JSESSIONID=ab12; Path=/cwmp; HttpOnly", "lb=x; Path=/; Expires=Wed, 21 Oct 2099 07:28:00 GMT; SameSite=Lax; Priority=High;",
                            "other=2; Path=/elsewhere", "sub=3; Domain=example.net", "foreign=4; Domain=other.org",
                            "safe=5; Secure", "gone=6; Max-Age=0", "old=7; Expires=Thu, 01 Jan 1970 00:00:01 GMT"}) {
        ASSERT_EQ(parseCookie(&c.cookies, set, "acs.example.net", "/cwmp/acs"), 0) << set;
    }
    c.hasCookie = 1;
    EXPECT_EQ(cookieSent(*this), "plain=1; JSESSIONID=ab12; lb=x; sub=3");
    c.tls = 1;
    EXPECT_EQ(cookieSent(*this), "plain=1; JSESSIONID=ab12; lb=x; sub=3; safe=5") << "a Secure cookie over TLS only";
    c.tls = 0;
    std::strcpy(u.acsPath, "/cwmpx");
    EXPECT_EQ(cookieSent(*this), "lb=x") << "/cwmp is no prefix path of /cwmpx";
    std::strcpy(u.acsPath, "/cwmp/acs?x=1");
    std::strcpy(u.acsHost, "other.example.net");
    EXPECT_EQ(cookieSent(*this), "sub=3") << "host-only cookies stay with their host";

    // A cookie set again replaces the first; an expired one removes it.
    std::strcpy(u.acsHost, "acs.example.net");
    ASSERT_EQ(parseCookie(&c.cookies, "plain=9", "acs.example.net", "/cwmp/acs"), 0);
    ASSERT_EQ(parseCookie(&c.cookies, "JSESSIONID=; Path=/cwmp; Max-Age=-1", "acs.example.net", "/cwmp/acs"), 0);
    EXPECT_EQ(cookieSent(*this), "plain=9; lb=x; sub=3");
}

// A control character in a Set-Cookie (a bare CR the response reader keeps
// within its line) ignores the header: it never reaches a Cookie line (found
// by fuzz_http_response).
TEST_F(RequestTest, CookiesWithControlCharactersAreIgnored)
{
    HttpConn& c = cpeClient.conn;
    c.hasCookie = 1;
    std::strcpy(u.acsPath, "/cwmp/acs");
    for (const char* set : {"a=1\rX-Injected: 1", "b=2; Path=/\r\nX: y", "c=\x01", "d=1; Domain=example.net\x7f",
                            "e\x1b=1"}) {
        EXPECT_EQ(parseCookie(&c.cookies, set, "acs.example.net", "/cwmp/acs"), 0) << set;
    }
    EXPECT_EQ(c.cookies.count, 0);
    ASSERT_EQ(parseCookie(&c.cookies, "tab=a\tb", "acs.example.net", "/cwmp/acs"), 0);
    EXPECT_EQ(cookieSent(*this), "tab=a\tb") << "HTAB is no control character here";
}

TEST_F(RequestTest, CookieBounds)
{
    HttpConn& c = cpeClient.conn;
    c.hasCookie = 1;
    std::string big(COOKIE_PAIR_SIZE - 4, 'v'); // "cN=" and the value: 4 KiB
    LogCapture log;
    for (int i = 0; i < COOKIE_COUNT; ++i) {
        std::string set = "c" + std::to_string(i % 10) + std::string(i / 10, 'x') + "=" + big.substr(i / 10);
        ASSERT_EQ(parseCookie(&c.cookies, set.c_str(), "acs.example.net", "/acs"), 0) << i;
    }
    EXPECT_EQ(parseCookie(&c.cookies, "one=too many", "acs.example.net", "/acs"), COOKIE_ERROR);
    EXPECT_EQ(parseCookie(&c.cookies, ("c0=" + big + "v").c_str(), "acs.example.net", "/acs"), COOKIE_ERROR);
    EXPECT_EQ(c.cookies.count, COOKIE_COUNT);
    static char huge[COOKIE_COUNT * COOKIE_PAIR_SIZE + 4096];
    ASSERT_GT(cwmp_genHttpHeader(&u, MSG_EMPTY, sizeof huge, huge), 0);
    EXPECT_NE(std::string(huge).find("; c9x=" + big.substr(1) + "\r\n"), std::string::npos);
}

TEST_F(RequestTest, CookieDates)
{
    struct {
        const char* text;
        std::int64_t seconds; // -1: no date
    } rows[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
        {"Wed Oct 21 07:28:00 2015", 1445412480},
        {"21 oct 2015 7:28:0", 1445412480},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 01 Jan 2050 00:00:00 GMT", 2524608000},
        {"not a date", -1},
        {"Wed, 32 Oct 2015 07:28:00 GMT", -1},
    };
    for (const auto& row : rows) {
        std::int64_t t = -1;
        bool ok = cookieDate(row.text, std::strlen(row.text), &t);
        EXPECT_EQ(ok ? t : -1, row.seconds) << row.text;
    }
}

TEST_F(RequestTest, AuthorizationOnEveryRequest)
{
    HttpConn& c = cpeClient.conn;
    c.authType = AUTH_BASIC;
    EXPECT_NE(emptyPost().find("\r\nAuthorization: Basic Y3BlOnB3\r\n"), std::string::npos);

    c.authType = AUTH_DIGEST;
    int type = 0;
    ASSERT_EQ(cwmp_parseAuthInfo("Digest realm=\"acs\", nonce=\"n\", qop=\"auth\"", "POST", "/acs", &c.digestInfo,
                                 &type),
              0);
    EXPECT_NE(emptyPost().find(", nc=00000001, "), std::string::npos);
    EXPECT_NE(emptyPost().find(", nc=00000002, "), std::string::npos);
    c.nonceCount = 25;
    EXPECT_NE(emptyPost().find(", nc=0000001a, "), std::string::npos);
    c.nonceCount = 65535;
    EXPECT_NE(emptyPost().find(", nc=00000000, "), std::string::npos); // the count wraps
    EXPECT_NE(emptyPost().find("username=\"cpe\""), std::string::npos);
    std::strcpy(u.acsPath, "/moved?x=1");
    EXPECT_NE(emptyPost().find("uri=\"/moved?x=1\""), std::string::npos) << "the request target is signed";
}

TEST_F(RequestTest, HostCarriesAPortThatIsNotTheSchemesAndIpv6InBrackets)
{
    struct {
        const char* host;
        std::uint8_t tls;
        std::uint16_t port;
        const char* header;
    } rows[] = {
        {"acs.example.net", 0, 80, "Host: acs.example.net"},
        {"acs.example.net", 1, 443, "Host: acs.example.net"},
        {"acs.example.net", 1, 80, "Host: acs.example.net:80"},
        {"2001:db8::1", 0, 80, "Host: [2001:db8::1]"}, // RFC 7230: the URL's IP-literal, brackets and all
        {"::1", 1, 7547, "Host: [::1]:7547"},
    };
    for (const auto& row : rows) {
        std::strcpy(u.acsHost, row.host);
        u.tls = row.tls;
        u.acsPort = row.port;
        EXPECT_NE(emptyPost().find(std::string("\r\n") + row.header + "\r\n"), std::string::npos) << row.header;
    }
}

TEST_F(RequestTest, NothingPastTheBuffer)
{
    cpeClient.conn.hasCookie = 1;
    for (int i = 0; i < COOKIE_COUNT; ++i) {
        std::string c = "cookie" + std::to_string(i) + "=" + std::string(50, 'v') + "; Path=/";
        ASSERT_EQ(parseCookie(&cpeClient.conn.cookies, c.c_str(), "acs.example.net", "/acs"), 0);
    }
    LogCapture log;
    char small[300];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(cwmp_genHttpHeader(&u, MSG_EMPTY, 200, small), -1);
    EXPECT_EQ(small[200], '#');
    EXPECT_EQ(cwmp_genHttpPkg(&u, 12345, nullptr, 0, 0, sizeof buf, buf), -1); // unknown type
}

namespace {

// A writer that may spill: pieces of 100 'x', the first call writes first, every later call second
// (a store that changed between the two passes of a streamed answer).
int g_writerCalls = 0;
int spillingArguments(CwmpUserData* u, std::uintptr_t first, std::uintptr_t second, std::uint32_t remaining,
                      char* dst)
{
    TextOut out{dst, remaining};
    out.spill = u->spill;
    std::uintptr_t pieces = g_writerCalls++ == 0 ? first : second;
    const std::string piece(100, 'x');
    for (std::uintptr_t i = 0; i < pieces; ++i)
        if (!out.room(200) || !out.put(piece.data(), 100))
            return -1;
    return static_cast<int>(out.len);
}

// Everything the peer received until now (or its close).
std::string drain(int fd)
{
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
        got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

} // namespace

// An answer larger than its buffer is counted, then sent with that Content-Length (and some room) while it
// is written again. If the second pass comes out shorter, or longer within the room, spaces after the
// envelope fill the announced length; longer still, no byte beyond the announced length goes out and the
// connection is closed. An answer that fits goes out in one pass, as every package.
TEST_F(RequestTest, AnswersLargerThanTheBufferGoOutWithTheirCountedLength)
{
    struct {
        const char* name;
        std::uintptr_t first, second;
        int result;      // 0: sent whole; > 0: a package left in the buffer; -1: failed
        bool closed;     // the connection closed
        bool sentWhole;  // the peer got a body of exactly the announced length
    } rows[] = {
        {"the same answer twice", 300, 300, 0, false, true},
        {"grew between the passes", 300, 400, -1, true, false},
        {"grew by one piece, within the room kept", 300, 301, 0, false, true},
        {"grew by six pieces, past the room kept", 300, 306, -1, true, false},
        {"shrank between the passes", 300, 299, 0, false, true},
        {"shrank to fit the buffer", 300, 10, 0, false, true},
        {"fits the buffer", 10, 10, 1, false, false},
    };
    for (const auto& row : rows) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        http_attachSocket(&cpeClient.conn, "acs.example.net", fds[0], nullptr, nullptr, 0);
        g_writerCalls = 0;
        LogCapture log;
        int n = cwmp_genHttpPkg(&u, 16, spillingArguments, row.first, row.second, sizeof buf, buf);
        std::string got = drain(fds[1]);
        EXPECT_EQ(n > 0 ? 1 : n, row.result) << row.name;
        EXPECT_EQ(cpeClient.conn.socketfd < 0, row.closed) << row.name;
        if (n > 0) {
            EXPECT_TRUE(got.empty()) << row.name;
            got = buf; // the caller sends it
        }
        std::size_t end = got.find("\r\n\r\n"), at = got.find("Content-Length: ");
        if (row.result == 0 || n > 0) {
            ASSERT_NE(end, std::string::npos) << row.name;
            EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << row.name;
            EXPECT_EQ(std::stoul(got.substr(at + 16)), got.size() - end - 4) << row.name;
            const std::string written(100 * (n > 0 ? row.first : row.second), 'x');
            EXPECT_NE(got.find(">" + written + "<"), std::string::npos) << row.name << ": the second pass's text";
            EXPECT_EQ(got.compare(end + 4, 5, "<?xml"), 0) << row.name;
            // Its end tags last, then only the spaces that fill the announced length.
            std::size_t last = got.rfind("Envelope>");
            ASSERT_NE(last, std::string::npos) << row.name;
            EXPECT_EQ(got.find_first_not_of(" \r\n", last + 9), std::string::npos) << row.name;
        }
        if (row.closed && end != std::string::npos) { // what went out never passes the announced length
            EXPECT_LE(got.size() - end - 4, std::stoul(got.substr(at + 16))) << row.name;
        }
        if (row.result == -1 && !row.closed) {
            EXPECT_TRUE(got.empty()) << row.name << ": nothing goes out";
        }
        http_closeSocket(&cpeClient.conn);
        close(fds[1]);
    }
}
