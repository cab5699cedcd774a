// The ICMP socket of the ping and traceroute tests: an unprivileged ICMP
// datagram socket where the system allows it (ping_group_range), else a raw
// one (CAP_NET_RAW). One probe is in flight at a time.
#pragma once

#include "icmp.h"

#include <cstdint>
#include <sys/socket.h>

struct IcmpSocket {
    int fd = -1;
    bool ipv6 = false;
    bool raw = false;
    std::uint16_t id = 0; // the echo id (a datagram socket's kernel sets its own)
    sockaddr_storage dest{};
};

// One probe's answer.
struct ProbeResult {
    IcmpAnswer answer = ICMP_NONE; // ICMP_NONE: nothing within the time-out
    std::uint8_t code = 0;         // the ICMP code of the answer
    sockaddr_storage from{};       // who answered
    std::int64_t rttUs = 0;
};

// Opens the socket for dest (its port ignored) with the DSCP (0..63) given. 0, or -1 after a log line.
int probe_open(IcmpSocket* s, const sockaddr_storage& dest, unsigned dscp);
void probe_close(IcmpSocket* s);

// Sends echo request seq with size bytes of data and the hop limit ttl (0:
// the system's), and waits up to timeoutMs for its answer; other messages are
// read and dropped. 0 (see out->answer), or -1 after a log line when the
// request could not be sent.
int probe_send(IcmpSocket* s, std::uint16_t seq, int ttl, std::size_t size, std::uint32_t timeoutMs,
               ProbeResult* out);
