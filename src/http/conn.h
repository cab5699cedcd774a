// What one HTTP client connection knows over the session it serves: its
// socket and stream, how the response being read is framed, the cookies the
// server set, the authentication state, and where it was redirected.
//
// The session's record holds one; the socket may be closed and opened again
// within a session (a server that closes after a response), the rest lasts
// until http_endSession.
#pragma once

#include "auth.h"
#include "cookies.h"
#include "stream.h"
#include "url.h"

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>

constexpr std::size_t REDIRECT_URL_SIZE = 257;
constexpr int MAX_REDIRECTS = 5; // in a row; a sixth fails the session (a loop)
constexpr std::size_t HTTP_LINE_SIZE = 8192; // one header line of a response, folded lines joined
constexpr std::uint32_t RESPONSE_DEADLINE_MS = 60000; // the longest a whole response may take to arrive

enum AuthType : std::int32_t {
    AUTH_NONE = 0,
    AUTH_BASIC = 1,
    AUTH_DIGEST = 2,
};

// The fields every session or failed connection writes come first and the
// large buffers after them, so that an idle agent dirties few pages of its
// record; each buffer's own bookkeeping sits at its start for the same reason.
struct HttpConn {
    int socketfd;          // -1 when closed
    SSL* ssl;              // the TLS connection over it, or null
    SSL_CTX* sslCtx;
    std::uint8_t tls;      // 1 when the connection runs over TLS
    std::uint8_t chunked;
    std::uint8_t mustClose; // the server ends the connection after the response read
    std::uint8_t hasCookie;
    std::uint32_t responseDeadlineMs; // RESPONSE_DEADLINE_MS (tests shorten it)
    std::int32_t status;     // the status code of the response read
    std::uint32_t headBytes; // the status line and header section of the response read
    std::int32_t bodyLength; // the Content-Length of the response read; -1 when it had none
    std::int32_t authType;     // the scheme the requests carry (AuthType)
    std::int32_t authAttempts; // 401 answers handled in this session
    std::uint8_t staleRetried; // one stale nonce was answered again already
    std::uint8_t otherSchemes; // the last 401 offered a scheme besides Basic, answerable or not
    std::uint16_t nonceCount;  // requests signed with the current nonce
    std::int32_t redirects;    // redirects followed in a row
    char host[URL_HOST_SIZE]; // the server's host as the URL names it: cookies are kept for it
    char redirectUrl[REDIRECT_URL_SIZE]; // the Location of the last redirect
    DigestInfo digestInfo;
    CwmpStream stream;
    CookieJar cookies;
    char line[HTTP_LINE_SIZE]; // the response reader's line, and its scratch for bodies it drops
};

// A closed connection with nothing known: the state at start-up.
void http_connInit(HttpConn* c);
// Closes the socket and TLS, when open; what the session learnt stays.
void http_closeSocket(HttpConn* c);
// Forgets the challenge and the credentials: a new server asks afresh.
void http_resetAuth(HttpConn* c);
// The end of the session: the socket closed, cookies, credentials and
// redirects forgotten. The nonce count stays.
void http_endSession(HttpConn* c);
// Takes the socket and TLS connection just opened to host.
void http_attachSocket(HttpConn* c, const char* host, int fd, SSL* ssl, SSL_CTX* ctx, std::uint8_t tls);
// Whether the open socket can carry the next request: false when the server
// closed it (or said it would), so a new one must be opened.
bool http_reusable(HttpConn* c);
