#include "connect.h"

#include "env.h"
#include "log.h"
#include "stream.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int SSL_INIT_ERR = 0;

namespace {

constexpr std::size_t CERT_NAME_SIZE = 256;

constexpr long MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000000;
constexpr long NS_PER_SECOND = 1000000000;

// A socket made with SOCK_NONBLOCK and no other status flag: clearing them
// all makes it blocking, in one call.
bool setBlocking(int fd)
{
    return fcntl(fd, F_SETFL, 0) == 0;
}

// The monotonic clock ms from now.
timespec deadlineIn(long ms)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / MS_PER_SECOND;
    t.tv_nsec += (ms % MS_PER_SECOND) * NS_PER_MS;
    if (t.tv_nsec >= NS_PER_SECOND) {
        t.tv_sec += 1;
        t.tv_nsec -= NS_PER_SECOND;
    }
    return t;
}

long msUntil(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * MS_PER_SECOND + (deadline.tv_nsec - now.tv_nsec) / NS_PER_MS;
}

// Waits until deadline at most for the non-blocking connect of fd to end.
// 0 when it connected; -2 time-out; -1 when it failed (errno says why).
int awaitConnect(int fd, const timespec& deadline, const char* func)
{
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        long left = msUntil(deadline);
        ready = poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    } while (ready < 0 && errno == EINTR);
    if (ready < 1) {
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "Connect Timeout\n");
        return -2;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        if (err)
            errno = err; // the connect's own error, not the wait's
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "getsockopt error: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

// One TCP connect to to:port that waits until deadline at most. 0 with *fd
// the connected socket; -2 time-out; -1 failure; *fd -1 on either.
int connectOne(const sockaddr_storage* to, std::uint16_t port, const timespec& deadline, const char* func,
               int* fd)
{
    *fd = -1;
    sockaddr_storage sa = *to;
    if (sa.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(port);
    // A host without IPv6 refuses the socket itself: that address fails and the next one is tried.
    // Non-blocking from the start, so that the connect can be waited for with a deadline.
    int sock = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "socket() failure.\n");
        return -1;
    }
    int rc = 0;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), net_addrLen(&sa)) != 0)
        rc = errno == EINPROGRESS ? awaitConnect(sock, deadline, func) : -1;
    if (rc == 0 && !setBlocking(sock)) {
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "ioctl error");
        rc = -1;
    }
    if (rc != 0) {
        close(sock);
        return rc;
    }
    // A peer that accepts and then says nothing must not hold the agent: every
    // read (the TLS handshake's too) gives up after the time-out.
    timeval limit{RECV_TIMEOUT_SECONDS, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    *fd = sock;
    return 0;
}

// A TCP connect to the first of addrs that takes one on port. The attempts
// share CONNECT_TIMEOUT_SECONDS: each waits at most what is left split
// among the addresses not yet tried, so that an address that never answers
// cannot keep the others from their turn. 0 with *fd connected and
// blocking; -2 when the last attempt timed out; -1 otherwise; *fd -1 on
// failure. func names the caller in the log lines.
int tcpConnect(const NetAddrList* addrs, std::uint16_t port, const char* func, int* fd)
{
    *fd = -1;
    timespec end = deadlineIn(CONNECT_TIMEOUT_SECONDS * MS_PER_SECOND);
    std::uint32_t count = std::min<std::uint32_t>(addrs->count, NET_ADDR_MAX);
    int rc = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        long left = msUntil(end);
        rc = connectOne(&addrs->addr[i], port, deadlineIn(left > 0 ? left / (count - i) : 0), func, fd);
        if (rc == 0)
            return 0;
        char text[NET_ADDR_TEXT_SIZE] = "?";
        net_addrToString(&addrs->addr[i], text, sizeof text);
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "no connection to %s port %u%s", text, port,
                i + 1 < count ? "; trying the next address" : "");
    }
    return rc;
}

