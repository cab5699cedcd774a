// Buffered reading and time-limited writing on a connection, plain or TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>

constexpr std::size_t STREAM_READ_SIZE = 4096;
constexpr int SEND_TIMEOUT_SECONDS = 30;
constexpr long STREAM_END = -2; // the peer closed the connection before what was asked for

// The buffered reader of one connection.
struct CwmpStream {
    char* cur;                         // next byte to hand out
    char* end;                         // one past the last valid byte
    char buffer[STREAM_READ_SIZE + 4]; // at most 4096 bytes read at a time, then a NUL
};

// Empties the stream.
void cwmp_streamInit(CwmpStream* s);

// Each reader takes the TLS connection (used when tls is exactly 1), the
// socket and the stream.

// Reads exactly n bytes into dst and a NUL behind them (dst holds n + 1).
// n; 0 at the end of the stream (even after some bytes); -1 on a read error.
long cwmp_read(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, char* dst, std::size_t n);

// Reads at most max bytes, at least one, into dst and a NUL behind them (dst
// holds max + 1). The count; 0 at the end of the stream; -1 on a read error.
long cwmp_readSome(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, char* dst, std::size_t max);

// Reads one line into dst (max bytes with its NUL). A line ends at LF; a CR
// before it is removed too, so CR LF and a bare LF end a line alike. Its
// length; STREAM_END when the stream ends before the line does; -1 on a
// read error or a line that does not fit (max - 1 characters read of it).
long cwmp_readLine(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, std::size_t max, char* dst);

// The next byte without taking it, reading when the stream is empty: 0 to 255;
// STREAM_END; -1 on a read error.
int cwmp_peekByte(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s);

// Writes all len bytes within timeoutSeconds, however many writes it takes.
// 0; -4 time-out or select failure; -3 socket not writable; -1 failed write.
int cwmp_sockSend(int fd, SSL** ssl, const char* buf, int timeoutSeconds, std::size_t len, std::uint8_t tls);

// Zero-filled allocation (null for size 0 or no memory), and its release.
void* cwmp_malloc(std::size_t size);
void cwmp_free(void* p);

// Tears down a TLS connection and its context without waiting for the peer.
void cwmp_destroySslRes(SSL** ssl, SSL_CTX** ctx);
