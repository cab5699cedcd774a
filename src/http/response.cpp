#include "response.h"

#include "conn.h"
#include "log.h"
#include "stream.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr std::size_t CHUNK_LINE_SIZE = 1024;
constexpr std::size_t BODY_FIRST_CAP = 16384;
constexpr int MAX_INTERIM = 8; // 1xx answers skipped before a response

// The values of one response's headers that decide how it is read and used.
struct Head {
    int status = 0;
    bool http10 = false;
    bool keepAlive = false; // an HTTP/1.0 server keeps the connection
    bool close = false;
    bool chunked = false;
    bool otherCoding = false; // a transfer coding other than chunked last: read to the close
    long long length = -1;
    bool challenged = false; // a WWW-Authenticate header came
    bool otherSchemes = false; // one offered a scheme besides Basic
    int authType = AUTH_NONE;
    DigestInfo digest{};
};

// Reads from the connection; its line buffer lives in the connection, off the thread's small stack.
struct Reader {
    HttpConn* c;
    char* line = c->line;
    std::size_t sectionBytes = 0;
    std::size_t statusBytes = 0; // the final status line's, with its line end
    std::int64_t deadline = sys_nowMs() + c->responseDeadlineMs;

    // A server that drips its answer, or sends headers without end, must not
    // hold the session: the whole response has a deadline. Checked after
    // every read (each read waits at most the socket's own time-out).
    bool late() const
    {
        if (sys_nowMs() <= deadline)
            return false;
        LOG_FAIL("HTTP response not read whole within %u ms", c->responseDeadlineMs);
        return true;
    }

    long readLine(char* dst, std::size_t max) { return cwmp_readLine(&c->ssl, c->tls, c->socketfd, &c->stream, max, dst); }
    int peek() { return cwmp_peekByte(&c->ssl, c->tls, c->socketfd, &c->stream); }

    // The next header line with its continuation lines joined (obsolete
    // folding, RFC 7230 3.2.4). Its length; 0 at the blank line ending the
    // section; -1 after a log line when it cannot be read.
    long header()
    {
        long n = readLine(line, HTTP_LINE_SIZE);
        if (n < 0)
            return fail(n);
        if (late())
            return -1;
        std::size_t len = static_cast<std::size_t>(n);
        while (len > 0) {
            int next = peek();
            if (next != ' ' && next != '\t')
                break;
            line[len++] = ' '; // room is left: readLine kept the last byte for the NUL
            long more = readLine(line + len, HTTP_LINE_SIZE - len);
            if (more < 0)
                return fail(more);
            len += static_cast<std::size_t>(more);
        }
        // A bare CR is no line end, and it must not stay one either (RFC 9112 2.2): as SP it can never
        // reach a header the agent writes from this one (a cookie, a challenge's realm or nonce).
        std::replace(line, line + len, '\r', ' ');
        sectionBytes += len + 2;
        if (sectionBytes > HEADER_SECTION_MAX) {
            LOG_FAIL("HTTP response header section longer than %zu bytes", HEADER_SECTION_MAX);
            return -1;
        }
        return static_cast<long>(len);
    }

    long fail(long rc)
    {
        if (rc == STREAM_END)
            LOG_FAIL("HTTP response ends inside its header section");
        else
            LOG_FAIL("HTTP response header line unreadable or longer than %zu bytes", HTTP_LINE_SIZE - 1);
        return -1;
    }
};

bool tokenIn(const char* list, const char* token)
{
    std::size_t n = std::strlen(token);
    for (const char* p = list; *p;) {
        p += std::strspn(p, ", \t");
        std::size_t len = std::strcspn(p, ",");
        std::size_t word = len;
        while (word > 0 && (p[word - 1] == ' ' || p[word - 1] == '\t'))
            --word;
        if (word == n && strncasecmp(p, token, n) == 0)
            return true;
        p += len;
    }
    return false;
}

// The last transfer coding of a Transfer-Encoding value.
void transferCoding(const char* value, Head* h)
{
    const char* last = value;
    for (const char* p = value; *p; ++p)
        if (*p == ',')
            last = p + 1;
    while (*last == ' ' || *last == '\t')
        ++last;
    std::size_t n = std::strcspn(last, " \t;");
    h->chunked = n == 7 && strncasecmp(last, "chunked", 7) == 0;
    h->otherCoding = !h->chunked && n > 0;
}

bool contentLength(const char* value, Head* h)
{
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(value, &end, 10);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    if (end == value || !end || *end || n < 0 || errno == ERANGE || (h->length >= 0 && h->length != n)) {
        LOG_FAIL("bad Content-Length \"%.40s\"", value);
        return false;
    }
    h->length = n;
    return true;
}

