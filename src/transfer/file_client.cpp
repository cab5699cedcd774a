#include "file_client.h"

#include "auth_retry.h"
#include "conn.h"
#include "connect.h"
#include "log.h"
#include "net.h"
#include "request.h"
#include "response.h"
#include "stream.h"
#include "sys.h"
#include "textout.h"
#include "url.h"
#include "userdata.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>
#include <time.h>

namespace {

constexpr int ATTEMPTS = 2;
constexpr int SEND_SECONDS = 20;
constexpr std::size_t REQUEST_SIZE = 2048;
constexpr std::size_t PATH_SIZE = 257;
// A firmware image over a slow line takes long: a transfer's response may take an hour (each read still
// gives up after the socket's own time-out when nothing comes).
constexpr std::uint32_t TRANSFER_DEADLINE_MS = 3600 * 1000;

// The connection of the transfer: one transfer runs at a time, and the
// record is too large for the transfer thread's stack.
HttpConn fileConn;

// Where one request goes.
struct Target {
    char url[REDIRECT_URL_SIZE];
    char host[URL_HOST_SIZE];
    char path[PATH_SIZE];
    std::uint16_t port = 0;
    bool tls = false;
};

bool splitUrl(const char* url, Target* t)
{
    char scheme = 0;
    if (std::snprintf(t->url, sizeof t->url, "%s", url) >= static_cast<int>(sizeof t->url) ||
        cwmp_parseUrl(url, &scheme, t->host, &t->port, t->path, sizeof t->path) != 0 ||
        (scheme != 'h' && scheme != 's')) {
        LOG_FAIL("file URL not usable: %s", url);
        return false;
    }
    t->tls = scheme == 's';
    return true;
}

// A redirect's Location: an absolute URL, or a path on the same server.
bool redirectTo(const char* location, Target* t)
{
    if (location[0] == '/' && location[1] != '/') {
        if (std::strlen(location) >= sizeof t->path)
            return false;
        std::strcpy(t->path, location);
        return true;
    }
    if (strncasecmp(location, "http://", 7) != 0 && strncasecmp(location, "https://", 8) != 0)
        return false;
    return splitUrl(location, t);
}

std::uint64_t putLength(const FileRequest& r)
{
    return r.putLength ? r.putLength : r.bodyLength;
}

// The request's head. Its length, or -1 when it does not fit.
int requestHead(const FileRequest& r, const Target& t, HttpConn* c, char* dst)
{
    TextOut out{dst, static_cast<std::uint32_t>(REQUEST_SIZE)};
    bool ipv6 = std::strchr(t.host, ':') != nullptr;
    out.add("%s %s HTTP/1.1\r\nHost: %s%s%s", r.put ? "PUT" : "GET", t.path, ipv6 ? "[" : "", t.host, ipv6 ? "]" : "");
    if (t.port != (t.tls ? 443 : 80))
        out.add(":%u", t.port);
    out.add("\r\nUser-Agent: TR069_AGENT/1.0\r\n");
    if (out.ok && c->authType != AUTH_NONE) {
        int n = cwmp_authorizationLine(c, r.username, r.password, t.path, out.dst + out.len, out.cap - out.len);
        if (n < 0)
            return -1;
        out.len += static_cast<std::uint32_t>(n);
    }
    if (r.put)
        out.add("Content-Type: application/octet-stream\r\nContent-Length: %llu\r\n",
                static_cast<unsigned long long>(putLength(r)));
    out.add("Connection: close\r\n\r\n");
    return out.ok ? static_cast<int>(out.len) : -1;
}

bool sendAll(HttpConn* c, const char* data, std::size_t len)
{
    int rc = cwmp_sockSend(c->socketfd, &c->ssl, data, SEND_SECONDS, len, c->tls);
    if (rc != 0)
        LOG_FAIL("cwmp_sockSend error...res = %d", rc);
    return rc == 0;
}

// The PUT's body: the bytes given, repeated until putLength went out (a speed
// test sends more than it holds in memory).
bool sendBody(const FileRequest& r, HttpConn* c)
{
    std::uint64_t left = putLength(r);
    if (left == 0)
        return true;
    if (r.bodyLength == 0)
        return false;
    if (r.times)
        r.times->begin = file_nowUs();
    while (left > 0) {
        std::size_t n = left < r.bodyLength ? static_cast<std::size_t>(left) : r.bodyLength;
        if (!sendAll(c, r.body, n))
            return false;
        left -= n;
        if (r.times)
            r.times->bytesSent += n;
    }
    if (r.times)
        r.times->end = file_nowUs();
    return true;
}

void measure(const FileRequest& r, FileOutcome outcome)
{
    if (r.times)
        r.times->outcome = outcome;
}

bool success(const FileRequest& r, const HttpConn* c, int status)
{
    if (r.put)
        return c->status >= 200 && c->status < 300; // 200, 201 Created, 204 No Content
    if (status != 200)
        return false;
    if (r.into->overflow) {
        LOG_FAIL("the file is longer than the %zu bytes it may have", r.into->limit);
        return false;
    }
    if (r.into->len == 0) {
        LOG_FAIL("download content length = %d, failed.", 0);
        return false;
    }
    return true;
}

// One request and its answer on a new connection. 0 done; 1 redirected (t
// points at the new place); otherwise the fault code.
int exchange(const FileRequest& r, Target* t)
{
    HttpConn* c = r.conn ? r.conn : &fileConn;
    int fault = r.put ? TRANSFER_UPLOAD_FAILED : TRANSFER_DOWNLOAD_FAILED;
    NetAddrList addrs{};
    measure(r, FILE_NO_CONNECTION);
    if (cwmp_getHostByName(t->host, &addrs) == 0) {
        LOG_FAIL("Get server ip failed. return -1");
        return TRANSFER_NO_CONNECTION;
    }
    if (r.times)
        *r.times = FileTimes{file_nowUs(), 0, 0, 0, 0, 0, 0, FILE_NO_CONNECTION};
    int fd = -1;
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    std::uint8_t tls = 0;
    if (cwmp_openConnection(t->host, &addrs, t->port, t->tls ? 1 : 0, r.passphrase, &fd, &ssl, &ctx, &tls) != 0) {
        LOG_FAIL("connect error!");
        return TRANSFER_NO_CONNECTION;
    }
    if (r.times) {
        r.times->tcpOpenResponse = file_nowUs();
        r.times->outcome = FILE_NO_RESPONSE;
    }
    http_attachSocket(c, t->host, fd, ssl, ctx, tls);
    char head[REQUEST_SIZE];
    int n = requestHead(r, *t, c, head);
    if (n < 0)
        LOG_FAIL("generate basic auth info failed.");
    if (r.times)
        r.times->request = file_nowUs();
    bool sent = n > 0 && sendAll(c, head, static_cast<std::size_t>(n)) && (!r.put || sendBody(r, c));
    OPENSSL_cleanse(head, sizeof head); // it may hold Basic credentials
    if (!sent) {
        http_closeSocket(c);
        return fault;
    }
    std::int64_t asked = sys_nowMs();
    int status = cwmp_parseHttpResponse(c, r.put ? "PUT" : "GET", t->path, r.put ? nullptr : r.into);
    http_closeSocket(c);
    if (r.times) {
        if (!r.put)
            r.times->end = file_nowUs();
        r.times->headBytes = c->headBytes;
        r.times->outcome = status == HTTP_BAD_RESPONSE
                               ? (sys_nowMs() - asked >= c->responseDeadlineMs ? FILE_LATE
                                  : c->headBytes == 0                         ? FILE_NO_RESPONSE
                                                                              : FILE_CUT_SHORT)
                               : FILE_REFUSED;
    }
    if (success(r, c, status)) {
        measure(r, FILE_DONE);
        return 0;
    }
    switch (status) {
    case 301:
    case 302:
    case 307:
    case 308:
        if (c->redirectUrl[0] && redirectTo(c->redirectUrl, t)) {
            LOG_NOTE("file server redirects to %s", c->redirectUrl);
            return 1;
        }
        LOG_FAIL("redirect without a usable Location");
        return fault;
    case 401:
        // The next attempt answers the challenge (when there is an answer); a
        // refusal of the last attempt is the credentials' fault.
        cwmp_authRetry(c, r.username, r.password, tls == 1);
        measure(r, FILE_LOGIN_FAILED);
        return TRANSFER_BAD_CREDENTIALS;
    default:
        if (status != 200)
            LOG_FAIL("Receive msg from socket,  status code = %d", c->status);
        return fault;
    }
}

// One attempt: the request, and the redirects it meets.
int attempt(const FileRequest& r, Target start)
{
    Target t = start;
    for (int redirects = 0;; ++redirects) {
        int rc = exchange(r, &t);
        if (rc != 1)
            return rc;
        if (redirects == MAX_REDIRECTS) {
            LOG_FAIL("more than %d redirects in a row", MAX_REDIRECTS);
            return r.put ? TRANSFER_UPLOAD_FAILED : TRANSFER_DOWNLOAD_FAILED;
        }
    }
}

} // namespace

