// The "cwmpServer" thread: the listening socket and the accept loop.
#include "connreq.h"

#include "log.h"
#include "sys.h"
#include "userdata.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ACCEPT_PAUSE_SECONDS = 1; // out of descriptors or memory: give the system a moment

std::uint16_t configuredPort(const CwmpUserData* u)
{
    ConnReqSettings s;
    cwmp_getConnReqSettings(u, &s);
    OPENSSL_cleanse(s.password, sizeof s.password);
    return s.port;
}

// A socket of family to listen on, with SO_REUSEADDR; an IPv6 one also
// takes IPv4 connections, as v4-mapped addresses (IPV6_V6ONLY off: the
// system's default may be on). -1 when the socket cannot be had.
int newSocket(int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1, off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Binds fd to port on every local address of family. 0, or -1 with errno set.
int bindAny(int fd, int family, std::uint16_t port)
{
    if (family == AF_INET6) {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        return bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
}

// A socket for IPv6 and IPv4 when ipv6 is set and the host has IPv6, else
// for IPv4; *family says which. -1 after one log line.
int newListener(bool ipv6, int* family)
{
    int fd = ipv6 ? newSocket(AF_INET6) : -1;
    *family = fd >= 0 ? AF_INET6 : AF_INET;
    if (fd < 0)
        fd = newSocket(AF_INET);
    if (fd < 0)
        LOG_FAIL("Create listen socket fd error.");
    return fd;
}

// The listening socket on the connection-request port of all local
// addresses: one socket for IPv6 and IPv4 where the host has IPv6, else
// IPv4 alone. -1 after one log line. A port that is taken is tried again
// until it is free. Close-on-exec: a device restart executes the agent
// again, and an inherited socket would keep the new agent off its port.
int openListener(const CwmpUserData* u)
{
    int family;
    int fd = newListener(true, &family);
    if (fd < 0)
        return -1;
    std::uint16_t port;
    for (;;) {
        port = configuredPort(u);
        if (bindAny(fd, family, port) == 0)
            break;
        // A host whose IPv6 is switched off refuses the address, not the
        // port: IPv4 alone serves then. Any other failure (the port taken,
        // or not ours to take) waits for the port as before.
        if (family == AF_INET6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
            close(fd);
            fd = newListener(false, &family);
            if (fd < 0)
                return -1;
            continue;
        }
        LOG_FAIL("Bind listen socket error.");
        sleep(CONN_REQ_BIND_RETRY_SECONDS);
    }
    if (listen(fd, CONN_REQ_BACKLOG) != 0) {
        LOG_FAIL("listening on socket error.");
        close(fd);
        return -1;
    }
    LOG_NOTE("connection requests served on port %u (%s)", port,
             family == AF_INET6 ? "IPv6 and IPv4" : "IPv4");
    return fd;
}

// Errors of accept that concern one connection or a passing shortage, not
// the listening socket. Linux hands a connection's pending network error
// to accept (accept(2) asks callers to retry those), and a peer may reset
// before it is accepted: none of them may end the server.
bool transientAcceptError(int err)
{
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
    }
}

// The next connection, or -1 when the listening socket fails for good.
int acceptConnection(int listener)
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        int err = errno;
        if (!transientAcceptError(err))
            return -1;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            LOG_FAIL("accept: %s; trying again", std::strerror(err));
            sleep(ACCEPT_PAUSE_SECONDS);
        }
    }
}

} // namespace

void* cwmp_webserver(void* userData)
{
    auto* u = static_cast<CwmpUserData*>(userData);
    int listener = openListener(u);
    if (listener < 0)
        sys_threadExit(0);
    for (;;) {
        int fd = acceptConnection(listener);
        if (fd < 0) {
            LOG_FAIL("accept error.");
            close(listener);
            sys_threadExit(0);
        }
        if (processConnReq(fd, u) != 0)
            LOG_FAIL("child invoke processConnReq failed.");
        close(fd);
    }
}
