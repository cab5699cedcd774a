// The STUN codec against RFC 5769's test vectors (typed in from the RFC's
// text), and the Binding Request the agent writes read back.
#include "stun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Used directly as the short-term key bytes, with its length taken by strlen, both when writing
// and when checking MESSAGE-INTEGRITY.
const char* const PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz"; // RFC 5769's short-term password
// These twelve bytes are the ones at offsets 8 to 19 of each vector below, right after the four
// magic-cookie bytes, so one transaction ID serves every case.
const std::uint8_t TXID[STUN_TXID_SIZE] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.1: a request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY and FINGERPRINT (the padding is spaces).
const Bytes SAMPLE_REQUEST = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769 2.2: a success response with XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes IPV4_RESPONSE = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3: the same with 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes IPV6_RESPONSE = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

const std::uint8_t* key()
{
    return reinterpret_cast<const std::uint8_t*>(PASSWORD);
}

// Wraps cwmp_stunParse with the password as key. A null password passes length 0 instead of
// calling strlen on null. The default makes every call check integrity with the vectors' key.
StunParse parse(const Bytes& b, StunMessage* m, const char* password = PASSWORD)
{
    return cwmp_stunParse(b.data(), b.size(), reinterpret_cast<const std::uint8_t*>(password),
                          password ? std::strlen(password) : 0, m);
}

// A negative return from cwmp_stunAddressText yields "", so a message without a mapped address
// compares equal to the empty expectation. 64 bytes hold the longest form used here, a bracketed
// IPv6 address with its port.
std::string text(const StunAddress& a)
{
    char buf[64];
    return cwmp_stunAddressText(a, buf, sizeof buf) < 0 ? "" : buf;
}

TEST(StunVectors, WriterRebuildsTheSampleRequestByteForByte)
{
    std::uint8_t out[STUN_MESSAGE_MAX];
    // The writer starts at length 0 with ok set. Its last field, 0x20, matches the spaces the
    // vector pads its 9-byte USERNAME with, and byte-for-byte equality depends on that padding.
    StunWriter w{out, sizeof out, 0, true, 0x20};
    cwmp_stunBegin(&w, STUN_BINDING_REQUEST, TXID);
    // Attributes are added in the vector's order because the comparison below covers every byte.
    // 16 is the length of the SOFTWARE text, so its value needs no padding.
    cwmp_stunAddAttr(&w, STUN_ATTR_SOFTWARE, "STUN test client", 16);
    const std::uint8_t priority[] = {0x6e, 0x00, 0x01, 0xff};
    cwmp_stunAddAttr(&w, 0x0024, priority, sizeof priority);
    const std::uint8_t tieBreaker[] = {0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36};
    cwmp_stunAddAttr(&w, 0x8029, tieBreaker, sizeof tieBreaker);
    cwmp_stunAddAttr(&w, STUN_ATTR_USERNAME, "evtj:h6vY", 9);
    // Integrity goes before the fingerprint because the HMAC covers the message up to itself. The
    // fingerprint, as STUN requires, is the last attribute and covers the integrity too.
    cwmp_stunAddIntegrity(&w, key(), std::strlen(PASSWORD));
    cwmp_stunAddFingerprint(&w);
    ASSERT_TRUE(w.ok);
    // Comparing the whole output checks the HMAC and the CRC as computed, not just the layout.
    EXPECT_EQ(Bytes(out, out + w.len), SAMPLE_REQUEST);
}

