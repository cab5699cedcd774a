/*
 * Builds ICMP echo requests and matches received messages to a probe by the big-endian id and
 * sequence in bytes 4 to 7. The match is found either in an echo reply or in the request that an
 * error quotes after its 8-byte header. Every read is bounded by the given length, and the IPv4
 * header length is checked before it is skipped.
 */
#include "icmp.h"

#include <cstring>

namespace {

constexpr std::uint8_t ECHO_REQUEST_V4 = 8, ECHO_REPLY_V4 = 0, UNREACHABLE_V4 = 3, TIME_EXCEEDED_V4 = 11;
constexpr std::uint8_t ECHO_REQUEST_V6 = 128, ECHO_REPLY_V6 = 129, UNREACHABLE_V6 = 1, TIME_EXCEEDED_V6 = 3;
constexpr std::size_t IPV4_MIN_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::uint8_t IPPROTO_ICMP_V4 = 1, IPPROTO_ICMP_V6 = 58;

std::uint16_t get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The Internet checksum (RFC 1071) of len bytes.
std::uint16_t checksum(const std::uint8_t* p, std::size_t len)
{
    std::uint32_t sum = 0;
    // Sums big-endian 16-bit words; an odd last byte counts as the high byte of a word padded with
    // zero.
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += get16(p + i);
    if (len & 1)
        sum += static_cast<std::uint32_t>(p[len - 1]) << 8;
    // Folds carries back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The length of the IPv4 header at p, or 0 when p holds no whole IPv4 header of protocol ICMP.
std::size_t ipv4Header(const std::uint8_t* p, std::size_t len)
{
    if (len < IPV4_MIN_HEADER || (p[0] >> 4) != 4)
        return 0;
    // IHL counts 32-bit words: 5 gives 20 bytes, and the largest nibble, 15, gives 60; a value
    // below 5 or past len is refused below.
    std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    return ihl >= IPV4_MIN_HEADER && ihl <= len && p[9] == IPPROTO_ICMP_V4 ? ihl : 0;
}

// Whether the request an ICMP error quotes (its IP header, then at least the
// first 8 bytes of the ICMP message) is this probe.
bool quotesProbe(const std::uint8_t* q, std::size_t len, bool ipv6, bool checkId, std::uint16_t id, std::uint16_t seq)
{
    std::size_t ip = 0;
    if (ipv6) {
        // Only a quote whose fixed IPv6 header leads straight to ICMPv6 matches.
        if (len < IPV6_HEADER || (q[0] >> 4) != 6 || q[6] != IPPROTO_ICMP_V6)
            return false;
        ip = IPV6_HEADER;
    } else if ((ip = ipv4Header(q, len)) == 0) {
        return false;
    }
    // ip is at most len here, so the subtraction cannot wrap.
    if (len - ip < ICMP_HEADER_SIZE)
        return false;
    const std::uint8_t* icmp = q + ip;
    return icmp[0] == (ipv6 ? ECHO_REQUEST_V6 : ECHO_REQUEST_V4) && (!checkId || get16(icmp + 4) == id) &&
           get16(icmp + 6) == seq;
}

} // namespace

std::size_t icmp_echoRequest(bool ipv6, std::uint16_t id, std::uint16_t seq, std::size_t size, std::uint8_t* buf,
                             std::size_t cap)
{
    // size > cap is tested first so cap - size cannot wrap: cap 100 and size 95 leave 5, under the
    // 8-byte header, giving 0.
    if (size > cap || cap - size < ICMP_HEADER_SIZE)
        return 0;
    std::size_t len = ICMP_HEADER_SIZE + size;
    // The checksum field must be zero while the sum is computed.
    std::memset(buf, 0, ICMP_HEADER_SIZE);
    buf[0] = ipv6 ? ECHO_REQUEST_V6 : ECHO_REQUEST_V4;
    buf[4] = static_cast<std::uint8_t>(id >> 8);
    buf[5] = static_cast<std::uint8_t>(id);
    buf[6] = static_cast<std::uint8_t>(seq >> 8);
    buf[7] = static_cast<std::uint8_t>(seq);
    // Payload byte i holds i truncated to 8 bits: 0, 1, …, 255, 0, …
    for (std::size_t i = 0; i < size; ++i)
        buf[ICMP_HEADER_SIZE + i] = static_cast<std::uint8_t>(i);
    if (!ipv6) {
        std::uint16_t sum = checksum(buf, len);
        buf[2] = static_cast<std::uint8_t>(sum >> 8);
        buf[3] = static_cast<std::uint8_t>(sum);
    }
    return len;
}

IcmpAnswer icmp_match(const std::uint8_t* pkt, std::size_t len, bool ipv6, bool withIpHeader, bool checkId,
                      std::uint16_t id, std::uint16_t seq, std::uint8_t* code)
{
    if (withIpHeader && !ipv6) {
        std::size_t ip = ipv4Header(pkt, len);
        if (ip == 0)
            return ICMP_NONE;
        pkt += ip;
        len -= ip;
    }
    if (len < ICMP_HEADER_SIZE)
        return ICMP_NONE;
    std::uint8_t type = pkt[0];
    IcmpAnswer kind = ICMP_NONE;
    if (type == (ipv6 ? ECHO_REPLY_V6 : ECHO_REPLY_V4)) {
        if ((checkId && get16(pkt + 4) != id) || get16(pkt + 6) != seq)
            return ICMP_NONE;
        kind = ICMP_ECHO_REPLY;
    } else if ((kind = icmp_errorKind(ipv6, type)) != ICMP_NONE) {
        if (!quotesProbe(pkt + ICMP_HEADER_SIZE, len - ICMP_HEADER_SIZE, ipv6, checkId, id, seq))
            return ICMP_NONE;
    }
    if (kind != ICMP_NONE && code)
        *code = pkt[1];
    return kind;
}

IcmpAnswer icmp_errorKind(bool ipv6, std::uint8_t type)
{
    if (type == (ipv6 ? TIME_EXCEEDED_V6 : TIME_EXCEEDED_V4))
        return ICMP_TIME_EXCEEDED;
    if (type == (ipv6 ? UNREACHABLE_V6 : UNREACHABLE_V4))
        return ICMP_UNREACHABLE;
    return ICMP_NONE;
}

std::uint32_t icmp_roundMs(std::int64_t us)
{
    if (us <= 0)
        return 0;
    // Adds half a millisecond before dividing: 1499 us gives 1 ms, 1500 us gives 2; saturates at
    // UINT32_MAX.
    std::int64_t ms = (us + 500) / 1000;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ms);
}
