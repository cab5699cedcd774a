// Whole responses as servers really send them, each fed split at every byte
// offset: status line, headers, body, and what the connection learns.
#include "response.h"

#include "conn.h"
#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A second response sent after every response that keeps the connection open; reading it as a 204
// afterwards shows that the first read took exactly its own bytes, no fewer and no more.
const std::string NEXT = "HTTP/1.1 204 No Content\r\n\r\n"; // what follows on a connection kept open

// What one readSplit saw: the parse result, the body kept (empty when none), whether the body
// passed its limit, and whether the connection must close after the first response.
struct Read {
    int result;
    std::string body;
    bool overflow;
    bool mustClose;
    int next; // the result of reading NEXT after it, or 0 when the response ends the connection
};

// Feeds wire (split in two packets at split) and reads one response, then NEXT when the connection stays.
Read readSplit(HttpConn* c, const std::string& wire, std::size_t split, std::size_t limit = 1 << 20,
               bool readNext = true)
{
    // SOCK_SEQPACKET keeps each write a packet of its own, so a receive returns at most one packet
    // and the split is a real boundary the reader must join across.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Only nonempty packets are written: split 0 sends the whole wire as one packet, and split
    // equal to the size skips the second write.
    if (split > 0) {
        EXPECT_EQ(write(sv[1], wire.data(), split), static_cast<ssize_t>(split));
    }
    if (split < wire.size()) {
        EXPECT_EQ(write(sv[1], wire.data() + split, wire.size() - split), static_cast<ssize_t>(wire.size() - split));
    }
    // The writing end closes before any read, so a body with no length ends at the end of the
    // wire, and a response cut short meets the end of the stream instead of waiting.
    close(sv[1]);
    c->socketfd = sv[0];
    // The connection is reused across rows and splits, so its stream is started afresh on the new
    // socket before each read.
    cwmp_streamInit(&c->stream);
    HttpBody body;
    http_bodyInit(&body, limit);
    // A null body.data counts as an empty body. mustClose is taken here, right after the first
    // response and before any second read.
    Read r{cwmp_parseHttpResponse(c, "POST", "/cwmp/acs", &body), body.data ? body.data : "", body.overflow != 0,
           c->mustClose != 0, 0};
    // NEXT is read only when the first response succeeded and left the connection open. It is read
    // without a body, since a 204 carries none.
    if (readNext && r.result != HTTP_BAD_RESPONSE && !c->mustClose)
        r.next = cwmp_parseHttpResponse(c, "POST", "/cwmp/acs", nullptr);
    http_bodyFree(&body);
    close(sv[0]);
    // The descriptor closed just above is cleared from the connection, so nothing later uses it.
    c->socketfd = -1;
    return r;
}

// One response as a server sends it. The expected body is compared only when the result is 200, so
// the "deny" and "oops" bodies are read but never compared.
struct Row {
    const char* name;
    std::string wire; // NEXT is appended unless the response ends the connection
    int result;
    std::string body;
    bool closes;
};

