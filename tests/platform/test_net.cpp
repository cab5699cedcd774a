// Resolver and address text.
#include "log_capture.h"

#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Converts dotted text to the network-order value the parser writes; a bad text fails the test
// through EXPECT but still returns the zeroed address.
std::uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// The addresses of a list as text, in order.
std::vector<std::string> texts(const NetAddrList& list) {
    std::vector<std::string> out;
    // Reads the first list.count entries in order; a failed conversion becomes "?", so the
    // comparison shows which entry broke.
    for (std::uint32_t i = 0; i < list.count; ++i) {
        char buf[NET_ADDR_TEXT_SIZE];
        out.emplace_back(net_addrToString(&list.addr[i], buf, sizeof buf) == 0 ? buf : "?");
    }
    return out;
}

} // namespace

TEST(Net, DnsListIsParsedStrictly) {
    struct Row {
        const char* fault;
        const char* list;
        int rc;
        const char* first;
        const char* second;
    };
    const Row rows[] = {
        {"single server refused", "8.8.8.8", 0, "8.8.8.8", "0.0.0.0"},
        {"second server lost", "8.8.8.8,1.1.1.1", 0, "8.8.8.8", "1.1.1.1"},
        {"third server refused", "8.8.8.8,1.1.1.1,9.9.9.9", 0, "8.8.8.8", "1.1.1.1"},
        {"blanks around items refused", " 8.8.8.8 ,\t1.1.1.1\t", 0, "8.8.8.8", "1.1.1.1"},
        {"empty list accepted", "", -1, nullptr, nullptr},
        {"blank list accepted", "  ", -1, nullptr, nullptr},
        {"empty item accepted", "8.8.8.8,,1.1.1.1", -1, nullptr, nullptr},
        {"trailing comma accepted", "8.8.8.8,", -1, nullptr, nullptr},
        {"leading comma accepted", ",8.8.8.8", -1, nullptr, nullptr},
        {"three-part address accepted", "1.2.3", -1, nullptr, nullptr},
        {"trailing junk accepted", "1.2.3.4x", -1, nullptr, nullptr},
        {"octet out of range accepted", "1.2.3.256", -1, nullptr, nullptr},
        {"blank inside an item accepted", "1.2.3.4 5.6.7.8", -1, nullptr, nullptr},
        {"junk in an item past the second accepted", "8.8.8.8,1.1.1.1,nine", -1, nullptr, nullptr},
        {"name accepted", "dns.example", -1, nullptr, nullptr},
    };
    // Rows show that at most two servers are kept, yet a bad third item fails the whole list, so
    // every item is checked; with a single server, second is 0.0.0.0.
    for (const Row& row : rows) {
        // 0xDEADBEEF marks an untouched output, so a failed parse that still wrote first is caught
        // below.
        std::uint32_t first = 0xDEADBEEF;
        std::uint32_t second = 0xDEADBEEF;
        ASSERT_EQ(net_parseDnsList(row.list, &first, &second), row.rc)
            << row.fault << ": '" << row.list << "'";
        if (row.rc != 0) {
            EXPECT_EQ(first, 0xDEADBEEFu) << row.fault << ": written on failure";
            continue;
        }
        EXPECT_EQ(first, ip(row.first)) << row.fault;
        EXPECT_EQ(second, ip(row.second)) << row.fault;
    }
    // With every argument null the call fails instead of writing anything.
    EXPECT_EQ(net_parseDnsList(nullptr, nullptr, nullptr), -1);
}

TEST(Net, ResolveHostGivesIpv6AndIpv4Addresses) {
    LogCapture capture;
    struct Row {
        const char* fault;
        const char* host;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"address text not taken as it is", "127.0.0.1", {"127.0.0.1"}},
        {"other address text changed", "10.20.30.40", {"10.20.30.40"}},
        {"IPv6 text refused", "::1", {"::1"}},
        {"IPv6 text changed", "2001:db8::7547", {"2001:db8::7547"}},
        {"v4-mapped text changed", "::ffff:192.0.2.1", {"::ffff:192.0.2.1"}},
        {"empty name resolved", "", {}},
        {"null name crashes", nullptr, {}},
        {"unknown name resolved", "no-such-host.invalid", {}},
    };
    for (const Row& row : rows) {
        NetAddrList list;
        // count starts at 99, so a call that returns without setting count fails the comparison
        // with its return value.
        list.count = 99;
        // The return value must equal the count stored in the list; the empty, null and unknown
        // names must give zero addresses.
        EXPECT_EQ(net_resolveHost(row.host, 0, 1, &list), list.count) << row.fault;
        EXPECT_EQ(texts(list), row.expected) << row.fault << ": " << (row.host ? row.host : "null");
    }
    // What a name resolves to is the system's: localhost has 127.0.0.1, and ::1 where /etc/hosts says so.
    NetAddrList local;
    ASSERT_GE(net_resolveHost("localhost", 0, 1, &local), 1u) << "name not resolved";
    std::vector<std::string> got = texts(local);
    EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.1"), got.end());
    // The list never holds more than NET_ADDR_MAX entries, however many the system resolver
    // returns.
    EXPECT_LE(local.count, NET_ADDR_MAX);
}

TEST(Net, AddressTextNeedsRoomForTheLongest) {
    struct Row {
        const char* fault;
        int family;
        const char* text;
    };
    const Row rows[] = {
        {"IPv4 text wrong", AF_INET, "255.255.255.255"},
        {"IPv6 text wrong", AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"IPv6 text not compressed", AF_INET6, "2001:db8::1"},
        {"v4-mapped text wrong", AF_INET6, "::ffff:192.0.2.1"},
    };
    for (const Row& row : rows) {
        sockaddr_storage sa{};
        sa.ss_family = static_cast<sa_family_t>(row.family);
        // sin6_addr and sin_addr sit at different offsets, so the bytes go where the family's own
        // structure keeps them.
        void* bytes = &reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr;
        if (row.family == AF_INET)
            bytes = &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr;
        ASSERT_EQ(inet_pton(row.family, row.text, bytes), 1) << row.text;
        // The length is the size of the family's structure, and 0 for a family without one.
        EXPECT_EQ(net_addrLen(&sa), row.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        // The buffer is 8 bytes larger than the size passed in, leaving room for any write past
        // the stated size.
        char buf[NET_ADDR_TEXT_SIZE + 8];
        ASSERT_EQ(net_addrToString(&sa, buf, NET_ADDR_TEXT_SIZE), 0) << row.fault;
        EXPECT_STREQ(buf, row.text) << row.fault;
        std::memset(buf, '#', sizeof buf);
        // One byte less than NET_ADDR_TEXT_SIZE is refused even for a short text such as
        // 2001:db8::1, so the size is checked against the longest text, not this one.
        EXPECT_EQ(net_addrToString(&sa, buf, NET_ADDR_TEXT_SIZE - 1), -1)
            << row.fault << ": a buffer too small for every address accepted";
        // A refused call must leave the buffer untouched, first byte included.
        EXPECT_EQ(buf[0], '#');
        EXPECT_EQ(net_addrToString(&sa, nullptr, NET_ADDR_TEXT_SIZE), -1);
    }
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    char buf[NET_ADDR_TEXT_SIZE];
    EXPECT_EQ(net_addrToString(&other, buf, sizeof buf), -1) << "a family without address text";
    // AF_UNIX has no address text here, so both calls refuse it.
    EXPECT_EQ(net_addrLen(&other), 0u);
}
