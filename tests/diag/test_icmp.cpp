// Matching ICMP answers to the probe that caused them: a reply to another
// probe (another id on a raw socket, another sequence) or a quote that is no
// echo request of ours must never be taken for the answer.
#include "diag_store.h"
#include "icmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::uint16_t ID = 0x4a21, SEQ = 7;

std::vector<std::uint8_t> echo(bool ipv6, std::uint8_t type, std::uint16_t id, std::uint16_t seq)
{
    std::vector<std::uint8_t> b(ICMP_HEADER_SIZE + 4);
    icmp_echoRequest(ipv6, id, seq, 4, b.data(), b.size());
    b[0] = type;
    return b;
}

std::vector<std::uint8_t> ipv4Header(std::size_t payload, std::uint8_t proto = 1, std::uint8_t ihl = 5)
{
    std::vector<std::uint8_t> h(ihl * 4u, 0);
    h[0] = static_cast<std::uint8_t>(0x40 | ihl);
    h[2] = static_cast<std::uint8_t>((h.size() + payload) >> 8);
    h[3] = static_cast<std::uint8_t>(h.size() + payload);
    h[9] = proto;
    return h;
}

std::vector<std::uint8_t> ipv6Header(std::uint8_t next = 58)
{
    std::vector<std::uint8_t> h(40, 0);
    h[0] = 0x60;
    h[6] = next;
    return h;
}

std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An ICMP error of type and code quoting the packet.
std::vector<std::uint8_t> error(std::uint8_t type, std::uint8_t code, const std::vector<std::uint8_t>& quoted)
{
    std::vector<std::uint8_t> e(ICMP_HEADER_SIZE, 0);
    e[0] = type;
    e[1] = code;
    return join(e, quoted);
}

struct Row {
    const char* fault;
    std::vector<std::uint8_t> packet;
    bool ipv6, withIp, checkId;
    IcmpAnswer want;
    std::uint8_t code;
};

TEST(IcmpMatch, TakesOnlyTheProbesAnswer)
{
    auto req4 = echo(false, 8, ID, SEQ);
    auto req6 = echo(true, 128, ID, SEQ);
    auto quoted4 = join(ipv4Header(req4.size()), req4);
    auto quoted6 = join(ipv6Header(), req6);
    auto reply4 = echo(false, 0, ID, SEQ);
    const Row rows[] = {
        {"echo reply on a datagram socket", echo(false, 0, 999, SEQ), false, false, false, ICMP_ECHO_REPLY, 0},
        {"echo reply of another sequence", echo(false, 0, ID, SEQ + 1), false, false, false, ICMP_NONE, 0},
        {"raw: reply of another process's id", join(ipv4Header(12), echo(false, 0, ID + 1, SEQ)), false, true, true,
         ICMP_NONE, 0},
        {"raw: reply behind its IP header", join(ipv4Header(12), reply4), false, true, true, ICMP_ECHO_REPLY, 0},
        {"raw: IP header with options", join(ipv4Header(12, 1, 6), reply4), false, true, true, ICMP_ECHO_REPLY, 0},
        {"raw: IP header longer than the packet", ipv4Header(0, 1, 15), false, true, true, ICMP_NONE, 0},
        {"raw: not ICMP", join(ipv4Header(12, 17), reply4), false, true, true, ICMP_NONE, 0},
        {"an echo request is no answer", echo(false, 8, ID, SEQ), false, false, false, ICMP_NONE, 0},
        {"time exceeded quoting the probe", error(11, 0, quoted4), false, false, true, ICMP_TIME_EXCEEDED, 0},
        {"raw: time exceeded behind its IP header", join(ipv4Header(36), error(11, 0, quoted4)), false, true, true,
         ICMP_TIME_EXCEEDED, 0},
        {"port unreachable quoting the probe", error(3, 3, quoted4), false, false, true, ICMP_UNREACHABLE, 3},
        {"time exceeded quoting another sequence", error(11, 0, join(ipv4Header(12), echo(false, 8, ID, 9))), false,
         false, true, ICMP_NONE, 0},
        {"time exceeded quoting another id", error(11, 0, join(ipv4Header(12), echo(false, 8, 1, SEQ))), false, false,
         true, ICMP_NONE, 0},
        {"time exceeded quoting a UDP datagram", error(11, 0, join(ipv4Header(12, 17), req4)), false, false, true,
         ICMP_NONE, 0},
        {"quote cut inside the ICMP header", error(11, 0, std::vector<std::uint8_t>(quoted4.begin(), quoted4.end() - 9)),
         false, false, true, ICMP_NONE, 0},
        {"truncated message", std::vector<std::uint8_t>{0, 0, 0}, false, false, false, ICMP_NONE, 0},
        {"IPv6 echo reply", echo(true, 129, ID, SEQ), true, false, true, ICMP_ECHO_REPLY, 0},
        {"IPv6 reply of another sequence", echo(true, 129, ID, 8), true, false, true, ICMP_NONE, 0},
        {"IPv6 time exceeded", error(3, 0, quoted6), true, false, true, ICMP_TIME_EXCEEDED, 0},
        {"IPv6 port unreachable", error(1, 4, quoted6), true, false, true, ICMP_UNREACHABLE, 4},
        {"IPv6 quote with an extension header", error(3, 0, join(ipv6Header(0), req6)), true, false, true, ICMP_NONE,
         0},
        {"IPv4 types on an IPv6 socket", echo(true, 0, ID, SEQ), true, false, true, ICMP_NONE, 0},
    };
    for (const Row& r : rows) {
        std::uint8_t code = 0xff;
        IcmpAnswer got = icmp_match(r.packet.data(), r.packet.size(), r.ipv6, r.withIp, r.checkId, ID, SEQ, &code);
        EXPECT_EQ(got, r.want) << r.fault;
        if (r.want != ICMP_NONE) {
            EXPECT_EQ(code, r.code) << r.fault;
        }
    }
}

TEST(IcmpMatch, EchoRequestChecksumAndBounds)
{
    std::uint8_t b[64];
    ASSERT_EQ(icmp_echoRequest(false, ID, SEQ, 10, b, sizeof b), 18u);
    // The one's complement sum of a packet with its checksum is all ones.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 18; i += 2)
        sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
    EXPECT_EQ(icmp_echoRequest(false, ID, SEQ, 57, b, sizeof b), 0u) << "data that does not fit";
    EXPECT_EQ(icmp_echoRequest(false, ID, SEQ, 56, b, sizeof b), 64u);
}

TEST(DiagFormat, TimesAndMilliseconds)
{
    const struct {
        std::int64_t us;
        const char* text;
    } times[] = {
        {0, "0001-01-01T00:00:00Z"},
        {1796556598000001, "2026-12-06T11:29:58.000001Z"},
        {1796556598999999, "2026-12-06T11:29:58.999999Z"},
    };
    for (const auto& t : times) {
        char text[DIAG_TIME_SIZE];
        ASSERT_EQ(diag_formatTimeUs(t.us, text), 0);
        EXPECT_STREQ(text, t.text);
    }
    const struct {
        std::int64_t us;
        std::uint32_t ms;
    } rounded[] = {{-5, 0}, {0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {5000000000000, UINT32_MAX}};
    for (const auto& r : rounded)
        EXPECT_EQ(icmp_roundMs(r.us), r.ms) << r.us;
}

} // namespace
