// The HTTP response reader: the input is what the ACS's server sends on the
// connection (its end closes it). The reader runs as the session runs it:
// one response, then the next when the connection stays open; the cookies
// it keeps are written back as a Cookie line, and a challenge it took is
// answered as the session would (Digest or Basic Authorization line).
#include "fuzz_common.h"

#include "auth_retry.h"
#include "conn.h"
#include "cookies.h"
#include "request.h"
#include "response.h"

#include <sys/socket.h>

namespace {

constexpr std::size_t INPUT_MAX = 64 * 1024; // fits a local socket's buffer: written at once, read after
constexpr std::size_t LINE_OUT = 8192;

HttpConn conn; // large: kept out of the stack

// Every Authorization and Cookie line ends in its one CRLF and holds no other line end:
// a CR or LF from the server's text would let it write headers of its own into the request.
void requireOneLine(const char* line, int len, const char* what)
{
    if (len <= 0) // nothing to send, or no room: nothing was written
        return;
    std::size_t n = static_cast<std::size_t>(len);
    if (n != std::strlen(line) || n < 2 || line[n - 2] != '\r' || line[n - 1] != '\n' ||
        std::strcspn(line, "\r\n") != n - 2)
        fuzz::fail(what, line, std::strlen(line));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > INPUT_MAX)
        return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        fuzz::fail("socketpair", "", 0);
    if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size))
        fuzz::fail("the socket takes the input whole", "", 0);
    close(sv[1]);

    http_connInit(&conn);
    std::snprintf(conn.host, sizeof conn.host, "acs.example.net");
    conn.socketfd = sv[0];
    cwmp_streamInit(&conn.stream);
    HttpBody body;
    http_bodyInit(&body, 4096); // small: a longer body is read on and dropped
    int status = cwmp_parseHttpResponse(&conn, "POST", "/cwmp/acs", &body);
    if (body.data && std::strlen(body.data) > body.len)
        fuzz::fail("the body's NUL is past its length", body.data, body.len);
    if (body.len > body.limit)
        fuzz::fail("a body kept past its limit", body.data, body.limit);
    http_bodyFree(&body);
    if (status != HTTP_BAD_RESPONSE && !conn.mustClose)
        status = cwmp_parseHttpResponse(&conn, "POST", "/cwmp/acs", nullptr);

    char line[LINE_OUT];
    requireOneLine(line, cwmp_cookieHeader(&conn.cookies, conn.host, "/cwmp/acs", false, line, sizeof line),
                   "the Cookie line");
    requireOneLine(line, cwmp_cookieHeader(&conn.cookies, "sub.acs.example.net", "/", true, line, sizeof line),
                   "the Cookie line over TLS");
    if (status == 401) {
        cwmp_saveDaInfo("cpe-user", "cpe-password", &conn.digestInfo);
        for (int attempt = 0; attempt < 2 && cwmp_authRetry(&conn, "cpe-user", "cpe-password", attempt == 1);
             ++attempt)
            requireOneLine(line,
                           cwmp_authorizationLine(&conn, "cpe-user", "cpe-password", "/cwmp/acs", line, sizeof line),
                           "the Authorization line");
    }
    http_endSession(&conn);
    return 0;
}
