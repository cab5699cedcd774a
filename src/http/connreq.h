// The connection-request server: the small HTTP server by which the ACS asks
// the agent to open a session at once. One GET of the configured path per
// connection, checked with Digest (RFC 2617, qop auth, MD5) unless the
// option gDisConReqAuth switches that off, answered 200, 401, 404 or 503,
// then closed.
#pragma once

#include <cstddef>
#include <cstdint>

struct CwmpUserData;

constexpr std::size_t CONN_REQ_READ_SIZE = 1024;   // one request: its head, never a body
constexpr std::size_t CONN_REQ_LINE_MAX = 512;     // characters of one line of the request
constexpr std::size_t CONN_REQ_PATH_MAX = 32;      // the request line's path with its NUL
constexpr std::size_t CONN_REQ_WORD_MAX = 16;      // its method and version with their NUL
constexpr std::size_t CONN_REQ_PARAM_SIZE = 100;   // an Authorization parameter's name or value with its NUL
constexpr std::size_t CONN_REQ_ANSWER_SIZE = 1024; // the whole answer
constexpr std::size_t CONN_REQ_NONCE_LENGTH = 32;  // characters of the server nonce
// How long one connection may take to deliver its request. ACSs give up
// after about two seconds, and the next one waits while this one is read.
constexpr int CONN_REQ_READ_TIMEOUT_MS = 1000;
constexpr int CONN_REQ_BIND_RETRY_SECONDS = 3;
constexpr int CONN_REQ_BACKLOG = 5;

// The parameters of a requester's Digest Authorization header.
struct DigestCredentials {
    char username[CONN_REQ_PARAM_SIZE];
    char realm[CONN_REQ_PARAM_SIZE];
    char qop[CONN_REQ_PARAM_SIZE];
    char algorithm[CONN_REQ_PARAM_SIZE];
    char uri[CONN_REQ_PARAM_SIZE];
    char nonce[CONN_REQ_PARAM_SIZE];
    char nc[CONN_REQ_PARAM_SIZE];
    char cnonce[CONN_REQ_PARAM_SIZE];
    char response[CONN_REQ_PARAM_SIZE];
};

// The "cwmpServer" thread's body (userData is the CwmpUserData): listens on
// the connection-request port and serves one connection after another. Ends
// the thread only when the socket cannot be set up or accepting fails for
// good; a port that is taken is tried again every few seconds.
void* cwmp_webserver(void* userData);

// Serves one accepted connection: reads the request (until its blank line,
// the buffer's end or CONN_REQ_READ_TIMEOUT_MS), answers it, and on success
// raises "6 CONNECTION REQUEST". 0 when an answer was sent; -1 when nothing
// was read, the first line was empty or the answer could not be sent. The
// caller closes the socket.
int processConnReq(int socket, CwmpUserData* u);

// Copies src into dst up to its first CR or LF, its end, or max characters,
// whichever comes first, and NUL-terminates dst, which holds max + 1. Its
// length: 0 for an empty line.
std::size_t cwmp_getLine(char* dst, std::size_t max, const char* src);
