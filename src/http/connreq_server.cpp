// The "cwmpServer" thread: the listening socket, and the loop that accepts
// connections and reads their requests side by side.
#include "connreq.h"

#include "log.h"
#include "sys.h"
#include "userdata.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::int64_t ACCEPT_PAUSE_MS = 1000; // out of descriptors or memory: give the system a moment

// What the server thread holds: the connections being read and the nonces.
// Static: the thread's stack is small, and there is one server.
struct ConnReqServer {
    int listener;
    bool listening; // listener is open (start-up opens it before the thread runs)
    std::int64_t acceptPausedUntilMs;
    std::int64_t limitLoggedMs; // when the last line about closed connections went out
    unsigned limitClosed;       // connections closed for the bounds since that line
    bool limitLogged;
    // Slots are handed out in order: [0, slotsUsed) have held a connection (fd -1 when free again), those
    // above never have. An idle agent thus never writes the table's 34 KiB, which stay zero pages that are
    // not its own memory; an untouched slot's zero fd is never read as a connection. The fields the idle
    // server writes come first, on one page.
    std::size_t slotsUsed;
    ConnReqClient clients[CONN_REQ_MAX_CLIENTS];
    ConnReqNonceTable nonces;
};
ConnReqServer theServer;

std::uint16_t configuredPort(const CwmpUserData* u)
{
    ConnReqSettings s;
    cwmp_getConnReqSettings(u, &s);
    OPENSSL_cleanse(s.password, sizeof s.password);
    return s.port;
}

// A non-blocking socket of family to listen on (the accept loop takes what
// waits and goes back to its connections), with SO_REUSEADDR; an IPv6 one also
// takes IPv4 connections, as v4-mapped addresses (IPV6_V6ONLY off: the
// system's default may be on). -1 when the socket cannot be had.
int newSocket(int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        LOG_FAIL("Create listen socket fd error: %s", std::strerror(errno));
    return fd;
}