template <std::size_t N> bool copyText(char (&dst)[N], const char* src)
{
    std::size_t n = std::strlen(src);
    if (n >= N)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// One header: its name compared without case, its value without the blanks around it.
bool takeHeader(char* line, HttpConn* c, const char* method, const char* path, Head* h)
{
    char* colon = std::strchr(line, ':');
    if (!colon)
        return true; // no header at all: skipped
    char* nameEnd = colon;
    while (nameEnd > line && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t'))
        --nameEnd;
    *nameEnd = '\0';
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    for (char* end = value + std::strlen(value); end > value && (end[-1] == ' ' || end[-1] == '\t');)
        *--end = '\0';
    if (strcasecmp(line, "Content-Length") == 0)
        return contentLength(value, h);
    if (strcasecmp(line, "Transfer-Encoding") == 0)
        transferCoding(value, h);
    else if (strcasecmp(line, "Connection") == 0) {
        h->close = h->close || tokenIn(value, "close");
        h->keepAlive = h->keepAlive || tokenIn(value, "keep-alive");
    } else if (strcasecmp(line, "Set-Cookie") == 0) {
        if (parseCookie(&c->cookies, value, c->host, path) == 0)
            c->hasCookie = c->cookies.count > 0;
    } else if (strcasecmp(line, "WWW-Authenticate") == 0 && h->status == 401) {
        h->challenged = true;
        h->otherSchemes = h->otherSchemes || cwmp_offersOtherThanBasic(value);
        cwmp_parseAuthInfo(value, method, path, &h->digest, &h->authType);
    } else if (strcasecmp(line, "Location") == 0 && h->status >= 300 && h->status < 400) {
        if (!copyText(c->redirectUrl, value))
            LOG_FAIL("redirect URL longer than %zu characters refused", sizeof c->redirectUrl - 1);
    }
    return true;
}

// "HTTP/1.1 200 OK": the version and a three-digit code; the reason phrase may be empty.
bool statusLine(const char* line, Head* h)
{
    if (std::strncmp(line, "HTTP/", 5) != 0)
        return false;
    const char* sp = std::strchr(line, ' ');
    if (!sp)
        return false;
    h->http10 = std::strncmp(line, "HTTP/1.0", static_cast<std::size_t>(sp - line)) == 0;
    const char* code = sp;
    while (*code == ' ')
        ++code;
    if (std::strspn(code, "0123456789") != 3 || (code[3] != '\0' && code[3] != ' ' && code[3] != '\t'))
        return false;
    h->status = std::atoi(code);
    return h->status >= 100;
}

int readHead(Reader& r, const char* method, const char* path, Head* h)
{
    for (int interim = 0; interim <= MAX_INTERIM; ++interim) {
        *h = Head{};
        r.c->redirectUrl[0] = '\0';
        long n = r.readLine(r.line, HTTP_LINE_SIZE);
        r.statusBytes = n > 0 ? static_cast<std::size_t>(n) + 2 : 0;
        if (n < 0 || !statusLine(r.line, h)) {
            if (n == STREAM_END)
                LOG_FAIL("Get first line for http response faild");
            else
                LOG_FAIL("Parse first line for http response faild");
            return -1;
        }
        while ((n = r.header()) > 0)
            if (!takeHeader(r.line, r.c, method, path, h))
                return -1;
        if (n < 0)
            return -1;
        if (h->status >= 200)
            return 0;
    }
    LOG_FAIL("more than %d interim HTTP answers", MAX_INTERIM);
    return -1;
}

// Room for len bytes and the NUL. The bytes kept stay NUL-terminated: a
// body that gets its memory before its bytes (a 204 with a Content-Length)
// or that held an earlier attempt's file is never left without its end.
bool reserve(HttpBody* b, std::size_t len)
{
    if (b->cap <= len) {
        char* grown = static_cast<char*>(std::realloc(b->data, len + 1));
        if (!grown) {
            LOG_FAIL("no memory for a body of %zu bytes", len);
            return false;
        }
        b->data = grown;
        b->cap = len + 1;
    }
    b->data[b->len] = '\0';
    return true;
}

bool keep(HttpBody* b, const char* bytes, std::size_t n)
{
    if (!b)
        return true;
    if (b->sink) {
        b->len += n;
        return b->sink(b->sinkCtx, bytes, n);
    }
    std::size_t room = b->limit > b->len ? b->limit - b->len : 0;
    if (n > room) {
        b->overflow = 1;
        n = room;
    }
    if (n == 0)
        return true;
    if (b->len + n + 1 > b->cap) {
        std::size_t cap = b->cap ? b->cap : BODY_FIRST_CAP;
        while (cap < b->len + n + 1)
            cap *= 2;
        cap = cap > b->limit + 1 ? b->limit + 1 : cap;
        char* grown = static_cast<char*>(std::realloc(b->data, cap));
        if (!grown) {
            LOG_FAIL("no memory for a body of %zu bytes", b->len + n);
            return false;
        }
        b->data = grown;
        b->cap = cap;
    }
    std::memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
    return true;
}

// n bytes of body (all of them when n is -1: up to the close). false when cut short.
bool readBytes(Reader& r, HttpBody* b, long long n)
{
    char* piece = r.line; // the headers are read: the line buffer holds the pieces
    static_assert(HTTP_LINE_SIZE > STREAM_READ_SIZE);
    while (n != 0) {
        std::size_t want = n < 0 || n > static_cast<long long>(STREAM_READ_SIZE) ? STREAM_READ_SIZE
                                                                                 : static_cast<std::size_t>(n);
        long got = cwmp_readSome(&r.c->ssl, r.c->tls, r.c->socketfd, &r.c->stream, piece, want);
        if (got == 0 && n < 0)
            return true;
        if (got <= 0) {
            LOG_FAIL("HTTP body cut short: the connection %s with %lld bytes still to come",
                     got == 0 ? "closed" : "failed", n);
            return false;
        }
        if (!keep(b, piece, static_cast<std::size_t>(got)) || r.late())
            return false;
        if (n > 0)
            n -= got;
    }
    return true;
}

bool readChunks(Reader& r, HttpBody* b)
{
    char line[CHUNK_LINE_SIZE];
    for (;;) {
        long n = r.readLine(line, sizeof line);
        if (r.late())
            return false;
        char* end = nullptr;
        errno = 0;
        long long size = n > 0 ? std::strtoll(line, &end, 16) : -1;
        // Chunk extensions after ";" and blanks are ignored.
        if (n <= 0 || end == line || size < 0 || errno == ERANGE || (*end && *end != ';' && *end != ' ' && *end != '\t')) {
            LOG_FAIL("HTTP chunked body cut short or malformed");
            return false;
        }
        if (size == 0)
            break;
        if (!readBytes(r, b, size) || r.readLine(line, sizeof line) != 0) {
            LOG_FAIL("HTTP chunk without its line end");
            return false;
        }
    }
    // The trailer section, up to its blank line.
    long n;
    while ((n = r.header()) > 0) {
    }
    return n == 0;
}

bool hasBody(int status)
{
    return status != 204 && status != 304;
}

int result(const Head& h)
{
    switch (h.status) {
    case 200:
    case 204:
    case 301:
    case 302:
    case 307:
    case 308: return h.status;
    case 401:
        if (h.challenged && h.authType == AUTH_NONE) {
            LOG_FAIL("401 without a challenge the agent can answer");
            return HTTP_BAD_RESPONSE;
        }
        return 401;
    default: return HTTP_OTHER_STATUS;
    }
}

} // namespace

void http_bodyInit(HttpBody* b, std::size_t limit)
{
    *b = HttpBody{};
    b->limit = limit;
}

void http_bodyFree(HttpBody* b)
{
    std::free(b->data);
    http_bodyInit(b, b->limit);
}

int cwmp_parseHttpResponse(HttpConn* c, const char* method, const char* path, HttpBody* body)
{
    if (body) {
        body->len = 0;
        body->overflow = 0;
        if (body->data)
            body->data[0] = '\0';
    }
    c->bodyLength = -1;
    c->chunked = 0;
    c->mustClose = 1; // until the response was read whole
    Reader r{c};
    Head h;
    c->headBytes = 0;
    if (readHead(r, method, path, &h) != 0)
        return HTTP_BAD_RESPONSE;
    c->headBytes = static_cast<std::uint32_t>(r.statusBytes + r.sectionBytes + 2); // and the blank line
    if (h.status == 401) {
        c->authType = h.authType;
        c->otherSchemes = h.otherSchemes ? 1 : 0;
        if (h.authType == AUTH_DIGEST && std::strcmp(h.digest.nonce, c->digestInfo.nonce) != 0)
            c->nonceCount = 0; // nc counts the requests of one nonce
        if (h.authType == AUTH_DIGEST)
            c->digestInfo = h.digest;
    }
    c->status = h.status;
    c->chunked = h.chunked ? 1 : 0;
    c->bodyLength = h.length > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(h.length);
    bool toClose = !h.chunked && (h.otherCoding || h.length < 0);
    // A body of known length gets its memory at once, and exactly: a large file is never held twice.
    if (body && !body->sink && !h.chunked && h.length > 0 && static_cast<unsigned long long>(h.length) <= body->limit &&
        !reserve(body, static_cast<std::size_t>(h.length)))
        return HTTP_BAD_RESPONSE;
    bool ok = true;
    if (hasBody(h.status)) {
        if (h.chunked)
            ok = readChunks(r, body);
        else
            ok = readBytes(r, body, toClose ? -1 : h.length);
    }
    if (!ok)
        return HTTP_BAD_RESPONSE;
    c->mustClose = h.close || (h.http10 && !h.keepAlive) || (hasBody(h.status) && toClose);
    return result(h);
}