int passwordCb(char* buf, int size, int, void* userdata)
{
    const char* pass = static_cast<const char*>(userdata);
    std::size_t len = pass ? std::strlen(pass) : 0;
    if (len >= static_cast<std::size_t>(size))
        return -1;
    if (len > 0) // pass may be null, and memcpy takes no null pointer even for no bytes
        std::memcpy(buf, pass, len);
    return static_cast<int>(len);
}

// The reason OpenSSL gave for its last failure, for a log line.
const char* sslReason()
{
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    return reason ? reason : "no reason given";
}

// An address rather than a name: IPv4 text, or IPv6 text as the URL's
// brackets held it. It is checked against the certificate's IP addresses
// and never sent as SNI, which names hosts only.
bool isIpLiteral(const char* host)
{
    in6_addr a{};
    return inet_pton(AF_INET, host, &a) == 1 || inet_pton(AF_INET6, host, &a) == 1;
}

// The context: the system's TLS versions, the server verified against the CA
// file, the client certificate offered when it can be loaded.
SSL_CTX* newContext(const TlsFiles* files)
{
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
        LOG_FAIL("SSL lib init failure.\n");
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        LOG_FAIL("create SSL context failure.\n");
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCb);
    SSL_CTX_set_verify_depth(ctx, TLS_VERIFY_DEPTH);
    if (SSL_CTX_load_verify_locations(ctx, files->caCertPath, nullptr) != 1) {
        LOG_FAIL("loding CA root file failure. %s: %s", files->caCertPath, sslReason());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(files->passphrase));
    SSL_CTX_set_default_passwd_cb(ctx, passwordCb);
    // The client certificate is optional: without one, none is offered.
    if (access(files->clientCertPath, F_OK) != 0 && errno == ENOENT)
        LOG_DEBUG("no client certificate %s: none offered", files->clientCertPath);
    else if (SSL_CTX_use_certificate_file(ctx, files->clientCertPath, SSL_FILETYPE_PEM) != 1)
        LOG_FAIL("loding client cert file failure. %s: %s", files->clientCertPath, sslReason());
    else if (SSL_CTX_use_PrivateKey_file(ctx, files->clientKeyPath, SSL_FILETYPE_PEM) != 1)
        LOG_FAIL("loding client key file failure. %s: %s", files->clientKeyPath, sslReason());
    else if (SSL_CTX_check_private_key(ctx) != 1)
        LOG_FAIL("check private key and cert file failure. %s, %s: %s", files->clientCertPath, files->clientKeyPath,
                 sslReason());
    // The pass phrase lives in the caller's frame: the key is read, the context must not keep it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    ERR_clear_error(); // a missing client certificate is no reason to refuse the server
    return ctx;
}

// The name the server's certificate must carry, and SNI for a host name.
bool expectHost(SSL* ssl, const char* host)
{
    if (isIpLiteral(host))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

// The TLS half of initSocketSslMode.
int tlsHandshake(int fd, const char* host, SSL** ssl, SSL_CTX** ctx, const TlsFiles* files)
{
    *ctx = newContext(files);
    if (!*ctx) {
        SSL_INIT_ERR = 1;
        return -1;
    }
    *ssl = SSL_new(*ctx);
    if (!*ssl) {
        LOG_FAIL("create SSL object failure.\n");
        SSL_INIT_ERR = 1;
        return -1;
    }
    if (SSL_set_fd(*ssl, fd) != 1 || !expectHost(*ssl, host)) {
        LOG_FAIL("bind SSL socket failure.\n");
        SSL_INIT_ERR = 1;
        return -1;
    }
    int rc;
    do {
        errno = 0;
        rc = SSL_connect(*ssl);
    } while (rc < 0 && SSL_get_error(*ssl, rc) == SSL_ERROR_WANT_READ && errno == EINTR); // only an interrupted wait
    if (rc != 1) {
        LOG_FAIL("SSL socket connect failure. %s: %s", host, sslReason());
        ERR_clear_error();
        return -1;
    }
    return 0;
}

int sslAuth(const NetAddrList* addrs, std::uint16_t port, const char* host, int* fd, SSL** ssl, SSL_CTX** ctx,
            const TlsFiles* files, std::uint8_t* tlsOut)
{
    *tlsOut = 1;
    int rc = initSocketSslMode(addrs, port, host, fd, ssl, ctx, files);
    if (rc == 0)
        return 0;
    // No other protocol method is tried: a weaker method would only be a downgrade.
    if (rc == -2)
        LOG_FAIL("TCP connect in ssl port failed\n");
    else
        LOG_FAIL("init SSL failure.\n");
    *tlsOut = 0;
    return -1;
}

} // namespace

