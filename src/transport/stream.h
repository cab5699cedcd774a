// Buffered reading and time-limited writing on a connection, plain or TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>

constexpr std::size_t STREAM_READ_SIZE = 4096;
constexpr std::size_t CHUNK_LINE_SIZE = 512;
constexpr int SEND_TIMEOUT_SECONDS = 30;

// The buffered reader of one connection.
struct CwmpStream {
    char buffer[STREAM_READ_SIZE + 4]; // at most 4096 bytes read at a time, then a NUL
    char* cur;                         // next byte to hand out
    char* end;                         // one past the last valid byte
};

// Empties the stream.
void cwmp_streamInit(CwmpStream* s);

// Each reader takes the TLS connection (used when tls is exactly 1), the
// socket and the stream.

// Reads exactly n bytes into dst and a NUL behind them (dst holds n + 1).
// n; 0 at the end of the stream (even after some bytes); -1 on a read error.
long cwmp_read(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, char* dst, std::size_t n);

// Reads one line ending in CR LF into dst (max bytes, the line end not kept).
// A longer line is cut at max - 1 bytes and its rest stays in the stream; a
// bare LF does not end a line. Its length; 0 at the end of the stream or when
// max is below 2; -1 on a read error.
long cwmp_readLine(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, std::size_t max, char* dst);

// Reads a whole chunked body into dst, which holds cap bytes (the body and a
// NUL). The number of body bytes; -1 on a read error, an early end of the
// stream, or a body that does not fit (then it is refused, never cut).
long cwmp_readChunk(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, char* dst, std::size_t cap);

// Writes all len bytes within timeoutSeconds, however many writes it takes.
// 0; -4 time-out or select failure; -3 socket not writable; -1 failed write.
int cwmp_sockSend(int fd, SSL** ssl, const char* buf, int timeoutSeconds, std::size_t len, std::uint8_t tls);

// Zero-filled allocation (null for size 0 or no memory), and its release.
void* cwmp_malloc(std::size_t size);
void cwmp_free(void* p);

// Tears down a TLS connection and its context without waiting for the peer.
void cwmp_destroySslRes(SSL** ssl, SSL_CTX** ctx);
