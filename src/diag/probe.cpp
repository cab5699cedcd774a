#include "probe.h"

#include "log.h"
#include "sys.h"

#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// The largest probe: an IPv4 datagram's 65535 bytes; the answer may quote it, with room for headers.
constexpr std::size_t PACKET_SIZE = 65536 + 256;
constexpr std::size_t CONTROL_SIZE = 512;

// One test runs at a time, on one thread: the buffers are too large for its stack.
std::uint8_t sendBuf[PACKET_SIZE];
std::uint8_t recvBuf[PACKET_SIZE];

std::int64_t monoUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int openSocket(bool ipv6, bool raw)
{
    int proto = ipv6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    return socket(ipv6 ? AF_INET6 : AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, proto);
}

bool setHopLimit(const IcmpSocket& s, int ttl)
{
    if (ttl <= 0)
        return true;
    int rc = s.ipv6 ? setsockopt(s.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
                    : setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (rc != 0)
        LOG_FAIL("hop limit %d not set: %s", ttl, std::strerror(errno));
    return rc == 0;
}

// An error a datagram socket queued for the probe (the kernel reads its ICMP
// errors for it): the kind, code and sender. false when it is none of the probe's.
bool readErrorQueue(const IcmpSocket& s, std::uint16_t seq, ProbeResult* out)
{
    alignas(cmsghdr) char control[CONTROL_SIZE];
    iovec iov{recvBuf, sizeof recvBuf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0)
        return false;
    // The queued datagram is the request that met the error: its sequence says which probe.
    if (n >= static_cast<ssize_t>(ICMP_HEADER_SIZE) && (recvBuf[6] << 8 | recvBuf[7]) != seq)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        bool mine = s.ipv6 ? c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR
                           : c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        if (!mine)
            continue;
        sock_extended_err ee{};
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin != (s.ipv6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP))
            return false;
        out->answer = icmp_errorKind(s.ipv6, ee.ee_type);
        out->code = ee.ee_code;
        // The sender follows the record (SO_EE_OFFENDER); it is as long as the socket's family needs.
        std::size_t at = CMSG_LEN(sizeof ee) - CMSG_LEN(0);
        std::size_t room = c->cmsg_len - CMSG_LEN(0);
        std::size_t want = s.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (room >= at + want)
            std::memcpy(&out->from, CMSG_DATA(c) + at, want);
        return out->answer != ICMP_NONE;
    }
    return false;
}

// One message from the socket, matched to the probe.
bool readAnswer(const IcmpSocket& s, std::uint16_t seq, ProbeResult* out)
{
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(s.fd, recvBuf, sizeof recvBuf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0)
        return false;
    std::uint8_t code = 0;
    IcmpAnswer a = icmp_match(recvBuf, static_cast<std::size_t>(n), s.ipv6, s.raw && !s.ipv6, s.raw, s.id, seq, &code);
    if (a == ICMP_NONE)
        return false;
    out->answer = a;
    out->code = code;
    out->from = from;
    return true;
}

} // namespace

int probe_open(IcmpSocket* s, const sockaddr_storage& dest, unsigned dscp)
{
    *s = IcmpSocket{};
    s->ipv6 = dest.ss_family == AF_INET6;
    s->dest = dest;
    s->fd = openSocket(s->ipv6, false);
    if (s->fd < 0) {
        // No ICMP datagram socket for this group (ping_group_range): a raw one, for a privileged agent.
        int why = errno;
        s->fd = openSocket(s->ipv6, true);
        if (s->fd < 0) {
            LOG_FAIL("no ICMP socket: datagram %s, raw %s", std::strerror(why), std::strerror(errno));
            return -1;
        }
        s->raw = true;
    }
    LOG_NOTE("ICMP%s over a %s socket", s->ipv6 ? "v6" : "", s->raw ? "raw" : "datagram");
    s->id = static_cast<std::uint16_t>(getpid() ^ static_cast<int>(monoUs()));
    int on = 1;
    int tos = static_cast<int>(dscp << 2);
    if (!s->raw)
        (s->ipv6 ? setsockopt(s->fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on)
                 : setsockopt(s->fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on));
    int rc = s->ipv6 ? setsockopt(s->fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos)
                     : setsockopt(s->fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (rc != 0)
        LOG_FAIL("DSCP %u not set: %s", dscp, std::strerror(errno));
    return 0;
}

void probe_close(IcmpSocket* s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

int probe_send(IcmpSocket* s, std::uint16_t seq, int ttl, std::size_t size, std::uint32_t timeoutMs,
               ProbeResult* out)
{
    *out = ProbeResult{};
    std::size_t len = icmp_echoRequest(s->ipv6, s->id, seq, size, sendBuf, sizeof sendBuf);
    if (len == 0 || !setHopLimit(*s, ttl))
        return -1;
    socklen_t destLen = s->ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::int64_t sent = monoUs();
    if (sendto(s->fd, sendBuf, len, 0, reinterpret_cast<const sockaddr*>(&s->dest), destLen) < 0) {
        LOG_FAIL("echo request %u not sent: %s", seq, std::strerror(errno));
        return -1;
    }
    std::int64_t deadline = sent + static_cast<std::int64_t>(timeoutMs) * 1000;
    for (std::int64_t now = sent; now < deadline; now = monoUs()) {
        pollfd p{s->fd, POLLIN, 0};
        std::int64_t waitMs = (deadline - now + 999) / 1000;
        int ready = poll(&p, 1, waitMs > INT32_MAX ? INT32_MAX : static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR)
            break;
        bool got = ((p.revents & POLLERR) && readErrorQueue(*s, seq, out)) ||
                   ((p.revents & POLLIN) && readAnswer(*s, seq, out));
        if (got) {
            out->rttUs = monoUs() - sent;
            return 0;
        }
    }
    *out = ProbeResult{};
    return 0;
}
