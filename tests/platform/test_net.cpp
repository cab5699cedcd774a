// Resolver and address text.
#include "log_capture.h"

#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

std::uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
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
    for (const Row& row : rows) {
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
    EXPECT_EQ(net_parseDnsList(nullptr, nullptr, nullptr), -1);
}

TEST(Net, ResolveHostGivesIpv4OrZero) {
    LogCapture capture;
    struct Row {
        const char* fault;
        const char* host;
        std::uint32_t expected;
    };
    const Row rows[] = {
        {"address text not taken as it is", "127.0.0.1", ip("127.0.0.1")},
        {"other address text changed", "10.20.30.40", ip("10.20.30.40")},
        {"name not resolved", "localhost", ip("127.0.0.1")},
        {"empty name resolved", "", 0},
        {"null name crashes", nullptr, 0},
        {"unknown name resolved", "no-such-host.invalid", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(net_resolveHost(row.host, 0, 1), row.expected)
            << row.fault << ": " << (row.host ? row.host : "null");
}

TEST(Net, AddressTextNeedsRoomForTheLongest) {
    char buf[32];
    ASSERT_EQ(net_addrToString(ip("255.255.255.255"), buf, 16), 0);
    EXPECT_STREQ(buf, "255.255.255.255");
    ASSERT_EQ(net_addrToString(ip("192.168.1.1"), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "192.168.1.1");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(net_addrToString(ip("1.2.3.4"), buf, 15), -1)
        << "a buffer too small for every address accepted";
    EXPECT_EQ(buf[15], '#');
    EXPECT_EQ(net_addrToString(ip("1.2.3.4"), nullptr, 16), -1);
}
