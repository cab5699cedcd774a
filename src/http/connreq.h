// The connection-request server: the small HTTP server by which the ACS asks
// the agent to open a session at once. One GET of the configured path per
// connection, checked with Digest (RFC 2617, qop auth, MD5) unless the
// option gDisConReqAuth switches that off, answered 200, 401, 404 or 503,
// then closed.
//
// It must stay usable while strangers hammer the port: an ACS gives the
// whole exchange (challenge, answer, 200) about two seconds. So requests are
// read from many connections at once, each with a deadline, one peer holds
// only a few of them, and a stranger's 401 does not take away the nonce an
// ACS is answering.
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
constexpr std::size_t CONN_REQ_PEER_SIZE = 16;     // a peer's address: IPv6, or IPv4 as v4-mapped IPv6

// Nonces answered at once. An ACS answers its challenge within a second or
// two; meanwhile others may be challenged too, and each 401 draws a nonce.
constexpr std::size_t CONN_REQ_NONCES = 8;
// Of those, what one peer's 401s may hold: a stranger who asks again and
// again replaces its own nonces, not the one an ACS is answering.
constexpr std::size_t CONN_REQ_NONCES_PER_PEER = 2;
// How long a nonce is answered (the nc rule keeps its requests from being
// replayed; the age bounds how long a captured nonce is of any use).
constexpr std::int64_t CONN_REQ_NONCE_LIFETIME_MS = 60 * 1000;

// Connections read at once, and of them what one peer may hold: beyond
// that a new connection closes the peer's oldest (or, all taken, the oldest
// of all), so a newcomer, the ACS among them, is always read.
constexpr std::size_t CONN_REQ_MAX_CLIENTS = 32;
constexpr std::size_t CONN_REQ_MAX_PER_PEER = 4;
// The whole request head must come within this time from the accept; then
// the connection is judged on what came and closed. ACSs give up after
// about two seconds themselves.
constexpr std::int64_t CONN_REQ_HEAD_DEADLINE_MS = 2000;
// At most one log line per this time about connections closed for the
// bounds above: a flood must not flood the log.
constexpr std::int64_t CONN_REQ_LIMIT_LOG_INTERVAL_MS = 10 * 1000;
// A burst of connections waits for the accept loop, not for SYN retries: a
// full queue drops the next SYN, the ACS's among them, for a second or more.
constexpr int CONN_REQ_BACKLOG = 128;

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

// The source address of a connection.
struct ConnReqPeer {
    unsigned char addr[CONN_REQ_PEER_SIZE];
};

// One nonce handed out in a 401.
struct ConnReqNonce {
    char text[CONN_REQ_NONCE_LENGTH + 1]; // empty: the slot holds none
    std::uint32_t lastNc;                 // the highest nc accepted with it; 0 before the first
    std::int64_t issuedMs;                // sys_nowMs() when it was drawn
    ConnReqPeer peer;                     // whom it was given to
};

// The nonces that may be answered. The server thread alone uses it.
struct ConnReqNonceTable {
    ConnReqNonce slots[CONN_REQ_NONCES];
};

enum class ConnReqNonceCheck { Accepted, Unknown, Expired, Replayed };

// Draws a fresh nonce (32 characters of the Base64 alphabet from OpenSSL's
// RAND_bytes) for peer at nowMs and keeps it in the table, in place of an
// empty or expired slot, else of the peer's oldest once it holds
// CONN_REQ_NONCES_PER_PEER, else of the oldest of all. The nonce's text,
// or null when no random bytes could be had (one log line).
const char* cwmp_newConnReqNonce(ConnReqNonceTable* t, const ConnReqPeer& peer, std::int64_t nowMs);

// Whether nonce may be answered with nc at nowMs: one of the table's, not
// older than CONN_REQ_NONCE_LIFETIME_MS, and nc above the last accepted
// with it. Accepted records nc; nothing else changes the table.
ConnReqNonceCheck cwmp_useConnReqNonce(ConnReqNonceTable* t, const char* nonce, std::uint32_t nc, std::int64_t nowMs);

// One connection whose request head is being read.
struct ConnReqClient {
    int fd; // -1: the slot is free
    ConnReqPeer peer;
    std::int64_t acceptedMs;
    std::size_t len;                // bytes of head, NUL-terminated after them
    char head[CONN_REQ_READ_SIZE];
};

// Reads what fd has ready into c's head without waiting. true when the head
// is complete: its blank line came, the buffer is full (1023 bytes), the
// peer ended its side or the connection failed. Never writes past head.
bool cwmp_readConnReq(ConnReqClient* c);

// Binds and listens on the connection-request port of all local addresses,
// for the "cwmpServer" thread to serve. Start-up calls it before the agent
// reports ready, so a port that is taken ends the start-up. 0 (also when it
// is open already), or -1 after one log line naming the port and errno.
int cwmp_openConnReqListener(const CwmpUserData* u);

// The "cwmpServer" thread's body (userData is the CwmpUserData): serves the
// listening socket (opened here when start-up has not) and reads requests
// from up to CONN_REQ_MAX_CLIENTS connections at once. Ends the thread only
// when the socket cannot be set up or accepting fails for good.
void* cwmp_webserver(void* userData);

// Judges one request head (len bytes; a NUL among them ends it, and only
// the first CONN_REQ_READ_SIZE - 1 are looked at) from peer, writes the
// answer into answer (cap bytes) and on success raises "6 CONNECTION
// REQUEST". The answer's length; -1 when there is nothing to answer (the
// first line empty) or the answer does not fit. No socket: the fuzz target
// and the server share it.
int cwmp_judgeConnReq(const char* request, std::size_t len, const ConnReqPeer& peer, CwmpUserData* u,
                      ConnReqNonceTable* nonces, char* answer, std::size_t cap);

// Answers the connection whose head c has read. 0 when an answer was sent;
// -1 when nothing was read, the first line was empty or the answer could
// not be sent. The caller closes the socket.
int processConnReq(const ConnReqClient* c, CwmpUserData* u, ConnReqNonceTable* nonces);

// Copies src into dst up to its first CR or LF, its end, or max characters,
// whichever comes first, and NUL-terminates dst, which holds max + 1. Its
// length: 0 for an empty line.
std::size_t cwmp_getLine(char* dst, std::size_t max, const char* src);
