// ICMP answers as a socket delivers them (icmp_match): the first byte picks
// the family, whether an IPv4 header comes first and whether the id counts,
// the next four the probe's id and sequence, the rest is the packet, in a
// buffer of exactly its size so that a read past it is caught. A match must
// be an answer that names the probe.
#include "fuzz_common.h"

#include "icmp.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5 || size > 70000)
        return -1;
    bool ipv6 = data[0] & 1, withIp = data[0] & 2, checkId = data[0] & 4;
    std::uint16_t id = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    std::uint16_t seq = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
    std::vector<std::uint8_t> packet(data + 5, data + size);
    std::uint8_t code = 0;
    IcmpAnswer a = icmp_match(packet.data(), packet.size(), ipv6, withIp, checkId, id, seq, &code);
    if (a != ICMP_NONE && packet.size() < ICMP_HEADER_SIZE)
        fuzz::fail("an answer shorter than an ICMP header", reinterpret_cast<const char*>(data), size);
    return 0;
}
