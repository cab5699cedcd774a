#include "stream.h"

#include "log.h"
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads up to STREAM_READ_SIZE bytes into the emptied stream. Bytes read; 0 at
// the end of the stream; -1 on an error. Interrupted reads are resumed.
long refill(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s)
{
    s->cur = s->end = s->buffer;
    long n;
    for (;;) {
        if (tls == 1) {
            errno = 0;
            n = SSL_read(*ssl, s->buffer, static_cast<int>(STREAM_READ_SIZE));
            // An interrupted read is resumed; a read that timed out (EAGAIN) is an error.
            if (n < 0 && SSL_get_error(*ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ && errno == EINTR)
                continue;
        } else {
            n = read(fd, s->buffer, STREAM_READ_SIZE);
            if (n < 0 && errno == EINTR)
                continue;
        }
        break;
    }
    if (n <= 0)
        return n < 0 ? -1 : 0;
    s->buffer[n] = '\0';
    if (gLogSoap)
        std::printf("%s", s->buffer);
    s->end = s->buffer + n;
    return n;
}

long timeLeftMs(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

} // namespace

void cwmp_streamInit(CwmpStream* s)
{
    s->cur = s->end = s->buffer;
    s->buffer[0] = '\0';
}

long cwmp_read(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, char* dst, std::size_t n)
{
    std::size_t done = 0;
    while (static_cast<std::size_t>(s->end - s->cur) < n - done) {
        std::size_t have = static_cast<std::size_t>(s->end - s->cur);
        std::memcpy(dst + done, s->cur, have);
        done += have;
        s->cur = s->end;
        long r = refill(ssl, tls, fd, s);
        if (r <= 0)
            return r;
    }
    std::memcpy(dst + done, s->cur, n - done);
    s->cur += n - done;
    dst[n] = '\0';
    return static_cast<long>(n);
}

long cwmp_readSome(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, char* dst, std::size_t max)
{
    if (s->cur == s->end) {
        long r = refill(ssl, tls, fd, s);
        if (r <= 0)
            return r;
    }
    std::size_t n = std::min(max, static_cast<std::size_t>(s->end - s->cur));
    std::memcpy(dst, s->cur, n);
    dst[n] = '\0';
    s->cur += n;
    return static_cast<long>(n);
}

long cwmp_readLine(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s, std::size_t max, char* dst)
{
    if (max < 1)
        return -1;
    std::size_t len = 0;
    for (;;) {
        if (s->cur == s->end) {
            long r = refill(ssl, tls, fd, s);
            if (r <= 0) {
                dst[len] = '\0';
                return r < 0 ? -1 : STREAM_END;
            }
        }
        char c = *s->cur++;
        if (c == '\n')
            break;
        if (len + 1 >= max) {
            dst[len] = '\0';
            return -1;
        }
        dst[len++] = c;
    }
    if (len > 0 && dst[len - 1] == '\r')
        --len;
    dst[len] = '\0';
    return static_cast<long>(len);
}

int cwmp_peekByte(SSL** ssl, std::uint8_t tls, int fd, CwmpStream* s)
{
    if (s->cur == s->end) {
        long r = refill(ssl, tls, fd, s);
        if (r <= 0)
            return r < 0 ? -1 : static_cast<int>(STREAM_END);
    }
    return static_cast<unsigned char>(*s->cur);
}

namespace {

// One write without blocking. Bytes written; 0 when the socket cannot take
// more now; -1 on an error.
long writeSome(int fd, SSL** ssl, const char* buf, std::size_t len, std::uint8_t tls)
{
    if (tls == 1) {
        int n = SSL_write(*ssl, buf, static_cast<int>(len));
        if (n > 0)
            return n;
        int err = SSL_get_error(*ssl, n);
        return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ ? 0 : -1;
    }
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Waits until fd takes more bytes or deadline passes. 0 when it does; -4 on
// the time-out or a failed wait; -3 when fd is not the one found writable.
int awaitWritable(int fd, const timespec& deadline)
{
    for (;;) {
        long leftMs = timeLeftMs(deadline);
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(fd, &writable);
        timeval tv{leftMs > 0 ? leftMs / 1000 : 0, leftMs > 0 ? (leftMs % 1000) * 1000 : 0};
        int ready = select(fd + 1, nullptr, &writable, nullptr, &tv);
        if (ready < 0 && errno == EINTR)
            continue; // a timer signal: the deadline still holds
        if (ready < 1) {
            LOG_FAIL("send timeout");
            perror("select");
            return -4;
        }
        if (!FD_ISSET(fd, &writable)) {
            LOG_FAIL("FD_ISSET error");
            return -3;
        }
        return 0;
    }
}

} // namespace

int cwmp_sockSend(int fd, SSL** ssl, const char* buf, int timeoutSeconds, std::size_t len, std::uint8_t tls)
{
    if (tls == 1 && (!ssl || !*ssl)) {
        LOG_FAIL("send error: no TLS connection");
        return -1;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutSeconds;
    // A plain write is non-blocking by its own flag (MSG_DONTWAIT); TLS writes
    // through the socket's mode, so for TLS the socket is non-blocking for the
    // while: a write takes what fits, and the deadline holds for the whole message.
    int flags = tls == 1 ? fcntl(fd, F_GETFL) : -1;
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = 0;
    std::size_t done = 0;
    // The write is tried first: a socket with room takes it without a wait.
    while (done < len && rc == 0) {
        long n = writeSome(fd, ssl, buf + done, len - done, tls);
        if (n < 0) {
            perror("send");
            LOG_FAIL("send error");
            rc = -1;
        } else if (n == 0) {
            rc = awaitWritable(fd, deadline);
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags);
    return rc;
}

void* cwmp_malloc(std::size_t size)
{
    return size ? std::calloc(1, size) : nullptr;
}

void cwmp_free(void* p)
{
    std::free(p);
}

void cwmp_destroySslRes(SSL** ssl, SSL_CTX** ctx)
{
    if (ssl && *ssl) {
        SSL_set_shutdown(*ssl, SSL_RECEIVED_SHUTDOWN);
        SSL_shutdown(*ssl);
        SSL_free(*ssl);
        *ssl = nullptr;
    }
    if (ctx && *ctx) {
        SSL_CTX_free(*ctx);
        *ctx = nullptr;
    }
}
