// Name resolution and address text. IPv4 numbers are in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

constexpr std::size_t NET_ADDR_MAX = 4;        // addresses of one host kept, in the resolver's order
constexpr std::size_t NET_ADDR_TEXT_SIZE = 46; // INET6_ADDRSTRLEN: the longest IPv6 text and a NUL

// A host's addresses, IPv6 or IPv4, most preferred first; their ports are 0
// (the caller's port is set on a copy when it connects).
struct NetAddrList {
    std::uint32_t count;
    sockaddr_storage addr[NET_ADDR_MAX];
};

// Resolves host (a name, dotted IPv4 text or IPv6 text without brackets) to
// its IPv6 and IPv4 addresses, in the order the system resolver prefers
// them; the first NET_ADDR_MAX are kept in *out. dnsServer and tries are
// accepted for the agent's interface and not otherwise used. Returns the
// number kept, or 0 (out->count 0) when host cannot be resolved.
std::uint32_t net_resolveHost(const char* host, std::uint32_t dnsServer, int tries, NetAddrList* out);

// The length of addr's socket address for bind or connect: that of
// sockaddr_in6 or sockaddr_in; 0 for another family.
socklen_t net_addrLen(const sockaddr_storage* addr);

// Writes addr's address (not its port) as text, IPv6 without brackets, into
// buf (at least NET_ADDR_TEXT_SIZE bytes). 0, or -1 when buf is too small or
// the family is neither IPv4 nor IPv6.
int net_addrToString(const sockaddr_storage* addr, char* buf, std::size_t size);

// Parses a DNS server list: one or more dotted IPv4 addresses separated by
// commas (white space around them allowed). The first two go to first and
// second (second is 0 when the list has one). 0, or -1 for anything else.
int net_parseDnsList(const char* list, std::uint32_t* first, std::uint32_t* second);
