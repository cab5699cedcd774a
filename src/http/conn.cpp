#include "conn.h"

#include "log.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

void http_connInit(HttpConn* c)
{
    c->socketfd = -1;
    c->ssl = nullptr;
    c->sslCtx = nullptr;
    c->tls = 0;
    c->host[0] = '\0';
    cwmp_streamInit(&c->stream);
    c->responseDeadlineMs = RESPONSE_DEADLINE_MS;
    c->status = 0;
    c->bodyLength = -1;
    c->chunked = 0;
    c->mustClose = 0;
    c->hasCookie = 0;
    c->cookies.count = 0;
    c->authType = AUTH_NONE;
    c->authAttempts = 0;
    c->staleRetried = 0;
    c->otherSchemes = 0;
    c->nonceCount = 0;
    std::memset(&c->digestInfo, 0, sizeof c->digestInfo);
    c->redirectUrl[0] = '\0';
    c->redirects = 0;
}

void http_closeSocket(HttpConn* c)
{
    cwmp_destroySslRes(&c->ssl, &c->sslCtx);
    if (c->socketfd >= 0 && close(c->socketfd) != 0) {
        LOG_FAIL("close socket error.");
        perror("cpeDisconnect");
    }
    c->socketfd = -1;
    c->mustClose = 0;
    cwmp_streamInit(&c->stream);
}

void http_resetAuth(HttpConn* c)
{
    std::memset(&c->digestInfo, 0, sizeof c->digestInfo); // the password is in it
    c->authType = AUTH_NONE;
    c->authAttempts = 0;
    c->staleRetried = 0;
    c->otherSchemes = 0;
}

void http_endSession(HttpConn* c)
{
    http_closeSocket(c);
    http_resetAuth(c);
    c->hasCookie = 0;
    cwmp_clearCookie(&c->cookies);
    c->redirectUrl[0] = '\0';
    c->redirects = 0;
}

void http_attachSocket(HttpConn* c, const char* host, int fd, SSL* ssl, SSL_CTX* ctx, std::uint8_t tls)
{
    http_closeSocket(c);
    c->socketfd = fd;
    c->ssl = ssl;
    c->sslCtx = ctx;
    c->tls = tls;
    std::snprintf(c->host, sizeof c->host, "%s", host);
}

bool http_reusable(HttpConn* c)
{
    if (c->socketfd < 0 || c->mustClose)
        return false;
    // Between a response and the next request the server has nothing to say:
    // a half-closed or failed socket is its close. (Bytes to read are not: a
    // TLS 1.3 server sends its session tickets whenever it likes.)
    pollfd p{c->socketfd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}
