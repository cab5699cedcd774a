// The message channel: Unix datagram sockets named "<CWMP_RUN_DIR>/ipc.<module>".
// A datagram socket keeps each 520-byte message whole, so a receiver never sees
// half a message; the size check on receipt catches a peer built with another
// message layout.
#include "platform/ipc.h"

#include "platform/env.h"
#include "platform/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr unsigned RUN_DIR_MODE = 0700; // only the platform's own processes reach the sockets
constexpr mode_t SOCKET_MODE = 0600;

static_assert(IPC_PATH_MAX == sizeof(sockaddr_un{}.sun_path));

// What a server handle keeps in its reserved bytes: the identity of the socket
// file it bound, so that closing it never removes the file of a successor
// that has since replaced it.
struct ServerMark {
    unsigned char isServer;
    dev_t dev;
    ino_t ino;
};
static_assert(sizeof(ServerMark) <= sizeof(IpcHandle{}.reserved));

ServerMark markOf(const IpcHandle* h) {
    ServerMark m;
    std::memcpy(&m, h->reserved, sizeof m);
    return m;
}

void setMark(IpcHandle* h, const ServerMark& m) {
    std::memcpy(h->reserved, &m, sizeof m);
}

// Fills addr with module's socket path. 0, or -1 when it does not fit sun_path.
int socketAddress(int module, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s/ipc.%d", platform_runDir(), module);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof addr->sun_path) {
        LOG_FAIL("socket path of module %d too long in %s", module, platform_runDir());
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

} // namespace

int ipc_init(IpcHandle* h) {
    if (!h) {
        LOG_FAIL("no handle");
        errno = EINVAL;
        return -1;
    }
    *h = IpcHandle{};
    h->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h->fd < 0) {
        LOG_FAIL("socket: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int ipc_serverInit(int module, IpcHandle* h) {
    sockaddr_un addr;
    if (!h || h->fd < 0) {
        LOG_FAIL("handle of module %d not open", module);
        errno = EBADF;
        return -1;
    }
    if (socketAddress(module, &addr) != 0) return -1;
    if (platform_makeDir(platform_runDir(), RUN_DIR_MODE) != 0) return -1;
    // A file left by an agent that died is in the way of bind.
    if (::unlink(addr.sun_path) != 0 && errno != ENOENT) {
        LOG_FAIL("cannot remove %s: %s", addr.sun_path, std::strerror(errno));
        return -1;
    }
    if (::bind(h->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        LOG_FAIL("bind %s: %s", addr.sun_path, std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::chmod(addr.sun_path, SOCKET_MODE) != 0 || ::stat(addr.sun_path, &st) != 0) {
        LOG_FAIL("chmod %s: %s", addr.sun_path, std::strerror(errno));
        ::unlink(addr.sun_path);
        return -1;
    }
    std::memcpy(h->path, addr.sun_path, sizeof h->path);
    h->module = module;
    setMark(h, ServerMark{1, st.st_dev, st.st_ino});
    return 0;
}

int ipc_connect(int module, IpcHandle* h) {
    sockaddr_un addr;
    if (!h || h->fd < 0) {
        LOG_FAIL("handle for module %d not open", module);
        errno = EBADF;
        return -1;
    }
    if (socketAddress(module, &addr) != 0) return -1;
    if (::connect(h->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Nobody serving the module is the normal state of a tool run without
        // an agent: the caller says what it means, if anything.
        if (errno != ENOENT && errno != ECONNREFUSED)
            LOG_FAIL("connect %s: %s", addr.sun_path, std::strerror(errno));
        return -1;
    }
    std::memcpy(h->path, addr.sun_path, sizeof h->path);
    h->module = module;
    return 0;
}

int ipc_send(IpcHandle* h, const IpcMsg* msg) {
    if (!h || h->fd < 0 || !msg) {
        LOG_FAIL("no handle or no message");
        errno = EINVAL;
        return -1;
    }
    // MSG_NOSIGNAL: a receiver that went away must not kill the sender.
    ssize_t n = ::send(h->fd, msg, IPC_MSG_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(IPC_MSG_SIZE)) {
        if (n >= 0) errno = EMSGSIZE;
        LOG_FAIL("send message %u to %s: %s", msg->type, h->path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int ipc_recv(IpcHandle* h, IpcMsg* msg) {
    if (!h || h->fd < 0 || !msg) {
        LOG_FAIL("no handle or no message");
        errno = EINVAL;
        return -1;
    }
    // One byte more than a message, and MSG_TRUNC to learn the real size of a
    // longer datagram: a message of another size is refused, never cut to fit.
    union {
        IpcMsg msg;
        unsigned char bytes[IPC_MSG_SIZE + 1];
    } in;
    ssize_t n = ::recv(h->fd, in.bytes, sizeof in.bytes, MSG_TRUNC);
    if (n < 0) {
        if (errno != EINTR) LOG_FAIL("recv on %s: %s", h->path, std::strerror(errno));
        return -1;
    }
    if (n != static_cast<ssize_t>(IPC_MSG_SIZE)) {
        LOG_FAIL("dropped a datagram of %zd bytes on %s (a message is %zu)", n, h->path, IPC_MSG_SIZE);
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(msg, &in.msg, sizeof *msg);
    return 0;
}

int ipc_fd(const IpcHandle* h) {
    return h ? h->fd : -1;
}

void ipc_close(IpcHandle* h) {
    if (!h) return;
    ServerMark mark = markOf(h);
    struct stat st;
    if (mark.isServer && h->path[0] && ::stat(h->path, &st) == 0 && st.st_dev == mark.dev &&
        st.st_ino == mark.ino)
        ::unlink(h->path);
    if (h->fd >= 0) ::close(h->fd);
    *h = IpcHandle{};
    h->fd = -1;
}

int ipc_notify(int module, std::uint32_t type) {
    IpcHandle h;
    if (ipc_init(&h) != 0) return -1;
    int rc = ipc_connect(module, &h);
    if (rc == 0) {
        IpcMsg msg{};
        msg.type = type;
        rc = ipc_send(&h, &msg);
    }
    int err = errno;
    ipc_close(&h);
    errno = err;
    return rc;
}