// The listening socket on the connection-request port of all local
// addresses: one socket for IPv6 and IPv4 where the host has IPv6, else
// IPv4 alone. -1 after one log line naming the port and the reason: an
// agent the ACS cannot call on must not pass for a working one.
// Close-on-exec: a device restart executes the agent again, and an
// inherited socket would keep the new agent off its port.
int openListener(const CwmpUserData* u)
{
    int family;
    int fd = newListener(true, &family);
    if (fd < 0)
        return -1;
    std::uint16_t port = configuredPort(u);
    int rc = bindAny(fd, family, port);
    // A host whose IPv6 is switched off refuses the address, not the port:
    // IPv4 alone serves then.
    if (rc != 0 && family == AF_INET6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
        close(fd);
        fd = newListener(false, &family);
        if (fd < 0)
            return -1;
        rc = bindAny(fd, family, port);
    }
    if (rc != 0 || listen(fd, CONN_REQ_BACKLOG) != 0) {
        LOG_FAIL("%s listen socket error: port %u: %s", rc != 0 ? "Bind" : "Listen on", port, std::strerror(errno));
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

bool shortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The peer of an accepted connection, IPv4 as a v4-mapped IPv6 address so
// that both listeners' peers compare alike.
ConnReqPeer peerOf(const sockaddr_storage& from)
{
    ConnReqPeer p{};
    if (from.ss_family == AF_INET6) {
        std::memcpy(p.addr, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, sizeof p.addr);
    } else if (from.ss_family == AF_INET) {
        p.addr[10] = p.addr[11] = 0xff;
        std::memcpy(p.addr + 12, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
    }
    return p;
}

void closeClient(ConnReqClient* c)
{
    close(c->fd);
    c->fd = -1;
}

// Counts a connection closed without an answer, with one log line at most
// every CONN_REQ_LIMIT_LOG_INTERVAL_MS however many are closed: a flood must
// not flood the log too.
void noteClosed(ConnReqServer* s, const char* why, std::int64_t nowMs)
{
    ++s->limitClosed;
    if (s->limitLogged && nowMs - s->limitLoggedMs < CONN_REQ_LIMIT_LOG_INTERVAL_MS)
        return;
    LOG_FAIL("connection request: %s closed (%u in all since the last such line)", why, s->limitClosed);
    s->limitLogged = true;
    s->limitLoggedMs = nowMs;
    s->limitClosed = 0;
}

// Closes c to make room for a newcomer.
void evict(ConnReqServer* s, ConnReqClient* c, const char* why, std::int64_t nowMs)
{
    closeClient(c);
    noteClosed(s, why, nowMs);
}

// A slot for a new connection of peer: a free one, unless the peer holds
// CONN_REQ_MAX_PER_PEER already (its oldest is closed), or all are taken
// (the oldest of all is closed). The newest is kept because the ACS's
// request, once it connects, is a few milliseconds from complete, while a
// jammer's connection is held open on purpose.
ConnReqClient* slotFor(ConnReqServer* s, const ConnReqPeer& peer, std::int64_t nowMs)
{
    ConnReqClient *free = nullptr, *oldest = nullptr, *peersOldest = nullptr;
    std::size_t held = 0;
    for (std::size_t i = 0; i < s->slotsUsed; ++i) {
        ConnReqClient& c = s->clients[i];
        if (c.fd < 0) {
            free = free ? free : &c;
            continue;
        }
        if (!oldest || c.acceptedMs < oldest->acceptedMs)
            oldest = &c;
        if (std::memcmp(c.peer.addr, peer.addr, sizeof peer.addr) == 0) {
            ++held;
            if (!peersOldest || c.acceptedMs < peersOldest->acceptedMs)
                peersOldest = &c;
        }
    }
    if (held >= CONN_REQ_MAX_PER_PEER) {
        evict(s, peersOldest, "one peer holds too many connections, its oldest", nowMs);
        return peersOldest;
    }
    if (!free && s->slotsUsed < CONN_REQ_MAX_CLIENTS)
        free = &s->clients[s->slotsUsed++];
    if (!free)
        evict(s, oldest, "all connections taken, the oldest", nowMs);
    return free ? free : oldest;
}

// Accepts the connections waiting, up to a tableful. false when the
// listening socket failed for good.
bool acceptWaiting(ConnReqServer* s, std::int64_t nowMs)
{
    for (std::size_t i = 0; i < CONN_REQ_MAX_CLIENTS; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        int fd = accept4(s->listener, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED)
                continue;
            if (shortage(err)) {
                LOG_FAIL("accept: %s; trying again", std::strerror(err));
                s->acceptPausedUntilMs = nowMs + ACCEPT_PAUSE_MS;
            }
            return transientAcceptError(err);
        }
        ConnReqPeer peer = peerOf(from);
        ConnReqClient* c = slotFor(s, peer, nowMs);
        c->fd = fd;
        c->peer = peer;
        c->acceptedMs = nowMs;
        c->len = 0;
        c->head[0] = '\0';
    }
    return true;
}

// Answers c on what came and closes it.
void serve(ConnReqServer* s, ConnReqClient* c, CwmpUserData* u)
{
    if (processConnReq(c, u, &s->nonces) != 0)
        LOG_FAIL("child invoke processConnReq failed.");
    closeClient(c);
}

// The poll set: the listener first (unless accepting pauses), then each
// connection being read, whose slot index goes to which[]. The count.
nfds_t pollSet(const ConnReqServer* s, std::int64_t nowMs, pollfd* fds, std::size_t* which)
{
    nfds_t n = 0;
    fds[n++] = {nowMs >= s->acceptPausedUntilMs ? s->listener : -1, POLLIN, 0};
    for (std::size_t i = 0; i < s->slotsUsed; ++i) {
        if (s->clients[i].fd < 0)
            continue;
        which[n] = i;
        fds[n++] = {s->clients[i].fd, POLLIN, 0};
    }
    return n;
}

// Milliseconds until the nearest deadline: a connection's, or the end of a
// pause in accepting; -1 when there is none.
int pollTimeout(const ConnReqServer* s, std::int64_t nowMs)
{
    std::int64_t next = s->acceptPausedUntilMs > nowMs ? s->acceptPausedUntilMs : -1;
    for (std::size_t i = 0; i < s->slotsUsed; ++i) {
        const ConnReqClient& c = s->clients[i];
        std::int64_t due = c.acceptedMs + CONN_REQ_HEAD_DEADLINE_MS;
        if (c.fd >= 0 && (next < 0 || due < next))
            next = due;
    }
    return next < 0 ? -1 : static_cast<int>(next > nowMs ? next - nowMs : 0);
}

// One round: waits for the listener, a connection or a deadline, then
// reads what came, answers complete heads and those past their deadline.
// false when the listening socket failed for good.
bool serveRound(ConnReqServer* s, CwmpUserData* u)
{
    pollfd fds[1 + CONN_REQ_MAX_CLIENTS];
    std::size_t which[1 + CONN_REQ_MAX_CLIENTS] = {};
    nfds_t n = pollSet(s, sys_nowMs(), fds, which);
    if (poll(fds, n, pollTimeout(s, sys_nowMs())) < 0 && errno != EINTR) {
        LOG_FAIL("poll: %s", std::strerror(errno));
        return false;
    }
    std::int64_t now = sys_nowMs();
    for (nfds_t i = 1; i < n; ++i) {
        ConnReqClient* c = &s->clients[which[i]];
        if (fds[i].revents && cwmp_readConnReq(c))
            serve(s, c, u);
    }
    for (std::size_t i = 0; i < s->slotsUsed; ++i) {
        ConnReqClient& c = s->clients[i];
        if (c.fd < 0 || now - c.acceptedMs < CONN_REQ_HEAD_DEADLINE_MS)
            continue;
        if (c.len > 0) {
            serve(s, &c, u); // a slow client is judged on what came
        } else {
            closeClient(&c);
            noteClosed(s, "a connection idle past the deadline", now);
        }
    }
    // New connections last: one that closes an old one must not have the
    // old one's poll result read for it.
    return !(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) || acceptWaiting(s, now);
}

} // namespace

int cwmp_openConnReqListener(const CwmpUserData* u)
{
    if (theServer.listening)
        return 0;
    theServer.listener = openListener(u);
    theServer.listening = theServer.listener >= 0;
    return theServer.listening ? 0 : -1;
}

void* cwmp_webserver(void* userData)
{
    auto* u = static_cast<CwmpUserData*>(userData);
    ConnReqServer* s = &theServer;
    s->slotsUsed = 0; // no connection yet
    if (cwmp_openConnReqListener(u) != 0)
        sys_threadExit(0);
    while (serveRound(s, u)) {
    }
    LOG_FAIL("accept error.");
    close(s->listener);
    s->listening = false;
    sys_threadExit(0);
}
