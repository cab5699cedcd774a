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

// The listening socket on the connection-request port of all local
// addresses, or -1 after one log line. A port that is taken is tried again
// until it is free. Close-on-exec: a device restart executes the agent
// again, and an inherited socket would keep the new agent off its port.
int openListener(const CwmpUserData* u)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_FAIL("Create listen socket fd error.");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        LOG_FAIL("Set socket opt error.");
        close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    for (;;) {
        addr.sin_port = htons(configuredPort(u));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            break;
        LOG_FAIL("Bind listen socket error.");
        sleep(CONN_REQ_BIND_RETRY_SECONDS);
    }
    if (listen(fd, CONN_REQ_BACKLOG) != 0) {
        LOG_FAIL("listening on socket error.");
        close(fd);
        return -1;
    }
    LOG_NOTE("connection requests served on port %u", ntohs(addr.sin_port));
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