std::int64_t file_nowUs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int httpClient(const FileRequest& r)
{
    measure(r, FILE_NO_CONNECTION);
    Target start;
    if (!splitUrl(r.url, &start))
        return TRANSFER_NO_CONNECTION;
    HttpConn& conn = r.conn ? *r.conn : fileConn;
    http_endSession(&conn);
    http_connInit(&conn);
    conn.responseDeadlineMs = r.deadlineMs ? r.deadlineMs : TRANSFER_DEADLINE_MS;
    // Basic goes out unasked only over TLS: over plain HTTP the server's challenge says the scheme.
    if (start.tls && r.username[0] && r.password[0]) {
        conn.authType = AUTH_BASIC;
        LOG_DEBUG("name = %s: Basic credentials from the first request (TLS)", r.username); // never the password
    }
    int rc = TRANSFER_DOWNLOAD_FAILED;
    for (int i = 0; i < ATTEMPTS; ++i) {
        rc = attempt(r, start);
        if (rc == 0 || rc == TRANSFER_NO_CONNECTION)
            break;
        // A speed test reports what its request met; only a challenge is worth a second one.
        if (r.times && rc != TRANSFER_BAD_CREDENTIALS)
            break;
        if (r.into) {
            r.into->len = 0;
            r.into->overflow = 0;
        }
    }
    http_endSession(&conn); // the credentials leave memory with it
    LOG_DEBUG("done.\n");
    return rc;
}