// Builds a chunked body with pieces of at most piece bytes, then the zero chunk with an empty
// trailer. For example, "abcdefghij" with piece 7 gives "7\r\nabcdefg\r\n3\r\nhij\r\n0\r\n\r\n".
std::string chunked(const std::string& body, std::size_t piece)
{
    std::string out;
    char size[16];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::string part = body.substr(at, piece);
        // Chunk sizes are hexadecimal; 16 bytes hold any size_t written in hex.
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const std::string SOAP = "<soap:Envelope><soap:Body><cwmp:InformResponse/></soap:Body></soap:Envelope>";

// Rows marked closes get no NEXT appended, since bytes after a body that runs to the close, or
// after a failed read, would be taken as part of that response.
const Row rows[] = {
    {"classic", "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello", 200,
     "hello", false},
    {"empty reason phrase, servlet style", "HTTP/1.1 200 \r\nContent-Type: text/xml;charset=UTF-8\r\nContent-Length: " +
                                               std::to_string(SOAP.size()) + "\r\n\r\n" + SOAP,
     200, SOAP, false},
    {"no reason phrase at all", "HTTP/1.1 200\r\ncontent-length: 2\r\n\r\nok", 200, "ok", false},
    {"lower-case names, unknown headers, any order, soap+xml",
     "HTTP/1.1 200 OK\r\nx-powered-by: Express\r\ncontent-length: 3\r\netag: W/\"3-abc\"\r\n"
     "content-type: application/soap+xml\r\n\r\nabc",
     200, "abc", false},
    {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 3\n\nxyz", 200, "xyz", false},
    {"folded header line", "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\nContent-Length: 1\r\n\r\n!", 200, "!", false},
    {"chunked in any case, with extensions and a trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", 200,
     "abcde", false},
    {"chunked wins over a Content-Length",
     "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(SOAP, 7), 200, SOAP,
     false},
    {"no length: the body runs to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\nto the end", 200,
     "to the end", true},
    {"HTTP/1.0 without keep-alive closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "hi", true},
    {"HTTP/1.0 with keep-alive stays", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi",
     200, "hi", false},
    {"Connection: close", "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 4\r\n\r\ndeny", 401, "",
     true},
    {"a 204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, "", false},
    {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", 200, "1",
     false},
    {"other statuses read whole", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
     HTTP_OTHER_STATUS, "", false},
    {"a body cut short fails", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", HTTP_BAD_RESPONSE, "", true},
    {"a chunked body that stops fails", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
     HTTP_BAD_RESPONSE, "", true},
    {"a chunked body without its last chunk fails", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
     HTTP_BAD_RESPONSE, "", true},
    {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
     HTTP_BAD_RESPONSE, "", true},
    {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     HTTP_BAD_RESPONSE, "", true},
    {"no status line", "hello\r\n\r\n", HTTP_BAD_RESPONSE, "", true},
    {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", HTTP_BAD_RESPONSE, "", true},
    {"nothing at all", "", HTTP_BAD_RESPONSE, "", true},
    {"headers that never end", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", HTTP_BAD_RESPONSE, "", true},
};

} // namespace

// Every split from 0 through the wire's size is tried, so each status line, header, line end,
// chunk size and body is cut at every byte once.
TEST(Response, ReadWholeWhereverThePacketsSplit)
{
    HttpConn c;
    for (const Row& row : rows) {
        std::string wire = row.wire + (row.closes ? "" : NEXT);
        for (std::size_t split = 0; split <= wire.size(); ++split) {
            LogCapture quiet;
            // The connection is reset before each attempt, so the auth state, cookies and
            // mustClose left by one split cannot carry into the next.
            http_connInit(&c);
            Read r = readSplit(&c, wire, split);
            ASSERT_EQ(r.result, row.result) << row.name << ", split at " << split;
            if (row.result == 200) {
                EXPECT_EQ(r.body, row.body) << row.name << ", split at " << split;
            }
            EXPECT_EQ(r.mustClose, row.closes) << row.name << ", split at " << split;
            // 204 shows the reader stopped exactly at the end of a kept response; 0 means no
            // second read was made because the connection had to close.
            EXPECT_EQ(r.next, row.closes ? 0 : 204) << row.name << ", split at " << split;
        }
    }
}

// With a limit of 64 and a body of 100 bytes, the first 64 are kept and the rest is read and
// discarded. The chunked form uses chunks of 30, 30, 30 and 10 bytes, so the limit falls inside
// the third chunk.
TEST(Response, BodiesPastTheLimitAreReadOffAndMarked)
{
    HttpConn c;
    http_connInit(&c);
    std::string body(100, 'b');
    for (const std::string& wire :
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body + NEXT,
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 30) + NEXT}) {
        LogCapture quiet;
        // Splitting at half the wire puts the packet boundary inside the body in both forms.
        Read r = readSplit(&c, wire, wire.size() / 2, 64);
        EXPECT_EQ(r.result, 200);
        EXPECT_EQ(r.body, body.substr(0, 64));
        EXPECT_TRUE(r.overflow);
        EXPECT_EQ(r.next, 204) << "the rest was read off: the connection stays in step";
    }
}

// A body whose memory comes before its bytes (a length announced, nothing
// read) is an empty text, not memory never written (found by fuzz_http_response;
// the ASan build sees the unwritten bytes at once).
TEST(Response, ABodyWithNothingReadIsAnEmptyText)
{
    // Each response announces a length but sends no body bytes: a 204 and a 304 carry no body
    // whatever their length says, and the 200 is cut short. Only the state of the body is checked,
    // not the result.
    for (const char* wire : {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                             "HTTP/1.1 304 Not Modified\r\nContent-Length: 20\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"}) {
        HttpConn c;
        http_connInit(&c);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], wire, std::strlen(wire)), static_cast<ssize_t>(std::strlen(wire)));
        close(sv[1]);
        c.socketfd = sv[0];
        cwmp_streamInit(&c.stream);
        HttpBody body;
        http_bodyInit(&body, 1 << 20);
        LogCapture quiet;
        cwmp_parseHttpResponse(&c, "GET", "/fw.bin", &body);
        close(sv[0]);
        // A body with no memory is also acceptable; when memory exists, it must hold a terminated
        // empty string.
        if (body.data) {
            EXPECT_EQ(body.len, 0u) << wire;
            EXPECT_EQ(body.data[0], '\0') << wire;
        }
        http_bodyFree(&body);
    }
}

// Set-Cookie headers are stored even from a 401, in either letter case, and a value of 3000
// characters is kept whole.
TEST(Response, CookiesComeFromEveryResponse)
{
    HttpConn c;
    http_connInit(&c);
    std::strcpy(c.host, "acs.example.net");
    std::string lb(3000, 'L');
    std::string wire = "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: AWSALB=" + lb +
                       "; Expires=Wed, 21 Oct 2099 07:28:00 GMT; Path=/\r\nset-cookie: node=s%3Aabc.def\r\n"
                       "WWW-Authenticate: Digest realm=\"acs\", nonce=\"n\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
    Read r = readSplit(&c, wire, 0);
    EXPECT_EQ(r.result, 401);
    ASSERT_EQ(c.cookies.count, 2);
    EXPECT_EQ(std::string(c.cookies.records[0].pair), "AWSALB=" + lb);
    EXPECT_STREQ(c.cookies.records[1].pair, "node=s%3Aabc.def");
    // The request path /cwmp/acs gives the default cookie path /cwmp.
    EXPECT_STREQ(c.cookies.records[1].path, "/cwmp") << "the default path is the request's directory";
    EXPECT_EQ(c.hasCookie, 1);
}

// Each case checks which authentication the connection picks, the nonce kept, and the redirect
// target, with surrounding spaces trimmed from the Location value.
TEST(Response, ChallengesAndRedirects)
{
    struct {
        const char* name;
        std::string wire;
        int result;
        int authType;
        const char* nonce;
        const char* location;
    } cases[] = {
        {"Digest and Basic: Digest, whatever the order",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", nonce=\"d1\", qop=\"auth\"\r\n"
         "WWW-Authenticate: Basic realm=\"acs\"\r\nContent-Length: 0\r\n\r\n",
         401, AUTH_DIGEST, "d1", ""},
        {"both in one header", "HTTP/1.1 401 \r\nwww-authenticate: Basic realm=\"acs\", Digest realm=\"acs\", nonce=\"d2\"\r\n\r\n",
         401, AUTH_DIGEST, "d2", ""},
        {"Basic alone", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"acs\"\r\nContent-Length: 0\r\n\r\n",
         401, AUTH_BASIC, "", ""},
        {"only what the agent cannot answer",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n",
         HTTP_BAD_RESPONSE, AUTH_NONE, "", ""},
        {"no challenge at all", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401, AUTH_NONE, "", ""},
        {"307 with its Location", "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://other:8080/acs\r\n\r\n", 307,
         AUTH_NONE, "", "http://other:8080/acs"},
        {"301 with a body", "HTTP/1.1 301 Moved\r\nlocation:  https://acs2/x \r\nContent-Length: 3\r\n\r\nabc", 301,
         AUTH_NONE, "", "https://acs2/x"},
        {"302", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, AUTH_NONE, "", "/elsewhere"},
        // Found by fuzz_http_response: the nonce went back in the Authorization line with its CR.
        {"a bare CR within a line is a space, never a line end the agent echoes",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", nonce=\"d\r3\"\rX-Injected: 1\r\n"
         "Content-Length: 0\r\n\r\n",
         401, AUTH_DIGEST, "d 3", ""},
        {"a bare CR in a Location", "HTTP/1.1 302 Found\r\nLocation: /a\rb\r\nContent-Length: 0\r\n\r\n", 302, AUTH_NONE,
         "", "/a b"},
    };
    HttpConn c;
    for (const auto& k : cases) {
        LogCapture quiet;
        http_connInit(&c);
        // A third of the way in is the split. NEXT is neither appended nor read, because several
        // cases have no length and their body runs to the close.
        Read r = readSplit(&c, k.wire, k.wire.size() / 3, 1 << 20, false);
        EXPECT_EQ(r.result, k.result) << k.name;
        EXPECT_EQ(c.authType, k.authType) << k.name;
        EXPECT_STREQ(c.digestInfo.nonce, k.nonce) << k.name;
        EXPECT_STREQ(c.redirectUrl, k.location) << k.name;
        // A Digest challenge records the method and target passed to the read, so the next request
        // can be signed with them.
        if (k.authType == AUTH_DIGEST) {
            EXPECT_STREQ(c.digestInfo.uri, "/cwmp/acs") << k.name;
            EXPECT_STREQ(c.digestInfo.method, "POST") << k.name;
        }
    }
}

// A server that drips its answer, or sends header lines without end, fails the response: by the
// deadline of the whole response, or by the bound of the header section.
TEST(Response, DripsAndEndlessHeadersFail)
{
    struct {
        const char* name;
        std::string head;   // sent at once
        std::string piece;  // then sent again and again
        int pauseMs;        // between pieces
        const char* logged; // the refusal's log line begins so
    } rows[] = {
        {"a body dripped byte by byte", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", 20,
         "HTTP response not read whole"},
        {"header lines dripped without end", "HTTP/1.1 200 OK\r\n", "X-More: 1\r\n", 20, "HTTP response not read whole"},
        {"header lines without end, at once", "HTTP/1.1 200 OK\r\n", std::string(1000, 'h') + ": v\r\n", 0,
         "HTTP response header section longer"},
    };
    for (const auto& row : rows) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The server thread keeps sending pieces until stop is set or a send fails.
        std::atomic<bool> stop{false};
        std::thread server([&] {
            // MSG_NOSIGNAL makes a send after the shutdown below fail with an error instead of
            // raising SIGPIPE, which would kill the test process.
            bool ok = send(sv[1], row.head.data(), row.head.size(), MSG_NOSIGNAL) > 0;
            while (ok && !stop) {
                ok = send(sv[1], row.piece.data(), row.piece.size(), MSG_NOSIGNAL) > 0;
                if (row.pauseMs)
                    usleep(static_cast<useconds_t>(row.pauseMs) * 1000);
            }
        });
        HttpConn c;
        http_connInit(&c);
        // A 300 ms deadline for the whole response: with 20 ms between pieces, the dripped rows
        // never finish in time. The third row sends header lines of 1000 characters with no pause,
        // so it reaches the header bound first.
        c.responseDeadlineMs = 300;
        c.socketfd = sv[0];
        HttpBody body;
        http_bodyInit(&body, 1 << 20);
        LogCapture log;
        EXPECT_EQ(cwmp_parseHttpResponse(&c, "POST", "/acs", &body), HTTP_BAD_RESPONSE) << row.name;
        bool said = false;
        // rfind with position 0 tests whether a log line begins with the expected text.
        for (const auto& r : log.take())
            said = said || r.text.rfind(row.logged, 0) == 0;
        EXPECT_TRUE(said) << row.name;
        // Setting stop, then shutting the socket down, unblocks a send waiting on a full buffer,
        // so the join cannot hang.
        stop = true;
        shutdown(sv[0], SHUT_RDWR);
        server.join();
        http_bodyFree(&body);
        close(sv[0]);
        close(sv[1]);
    }
}
