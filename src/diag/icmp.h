// ICMP echo requests and the answers they get, as bytes: what the ping and
// traceroute tests send and how an answer is matched to its probe. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t ICMP_HEADER_SIZE = 8;

enum IcmpAnswer : int {
    ICMP_NONE = 0,          // not an answer to this probe
    ICMP_ECHO_REPLY = 1,    // the host answered
    ICMP_TIME_EXCEEDED = 2, // a router on the way: the probe's hop limit ran out there
    ICMP_UNREACHABLE = 3,   // the destination (or a router) says it cannot be reached
};

// Writes an echo request of id and seq with size bytes of data into buf (cap
// bytes), the checksum filled for IPv4 (the kernel fills ICMPv6's). Its
// length, or 0 when it does not fit.
std::size_t icmp_echoRequest(bool ipv6, std::uint16_t id, std::uint16_t seq, std::size_t size, std::uint8_t* buf,
                             std::size_t cap);

// Reads one message as a socket delivered it: a raw IPv4 socket gives the IP
// header first (withIpHeader), the others the ICMP message alone. An echo
// reply answers when its id (when checkId: a datagram socket's kernel already
// picked the socket's own) and seq are the probe's; a time exceeded or
// unreachable answers when the request it quotes is the probe's. *code gets
// the ICMP code of an answer. Never reads past len.
IcmpAnswer icmp_match(const std::uint8_t* pkt, std::size_t len, bool ipv6, bool withIpHeader, bool checkId,
                      std::uint16_t id, std::uint16_t seq, std::uint8_t* code);

// The kind of an ICMP error by its type, as the socket's error queue reports
// it (type 11 / 3 for IPv4, 3 / 1 for IPv6); ICMP_NONE for another type.
IcmpAnswer icmp_errorKind(bool ipv6, std::uint8_t type);

// Whole milliseconds of a time in microseconds, rounded to the nearest.
std::uint32_t icmp_roundMs(std::int64_t us);