int verifyCb(int ok, X509_STORE_CTX* store)
{
    if (ok)
        return ok;
    LOG_FAIL("in verify callback\n");
    SSL_INIT_ERR = 1;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int err = X509_STORE_CTX_get_error(store);
    LOG_FAIL("Error with certificate at depth: %i\n", X509_STORE_CTX_get_error_depth(store));
    char name[CERT_NAME_SIZE] = "";
    if (cert) {
        X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
        LOG_FAIL("issuer = %s\n", name);
        X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
        LOG_FAIL("subject = %s\n", name);
    }
    LOG_FAIL("err %i:%s\n", err, X509_verify_cert_error_string(err));
    return 0;
}

int initSocketSslMode(const NetAddrList* addrs, std::uint16_t port, const char* host, int* fd, SSL** ssl,
                      SSL_CTX** ctx, const TlsFiles* files)
{
    SSL_INIT_ERR = 0;
    int rc = tcpConnect(addrs, port, "initSocketSslMode", fd);
    if (rc != 0)
        return rc;
    if (tlsHandshake(*fd, host, ssl, ctx, files) == 0)
        return 0;
    cwmp_destroySslRes(ssl, ctx);
    close(*fd);
    *fd = -1;
    return -1;
}

int cwmp_connectAuth(const NetAddrList* addrs, std::uint16_t port, const char* host, int* fd, SSL** ssl,
                     SSL_CTX** ctx, const TlsFiles* files, int useTls, std::uint8_t* tlsOut)
{
    *fd = -1;
    if (useTls != 1) {
        *tlsOut = 0;
        return tcpConnect(addrs, port, "initSocketHttpMode", fd) == 0 ? 0 : -1;
    }
    if (sslAuth(addrs, port, host, fd, ssl, ctx, files, tlsOut) == 0)
        return 0;
    LOG_FAIL("ssl connect failure. %s port %u", host, static_cast<unsigned>(port));
    return -1;
}

int cwmp_tlsFiles(const char* passphrase, TlsFiles* out)
{
    const char* dir = platform_certDir();
    int a = std::snprintf(out->caCertPath, sizeof out->caCertPath, "%s/ca.crt", dir);
    int b = std::snprintf(out->clientCertPath, sizeof out->clientCertPath, "%s/cpe.crt", dir);
    int c = std::snprintf(out->clientKeyPath, sizeof out->clientKeyPath, "%s/cpe.key", dir);
    out->passphrase = passphrase;
    if (a < 0 || b < 0 || c < 0 || static_cast<std::size_t>(std::max({a, b, c})) >= CERT_PATH_SIZE) {
        LOG_FAIL("certificate directory %s is too long", dir);
        return -1;
    }
    return 0;
}

int cwmp_openConnection(const char* host, const NetAddrList* addrs, std::uint16_t port, int useTls,
                        const char* passphrase, int* fd, SSL** ssl, SSL_CTX** ctx, std::uint8_t* tlsOut)
{
    *fd = -1;
    *ssl = nullptr;
    *ctx = nullptr;
    *tlsOut = 0;
    if (addrs->count == 0) {
        LOG_FAIL("acs ip is 0, return");
        return -1;
    }
    // The session, a transfer and a speed test connect from their own threads: each its own file names.
    TlsFiles files;
    if (cwmp_tlsFiles(passphrase, &files) != 0)
        return -1;
    // An https URL never falls back to plain HTTP, whatever its port.
    int tls = useTls == 1 || port == 443 ? 1 : 0;
    return cwmp_connectAuth(addrs, port, host, fd, ssl, ctx, &files, tls, tlsOut);
}
