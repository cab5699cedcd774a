// Name resolution and IPv4 address text. Addresses are in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Resolves host (a name or dotted IPv4 text) to an IPv4 address. The system
// resolver is used; dnsServer and tries are accepted for the agent's interface
// and not otherwise used. Returns the address, or 0 when it cannot be resolved.
std::uint32_t net_resolveHost(const char* host, std::uint32_t dnsServer, int tries);

// Writes addr as dotted text into buf (at least 16 bytes). 0, or -1 when buf is too small.
int net_addrToString(std::uint32_t addr, char* buf, std::size_t size);

// Parses a DNS server list: one or more dotted IPv4 addresses separated by
// commas (white space around them allowed). The first two go to first and
// second (second is 0 when the list has one). 0, or -1 for anything else.
int net_parseDnsList(const char* list, std::uint32_t* first, std::uint32_t* second);