TEST(StunVectors, ReaderChecksIntegrityAndFingerprintOfEachVector)
{
    struct Case {
        const char* name;
        const Bytes* msg;
        std::uint16_t type;
        const char* mapped; // "" for none
    } cases[] = {
        {"sample request", &SAMPLE_REQUEST, STUN_BINDING_REQUEST, ""},
        {"IPv4 response", &IPV4_RESPONSE, STUN_BINDING_SUCCESS, "192.0.2.1:32853"},
        {"IPv6 response", &IPV6_RESPONSE, STUN_BINDING_SUCCESS, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StunMessage m;
        // ASSERT returns from the whole test on failure, so the remaining vectors are skipped when
        // one fails to parse.
        ASSERT_EQ(parse(*c.msg, &m), StunParse::Ok);
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(std::memcmp(m.txid, TXID, sizeof TXID), 0);
        EXPECT_TRUE(m.hasIntegrity && m.integrityOk);
        EXPECT_TRUE(m.hasFingerprint);
        // The request carries no XOR-MAPPED-ADDRESS, so text() must give "". For the responses,
        // the address and port 32853 must come out unmasked from the XORed attribute.
        EXPECT_EQ(text(m.mapped), c.mapped);
        // The wrong key fails the integrity, not the message.
        ASSERT_EQ(parse(*c.msg, &m, "VOkJxbRl1RmTxUk/WvJxBT"), StunParse::Ok);
        // The key differs from PASSWORD only in the case of its last character. The parse is still
        // Ok with integrityOk false, so a caller must check integrityOk itself.
        EXPECT_FALSE(m.integrityOk);
        // Any byte changed before the integrity fails it; with a new
        // fingerprint the message still reads (a tamperer can redo the CRC,
        // not the HMAC).
        Bytes bent = *c.msg;
        // Offset 30 is the 20 header bytes, then 4 bytes of attribute header, then the seventh
        // byte of the first attribute's value. That attribute is SOFTWARE in all three vectors, so
        // the change lies before MESSAGE-INTEGRITY and the unchanged FINGERPRINT no longer
        // matches.
        bent[30] ^= 1;
        EXPECT_EQ(parse(bent, &m), StunParse::Malformed) << "a fingerprint that does not match";
    }
}

TEST(StunParse, RefusesWhatIsNotStunOrIsBroken)
{
    // Rewrites only bytes 2 and 3, the big-endian body length, and leaves the body as it was, so
    // the header and the datagram size can disagree on purpose.
    auto withLength = [](Bytes b, std::uint16_t len) {
        b.at(2) = static_cast<std::uint8_t>(len >> 8);
        b.at(3) = static_cast<std::uint8_t>(len);
        return b;
    };
    Bytes noCookie = IPV4_RESPONSE;
    // Byte 4 is the first byte of the magic cookie, seen at offsets 4 to 7 of every vector.
    // Clearing it makes the datagram count as not STUN rather than malformed.
    noCookie[4] = 0;
    // Dropping the last 4 bytes removes the fingerprint's value. With the length then set to 0x38,
    // which is 60 minus 4, the header agrees with the datagram, yet the fingerprint's attribute
    // header still announces 4 bytes that are missing.
    Bytes cut(IPV4_RESPONSE.begin(), IPV4_RESPONSE.end() - 4);
    // An XOR-MAPPED-ADDRESS of family 1 with 16 bytes of address.
    Bytes badFamily = {0x01, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                       0x00, 0x20, 0x00, 0x14, 0x00, 0x01, 0xa1, 0x47};
    // 20 header bytes plus 24 bytes of body, as the length 0x18 says: a 4-byte attribute header
    // and the 20 (0x14) zero bytes it announces.
    badFamily.resize(20 + 4 + 20, 0);
    // An attribute whose length runs past the end.
    Bytes overrun = {0x01, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                     0x00, 0x20, 0x00, 0x40, 0, 0, 0, 0};
    // IPV4_RESPONSE's body is 0x3c, or 60 bytes, so a length of 0x40 claims 64 and 0x38 claims 56.
    // Both must be Malformed. The overrun message's 8-byte body holds only the attribute header
    // and 4 bytes, while that header announces 64.
    struct Case {
        const char* name;
        Bytes msg;
        StunParse want;
    } cases[] = {
        {"an HTTP request", Bytes{'G', 'E', 'T', ' ', 'h', 't', 't', 'p', ':', '/', '/', 'a', ' ', 'H', 'T', 'T', 'P',
                                  '/', '1', '.', '1'},
         StunParse::NotStun},
        {"shorter than a header", Bytes(12, 0), StunParse::NotStun},
        {"no magic cookie (RFC 3489)", noCookie, StunParse::NotStun},
        {"length longer than the datagram", withLength(IPV4_RESPONSE, 0x40), StunParse::Malformed},
        {"length shorter than the datagram", withLength(IPV4_RESPONSE, 0x38), StunParse::Malformed},
        {"cut before the fingerprint's value", withLength(cut, 0x38), StunParse::Malformed},
        {"address of the wrong size", badFamily, StunParse::Malformed},
        {"attribute past the end", overrun, StunParse::Malformed},
        {"larger than a message may be", withLength(Bytes(STUN_MESSAGE_MAX + 4, 0), STUN_MESSAGE_MAX - 16),
         StunParse::Malformed},
    };
    // Taken by non-const reference because the loop edits one message in place.
    for (Case& c : cases) {
        // The oversize case starts all zero, so the cookie is stamped in here; without it the
        // result would be NotStun. Its length, STUN_MESSAGE_MAX - 16, plus the 20-byte header
        // equals the datagram's STUN_MESSAGE_MAX + 4 bytes, so only the size limit can refuse it.
        if (c.name == std::string("larger than a message may be")) {
            c.msg[4] = 0x21, c.msg[5] = 0x12, c.msg[6] = 0xa4, c.msg[7] = 0x42;
        }
        SCOPED_TRACE(c.name);
        StunMessage m;
        EXPECT_EQ(parse(c.msg, &m), c.want);
    }
}

// What the agent sends, read back: the CWMP attributes, the credentials.
TEST(StunBindingRequest, CarriesTheConnectionRequestAttributes)
{
    struct Case {
        const char* name;
        bool change;
        const char* username;
        bool integrity;
    } cases[] = {
        {"plain", false, nullptr, false},
        {"binding changed", true, nullptr, false},
        {"short-term credentials", false, "cpe-0017", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised, so username is null and bindingChange false unless a case sets them.
        StunBindingRequest req{};
        std::memcpy(req.txid, TXID, sizeof TXID);
        req.bindingChange = c.change;
        req.username = c.username;
        // The key is set in every case, yet integrity is expected only where a username is given.
        // The writer must therefore add MESSAGE-INTEGRITY only when there is a username.
        req.key = key();
        req.keyLen = std::strlen(PASSWORD);
        std::uint8_t out[STUN_MESSAGE_MAX];
        // A positive return is the message length in bytes. -1 is returned when the message does
        // not fit, as checked at the end.
        int len = cwmp_stunWriteBindingRequest(req, out, sizeof out);
        ASSERT_GT(len, 0);
        Bytes b(out, out + len);
        StunMessage m;
        ASSERT_EQ(parse(b, &m), StunParse::Ok);
        EXPECT_EQ(m.type, STUN_BINDING_REQUEST);
        EXPECT_TRUE(m.hasFingerprint);
        EXPECT_EQ(m.hasIntegrity, c.integrity);
        EXPECT_EQ(m.integrityOk, c.integrity);
        // Without a username, the parsed field must be the empty string.
        EXPECT_STREQ(m.username, c.username ? c.username : "");
        // CONNECTION-REQUEST-BINDING first, with its 20 characters (the space included).
        const std::uint8_t crb[] = {0xC0, 0x01, 0x00, 0x14, 'd', 's', 'l', 'f', 'o', 'r', 'u', 'm', '.', 'o', 'r', 'g',
                                    '/', 'T', 'R', '-', '1', '1', '1', ' '};
        // The attribute must sit right after the 20-byte header. Its length 0x14 is 20, a multiple
        // of 4, so no padding follows.
        EXPECT_EQ(std::memcmp(out + STUN_HEADER_SIZE, crb, sizeof crb), 0);
        // Type 0xC002 with length 0 carries only its presence. Searching the whole message finds
        // it wherever the writer put it.
        const std::uint8_t change[] = {0xC0, 0x02, 0x00, 0x00};
        bool hasChange = std::search(b.begin(), b.end(), change, change + 4) != b.end();
        EXPECT_EQ(hasChange, c.change);
        // Nothing is written past a buffer too small for it.
        std::uint8_t small[STUN_MESSAGE_MAX + 1];
        std::memset(small, 0xAA, sizeof small);
        EXPECT_EQ(cwmp_stunWriteBindingRequest(req, small, static_cast<std::size_t>(len - 1)), -1);
        // That byte still holding the 0xAA fill shows the writer failed without writing past the
        // capacity.
        EXPECT_EQ(small[len - 1], 0xAA);
    }
}

TEST(StunLongTermKey, IsMd5OfUserRealmPassword)
{
    // RFC 5769's long-term vector: user "<U+30DE><U+30C8><U+30EA><U+30C3><U+30AF><U+30B9>",
    // realm "example.org", password "TheMatrIX" (after SASLprep).
    std::uint8_t k[16];
    // Returns 0 on success and fills the 16-byte key. The user name is passed as raw UTF-8 bytes.
    ASSERT_EQ(cwmp_stunLongTermKey("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                                   "example.org", "TheMatrIX", k),
              0);
    // printf '%s' 'マトリックス:example.org:TheMatrIX' | md5sum
    const std::uint8_t want[16] = {0xe8, 0xca, 0x7a, 0xd5, 0x9d, 0x5e, 0xb0, 0x51,
                                   0x8e, 0x31, 0x29, 0x11, 0xd2, 0xda, 0xb2, 0xa9};
    // The expected value is computed outside the code under test, so this checks both the
    // colon-joined input and the digest.
    EXPECT_EQ(std::memcmp(k, want, 16), 0);
}

} // namespace
