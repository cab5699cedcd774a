#include "response.h"

#include "connect.h"
#include "cookies.h"
#include "log.h"
#include "machine.h"
#include "stream.h"
#include "userdata.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr std::size_t VERSION_MAX = 9;
constexpr std::size_t STATUS_MAX = 4;

struct Reader {
    CwmpStream* stream;
    std::uint8_t tls;
    CpeMachine* m;
    char line[RESPONSE_LINE_SIZE];

    // The next header line; false at the blank line, the end or an error.
    bool next() { return cwmp_readLine(&pSsl, tls, m->socketfd, stream, sizeof line, line) > 0; }

    // The value after "Name:" when the line is that header (name compared ignoring case).
    const char* header(const char* name) const
    {
        std::size_t n = std::strlen(name);
        return strncasecmp(line, name, n) == 0 ? line + n : nullptr;
    }
};

// Reads the first word of s (at most max characters) into out. The position after it, or null.
const char* word(const char* s, char* out, std::size_t max)
{
    while (*s == ' ')
        ++s;
    std::size_t n = std::strcspn(s, " ");
    if (n == 0 || n > max)
        return nullptr;
    std::memcpy(out, s, n);
    out[n] = '\0';
    return s + n;
}

void lengthOrChunked(const Reader& r, CpeMachine* m)
{
    if (const char* v = r.header("Content-Length:"))
        m->bodyLength = std::atoi(v);
    else if (r.header("Transfer-Encoding:") && std::strstr(r.line, "chunked")) {
        m->chunked = 1;
        m->bodyLength = 0;
    }
}

int readOk(Reader& r, CpeMachine* m)
{
    while (r.next()) {
        if (r.header("Content-Type:")) {
            if (!std::strstr(r.line, "text/xml"))
                return 200;
        } else if (const char* v = r.header("Set-Cookie2:")) {
            m->hasCookie = 1;
            setCookie = 0;
            if (parseCookie(v, COOKIE_KIND_SET_COOKIE2) != 0)
                return 200;
        } else if (const char* c = r.header("Set-Cookie:")) {
            m->hasCookie = 1;
            if (parseCookie(c, COOKIE_KIND_SET_COOKIE) != 0)
                return 200;
            setCookie = 1;
        } else {
            lengthOrChunked(r, m);
        }
    }
    return 200;
}

int readRedirect(Reader& r, CpeMachine* m, int status)
{
    while (r.next()) {
        if (const char* v = r.header("Location:")) {
            if (std::strlen(v) >= sizeof m->redirectUrl) // refused, not cut: it is not followed anyway
                LOG_FAIL("redirect URL too long");
            else
                std::strcpy(m->redirectUrl, v);
            return status;
        }
    }
    return status;
}

int readChallenge(Reader& r, CpeMachine* m)
{
    int result = 401;
    const char* path = m->userData ? m->userData->acsPath : "/";
    while (r.next()) {
        if (const char* v = r.header("WWW-Authenticate:")) {
            std::memset(&m->digestInfo, 0, sizeof m->digestInfo);
            int type = m->authType;
            int rc = cwmp_parseAuthInfo(v, "POST", path, &m->digestInfo, &type);
            m->authType = type;
            result = rc ? rc : 401; // the last challenge wins
        } else {
            lengthOrChunked(r, m);
        }
    }
    return result;
}

} // namespace

int cwmp_parseHttpRespHead(CwmpStream* stream, std::uint8_t tls, CpeMachine* m)
{
    Reader r{stream, tls, m, {}};
    if (cwmp_readLine(&pSsl, tls, m->socketfd, stream, sizeof r.line, r.line) <= 0) {
        LOG_FAIL("Get first line for http response faild");
        return HTTP_BAD_RESPONSE;
    }
    char version[VERSION_MAX + 1], code[STATUS_MAX + 1], reason[RESPONSE_LINE_SIZE];
    const char* p = word(r.line, version, VERSION_MAX);
    p = p ? word(p, code, STATUS_MAX) : nullptr;
    if (!p || !word(p, reason, sizeof reason - 1)) {
        LOG_FAIL("Parse first line for http response faild");
        return HTTP_BAD_RESPONSE;
    }
    int status = std::atoi(code);
    switch (status) {
    case 200: return readOk(r, m);
    case 204: m->bodyLength = 0; return 204;
    case 301:
    case 302:
    case 307: return readRedirect(r, m, status);
    case 401: return readChallenge(r, m);
    default: return HTTP_OTHER_STATUS;
    }
}
