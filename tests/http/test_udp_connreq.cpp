// UDP connection requests: the parser's strictness and the judge's
// verdicts over a sequence of datagrams as an ACS (and others) send them.
#include "udp_connreq.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string>

namespace {

// The credentials judge() is configured with; datagram() signs with them unless it is given a
// signature.
constexpr const char* USER = "acs";
constexpr const char* PASSWORD = "pw-of-the-acs";

// HMAC-SHA1 keyed with the password over ts, id, un and cn, joined with no separator. The 20-byte
// MAC becomes 40 lowercase hex digits, the form the parser accepts for sig.
std::string hexSig(const std::string& ts, const std::string& id, const std::string& un, const std::string& cn,
                   const char* password = PASSWORD)
{
    std::string text = ts + id + un + cn;
    unsigned char mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), password, static_cast<int>(std::string(password).size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
    std::string hex;
    for (unsigned char b : mac) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Builds a GET with an absolute http URI, the five fields in the order ts, id, un, cn, sig, one
// Host header and the closing blank line. An empty sig means a correct signature made with
// PASSWORD, so cases pass their own sig only to break it.
std::string datagram(const std::string& ts, const std::string& id, const std::string& un = USER,
                     const std::string& cn = "cn0017", const std::string& sig = "")
{
    std::string s = sig.empty() ? hexSig(ts, id, un, cn) : sig;
    return "GET http://198.51.100.7:7547?ts=" + ts + "&id=" + id + "&un=" + un + "&cn=" + cn + "&sig=" + s +
           " HTTP/1.1\r\nHost: 198.51.100.7:7547\r\n\r\n";
}

// The configured user and password are always USER and PASSWORD. The history carries over between
// calls, so what one call records decides later verdicts.
UdpConnReqVerdict judge(const std::string& d, UdpConnReqHistory* h)
{
    return cwmp_judgeUdpConnReq(d.data(), d.size(), USER, PASSWORD, h);
}

TEST(UdpConnReq, SignatureIsHmacSha1OverTsIdUnCn)
{
    // The signature from Python's hmac module, not from the code under test.
    std::string d = datagram("1700000000", "abc1", USER, "cn0017", "79636a5a5a73b5a328a3766969d6c18659131128");
    UdpConnReqHistory h{};
    // A fresh history has seen nothing, so a correctly signed datagram must be Accepted.
    EXPECT_EQ(judge(d, &h), UdpConnReqVerdict::Accepted);
}

// One history, the datagrams in the order they come: an ACS's request and
// its copies, then what strangers and replayers send.
TEST(UdpConnReq, VerdictsInSequence)
{
    // first and second differ both in id and in timestamp, 1700000100 before 1700000200.
    std::string first = datagram("1700000100", "r1");
    std::string second = datagram("1700000200", "r2");
    struct Case {
        const char* name;
        std::string data;
        UdpConnReqVerdict want;
    } cases[] = {
        {"good", first, UdpConnReqVerdict::Accepted},
        {"second copy", first, UdpConnReqVerdict::Copy},
        {"third copy", first, UdpConnReqVerdict::Copy},
        {"next request, later ts", second, UdpConnReqVerdict::Accepted},
        {"replay of the first", first, UdpConnReqVerdict::Older},
        {"new id, older timestamp", datagram("1700000150", "r3"), UdpConnReqVerdict::Older},
        {"same timestamp, new id", datagram("1700000200", "r4"), UdpConnReqVerdict::Accepted},
        {"wrong signature", datagram("1700000300", "r5", USER, "cn0017", std::string(40, 'a')),
         UdpConnReqVerdict::WrongSignature},
        {"signed with another password", datagram("1700000300", "r5", USER, "cn0017",
                                                   hexSig("1700000300", "r5", USER, "cn0017", "guess")),
         UdpConnReqVerdict::WrongSignature},
        {"signature of other fields", datagram("1700000300", "r5", USER, "cn0017", hexSig("1700000300", "r6", USER, "cn0017")),
         UdpConnReqVerdict::WrongSignature},
        {"wrong user", datagram("1700000300", "r5", "admin"), UdpConnReqVerdict::WrongUser},
        {"user a prefix of ours", datagram("1700000300", "r5", "ac"), UdpConnReqVerdict::WrongUser},
        {"malformed", "GET / HTTP/1.1\r\n\r\n", UdpConnReqVerdict::Malformed},
        {"oversize", datagram("1700000300", "r5") + std::string(UDP_CONN_REQ_MAX, ' '), UdpConnReqVerdict::Oversize},
        {"good after all that", datagram("1700000300", "r5"), UdpConnReqVerdict::Accepted},
    };
    // The cases share this history in order. A repeat of an accepted datagram is Copy. A timestamp
    // below the newest accepted one is Older, even with a new id. An equal timestamp with a new id
    // is Accepted. The last case, id r5 at 1700000300, is Accepted only if none of the refused r5
    // datagrams before it were recorded.
    UdpConnReqHistory h{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpConnReqVerdict got = judge(c.data, &h);
        // The verdict's name is printed on failure to show which verdict came back.
        EXPECT_EQ(got, c.want) << cwmp_udpConnReqVerdictName(got);
    }
}

TEST(UdpConnReq, NoUsernameSetAcceptsNothing)
{
    UdpConnReqHistory h{};
    // With no configured user, a datagram whose un is empty is Malformed, like the empty id in the
    // parser cases. One with un=acs is WrongUser, so an empty setting matches no user.
    std::string d = datagram("1", "x", "", "cn");
    EXPECT_EQ(cwmp_judgeUdpConnReq(d.data(), d.size(), "", PASSWORD, &h), UdpConnReqVerdict::Malformed);
    d = datagram("1", "x");
    EXPECT_EQ(cwmp_judgeUdpConnReq(d.data(), d.size(), "", PASSWORD, &h), UdpConnReqVerdict::WrongUser);
}

TEST(UdpConnReq, ParserIsStrict)
{
    // Forty zeros are valid hex of the right length. Only parsing is tested here, so no signature
    // needs to match.
    const std::string sig = std::string(40, '0');
    const std::string q = "ts=1&id=a&un=u&cn=c&sig=" + sig;
    const std::string host = "\r\nHost: h:1\r\n\r\n";
    struct Case {
        const char* name;
        std::string data;
        bool ok;
    } cases[] = {
        {"well formed", "GET http://h:1?" + q + " HTTP/1.1" + host, true},
        {"path slash, IPv6 host, fields reordered",
         "GET http://[2001:db8::1]:7547/?sig=" + sig + "&cn=c&un=u&id=a&ts=1 HTTP/1.1" + host, true},
        {"escaped username", "GET http://h?ts=1&id=a&un=a%20b&cn=c&sig=" + sig + " HTTP/1.1" + host, true},
        {"other headers too", "GET http://h:1?" + q + " HTTP/1.1\r\nUser-Agent: x\r\nhost: h:1\r\n\r\n", true},
        {"POST", "POST http://h:1?" + q + " HTTP/1.1" + host, false},
        {"relative URI", "GET /?" + q + " HTTP/1.1" + host, false},
        {"https", "GET https://h:1?" + q + " HTTP/1.1" + host, false},
        {"HTTP/1.0", "GET http://h:1?" + q + " HTTP/1.0" + host, false},
        {"no Host", "GET http://h:1?" + q + " HTTP/1.1\r\n\r\n", false},
        {"two Hosts", "GET http://h:1?" + q + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},
        {"bare LF", "GET http://h:1?" + q + " HTTP/1.1\nHost: h:1\n\n", false},
        {"no blank line", "GET http://h:1?" + q + " HTTP/1.1\r\nHost: h:1\r\n", false},
        {"body after the head", "GET http://h:1?" + q + " HTTP/1.1" + host + "x", false},
        {"a field missing", "GET http://h:1?ts=1&id=a&un=u&sig=" + sig + " HTTP/1.1" + host, false},
        {"a field twice", "GET http://h:1?" + q + "&id=b HTTP/1.1" + host, false},
        {"an unknown field", "GET http://h:1?" + q + "&x=1 HTTP/1.1" + host, false},
        {"empty id", "GET http://h:1?ts=1&id=&un=u&cn=c&sig=" + sig + " HTTP/1.1" + host, false},
        {"ts not a number", "GET http://h:1?ts=1a&id=a&un=u&cn=c&sig=" + sig + " HTTP/1.1" + host, false},
        {"ts past 64 bits", "GET http://h:1?ts=18446744073709551616&id=a&un=u&cn=c&sig=" + sig + " HTTP/1.1" + host,
         false},
        {"sig too short", "GET http://h:1?ts=1&id=a&un=u&cn=c&sig=" + sig.substr(1) + " HTTP/1.1" + host, false},
        {"sig not hex", "GET http://h:1?ts=1&id=a&un=u&cn=c&sig=" + std::string(40, 'g') + " HTTP/1.1" + host,
         false},
        {"bad escape", "GET http://h?ts=1&id=a&un=a%2&cn=c&sig=" + sig + " HTTP/1.1" + host, false},
        {"escaped control character", "GET http://h?ts=1&id=a&un=a%0a&cn=c&sig=" + sig + " HTTP/1.1" + host, false},
        {"NUL inside", std::string("GET http://h:1?ts=1\0&id=a", 25) + " HTTP/1.1" + host, false},
        {"id too long", "GET http://h?ts=1&id=" + std::string(65, 'i') + "&un=u&cn=c&sig=" + sig + " HTTP/1.1" + host,
         false},
        {"port of six digits", "GET http://h:123456?" + q + " HTTP/1.1" + host, false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpConnReq r;
        // Parsing alone, with no credentials or history, decides each case.
        EXPECT_EQ(cwmp_parseUdpConnReq(c.data.data(), c.data.size(), &r), c.ok);
        // Every prefix of a well-formed datagram is refused: the parser never
        // takes a cut datagram for a whole one, nor reads past its length.
        for (std::size_t n = 0; c.ok && n < c.data.size(); ++n) {
            EXPECT_FALSE(cwmp_parseUdpConnReq(c.data.data(), n, &r)) << n;
        }
    }
}

} // namespace
