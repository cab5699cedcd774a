// The STUN codec: Binding Requests written, answers read (RFC 5389).
#include "stun.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// Xored into the CRC-32 of the message to form the FINGERPRINT value, the same way when one is
// written and when one is checked.
constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554e;
constexpr std::size_t ATTR_HEADER = 4;
// Wire sizes of whole attributes: 4 bytes of type and length plus the value. The writer counts
// these into the header's length before it appends MESSAGE-INTEGRITY or FINGERPRINT.
constexpr std::size_t INTEGRITY_ATTR = ATTR_HEADER + STUN_HMAC_SIZE;
constexpr std::size_t FINGERPRINT_ATTR = ATTR_HEADER + 4;

// Fields are big-endian: the bytes 0x01 0x02 read as 0x0102.
std::uint16_t get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// CRC-32 as ISO 3309 and zlib compute it (the one FINGERPRINT names).
std::uint32_t crc32(const std::uint8_t* p, std::size_t len)
{
    // Reflected CRC, one bit at a time. 0u - (crc & 1u) is all ones when the low bit is set and
    // zero otherwise, so the polynomial is xored in only then, with no branch.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// HMAC-SHA1 of the first len bytes of msg, with the header's length field
// set to bodyLen (the message as it stood when the integrity was added).
bool integrityOf(const std::uint8_t* msg, std::size_t len, std::size_t bodyLen, const std::uint8_t* key,
                 std::size_t keyLen, std::uint8_t (&mac)[STUN_HMAC_SIZE])
{
    std::uint8_t head[STUN_HEADER_SIZE];
    std::memcpy(head, msg, sizeof head);
    // The HMAC must see the length the message had once MESSAGE-INTEGRITY was added, while the
    // bytes hashed stop before that attribute. So the header is hashed with bodyLen, not with the
    // caller's current length field.
    put16(head + 2, static_cast<std::uint16_t>(bodyLen));
    unsigned macLen = 0;
    // Two pieces, so the caller's message keeps its own length field.
    std::uint8_t copy[STUN_MESSAGE_MAX];
    // Both callers pass a len of at least STUN_HEADER_SIZE (the writer's length, or the parser's
    // offset). Anything longer than STUN_MESSAGE_MAX fails here instead of overrunning copy.
    if (len > sizeof copy)
        return false;
    std::memcpy(copy, head, sizeof head);
    std::memcpy(copy + sizeof head, msg + sizeof head, len - sizeof head);
    // Fails as well when the digest is not exactly STUN_HMAC_SIZE bytes. The copy is wiped
    // whatever the result.
    bool ok = HMAC(EVP_sha1(), key, static_cast<int>(keyLen), copy, len, mac, &macLen) && macLen == STUN_HMAC_SIZE;
    OPENSSL_cleanse(copy, sizeof copy);
    return ok;
}

// An address attribute's value (len bytes at v); xored with the cookie and
// txid (msg's header) for XOR-MAPPED-ADDRESS. false when its size or family is wrong.
bool readAddress(const std::uint8_t* v, std::size_t len, const std::uint8_t* msg, bool xored, StunAddress* a)
{
    if (len < 4)
        return false;
    // Family byte 0x01 means 4 address bytes and 0x02 means 16. The value must be exactly 4 bytes
    // longer, e.g. 8 bytes for IPv4; any other family or size is malformed.
    std::size_t addrLen = v[1] == 0x01 ? 4 : v[1] == 0x02 ? 16 : 0;
    if (addrLen == 0 || len != 4 + addrLen)
        return false;
    *a = StunAddress{};
    a->family = addrLen == 4 ? AF_INET : AF_INET6;
    a->port = get16(v + 2);
    std::memcpy(a->addr, v + 4, addrLen);
    if (xored) {
        // The port is xored with the cookie's upper 16 bits. An IPv4 address uses only the 4
        // cookie bytes; an IPv6 one also uses all 12 bytes of the transaction ID.
        a->port ^= static_cast<std::uint16_t>(STUN_MAGIC_COOKIE >> 16);
        for (std::size_t i = 0; i < addrLen; ++i)
            a->addr[i] ^= msg[4 + i]; // the cookie, then the transaction ID
    }
    return true;
}

bool readText(const std::uint8_t* v, std::size_t len, char (&out)[STUN_TEXT_MAX + 1])
{
    // Text longer than STUN_TEXT_MAX makes the whole message malformed; it is never cut short.
    if (len > STUN_TEXT_MAX)
        return false;
    std::memcpy(out, v, len);
    out[len] = '\0';
    return true;
}

// One attribute of the message read into out. false when it is malformed.
bool readAttr(std::uint16_t type, const std::uint8_t* v, std::size_t len, const std::uint8_t* msg, StunMessage* out)
{
    switch (type) {
    case STUN_ATTR_XOR_MAPPED_ADDRESS: return readAddress(v, len, msg, true, &out->mapped);
    case STUN_ATTR_MAPPED_ADDRESS: {
        // XOR-MAPPED-ADDRESS wins: some NATs rewrite the plain one in transit.
        StunAddress a;
        if (!readAddress(v, len, msg, false, &a))
            return false;
        // Family 0 means no address was read yet. XOR-MAPPED-ADDRESS always overwrites, and the
        // plain one only fills an empty slot, so the result does not depend on the order of the
        // attributes.
        if (out->mapped.family == 0)
            out->mapped = a;
        return true;
    }
    case STUN_ATTR_ERROR_CODE:
        // The class is the low 3 bits of byte 2 and must be 3 to 6; the number byte must be 0 to
        // 99. Class 4 with number 1 gives 401.
        if (len < 4 || (v[2] & 7) < 3 || (v[2] & 7) > 6 || v[3] > 99)
            return false;
        out->errorCode = (v[2] & 7) * 100 + v[3];
        return true;
    case STUN_ATTR_REALM: return readText(v, len, out->realm);
    case STUN_ATTR_NONCE: return readText(v, len, out->nonce);
    case STUN_ATTR_USERNAME: return readText(v, len, out->username);
    default: return true; // comprehension-optional or unknown: nothing the agent needs
    }
}

} // namespace

void cwmp_stunBegin(StunWriter* w, std::uint16_t type, const std::uint8_t (&txid)[STUN_TXID_SIZE])
{
    w->len = 0;
    // A buffer too small for the header starts the writer failed. Every later add checks ok first,
    // so one failure carries through to the final -1.
    w->ok = w->cap >= STUN_HEADER_SIZE;
    if (!w->ok)
        return;
    put16(w->buf, type);
    put16(w->buf + 2, 0);
    put32(w->buf + 4, STUN_MAGIC_COOKIE);
    std::memcpy(w->buf + 8, txid, STUN_TXID_SIZE);
    w->len = STUN_HEADER_SIZE;
}

void cwmp_stunAddAttr(StunWriter* w, std::uint16_t type, const void* value, std::size_t len)
{
    // Values are padded to a multiple of 4 with w->pad bytes, e.g. len 5 takes 8 bytes.
    std::size_t padded = (len + 3) & ~std::size_t{3};
    // len never exceeds cap while ok holds, so cap - len cannot wrap.
    if (!w->ok || len > 0xFFFF || w->cap - w->len < ATTR_HEADER + padded) {
        w->ok = false;
        return;
    }
    std::uint8_t* p = w->buf + w->len;
    put16(p, type);
    put16(p + 2, static_cast<std::uint16_t>(len));
    if (len)
        std::memcpy(p + ATTR_HEADER, value, len);
    std::memset(p + ATTR_HEADER + len, w->pad, padded - len);
    w->len += ATTR_HEADER + padded;
    // Rewritten after each attribute, so the header always counts the body written so far.
    put16(w->buf + 2, static_cast<std::uint16_t>(w->len - STUN_HEADER_SIZE));
}

void cwmp_stunAddIntegrity(StunWriter* w, const std::uint8_t* key, std::size_t keyLen)
{
    if (!w->ok || w->cap - w->len < INTEGRITY_ATTR) {
        w->ok = false;
        return;
    }
    std::uint8_t mac[STUN_HMAC_SIZE];
    // The length given already includes the integrity attribute about to be appended.
    if (!integrityOf(w->buf, w->len, w->len - STUN_HEADER_SIZE + INTEGRITY_ATTR, key, keyLen, mac)) {
        w->ok = false;
        return;
    }
    cwmp_stunAddAttr(w, STUN_ATTR_MESSAGE_INTEGRITY, mac, sizeof mac);
}

void cwmp_stunAddFingerprint(StunWriter* w)
{
    if (!w->ok || w->cap - w->len < FINGERPRINT_ATTR) {
        w->ok = false;
        return;
    }
    // The length is set ahead to count the fingerprint, so the CRC covers a header that matches
    // the finished message. The cwmp_stunAddAttr call below writes the same value again.
    put16(w->buf + 2, static_cast<std::uint16_t>(w->len - STUN_HEADER_SIZE + FINGERPRINT_ATTR));
    std::uint8_t crc[4];
    put32(crc, crc32(w->buf, w->len) ^ FINGERPRINT_XOR);
    cwmp_stunAddAttr(w, STUN_ATTR_FINGERPRINT, crc, sizeof crc);
}

int cwmp_stunLongTermKey(const char* username, const char* realm, const char* password, std::uint8_t (&key)[16])
{
    // Room for three texts of STUN_TEXT_MAX, two colons and the NUL. A longer result fails rather
    // than hashing a truncated text.
    char text[3 * (STUN_TEXT_MAX + 1) + 2];
    int n = std::snprintf(text, sizeof text, "%s:%s:%s", username, realm, password);
    unsigned len = 0;
    // The long-term key is MD5 of "username:realm:password", exactly 16 bytes.
    bool ok = n > 0 && static_cast<std::size_t>(n) < sizeof text &&
              EVP_Digest(text, static_cast<std::size_t>(n), key, &len, EVP_md5(), nullptr) == 1 && len == 16;
    OPENSSL_cleanse(text, sizeof text);
    return ok ? 0 : -1;
}

int cwmp_stunWriteBindingRequest(const StunBindingRequest& req, std::uint8_t* out, std::size_t cap)
{
    StunWriter w{out, cap, 0, true, 0};
    cwmp_stunBegin(&w, STUN_BINDING_REQUEST, req.txid);
    cwmp_stunAddAttr(&w, STUN_ATTR_CONNECTION_REQUEST_BINDING, STUN_CONNECTION_REQUEST_BINDING,
                     std::strlen(STUN_CONNECTION_REQUEST_BINDING));
    if (req.bindingChange)
        cwmp_stunAddAttr(&w, STUN_ATTR_BINDING_CHANGE, nullptr, 0);
    // Integrity is added only with a username, and REALM and NONCE only when both are non-empty.
    // FINGERPRINT is added to every request and always comes last.
    if (req.username && req.username[0]) {
        cwmp_stunAddAttr(&w, STUN_ATTR_USERNAME, req.username, std::strlen(req.username));
        if (req.realm && req.realm[0] && req.nonce && req.nonce[0]) {
            cwmp_stunAddAttr(&w, STUN_ATTR_REALM, req.realm, std::strlen(req.realm));
            cwmp_stunAddAttr(&w, STUN_ATTR_NONCE, req.nonce, std::strlen(req.nonce));
        }
        cwmp_stunAddIntegrity(&w, req.key, req.keyLen);
    }
    cwmp_stunAddFingerprint(&w);
    return w.ok ? static_cast<int>(w.len) : -1;
}

StunParse cwmp_stunParse(const std::uint8_t* msg, std::size_t len, const std::uint8_t* key, std::size_t keyLen,
                         StunMessage* out)
{
    *out = StunMessage{};
    // These checks separate data that is not STUN at all from a broken STUN message: the top two
    // bits of the first byte must be clear and the cookie must match.
    if (len < STUN_HEADER_SIZE || (msg[0] & 0xC0) != 0 || get32(msg + 4) != STUN_MAGIC_COOKIE)
        return StunParse::NotStun;
    // The header length must count exactly the bytes after the header, and the total must be a
    // multiple of 4.
    if (len > STUN_MESSAGE_MAX || get16(msg + 2) != len - STUN_HEADER_SIZE || (len & 3) != 0)
        return StunParse::Malformed;
    out->type = get16(msg);
    std::memcpy(out->txid, msg + 8, STUN_TXID_SIZE);
    std::size_t at = STUN_HEADER_SIZE;
    while (at < len) {
        if (len - at < ATTR_HEADER)
            return StunParse::Malformed;
        std::uint16_t type = get16(msg + at);
        std::size_t vlen = get16(msg + at + 2);
        std::size_t padded = (vlen + 3) & ~std::size_t{3};
        // The padded value must fit in what remains; otherwise the loop would read past len.
        if (len - at - ATTR_HEADER < padded)
            return StunParse::Malformed;
        const std::uint8_t* v = msg + at + ATTR_HEADER;
        if (type == STUN_ATTR_FINGERPRINT) {
            // FINGERPRINT must be the last attribute. Its CRC covers every byte before it, with
            // the header length as received, which already counts the fingerprint, just as the
            // writer computed it.
            if (vlen != 4 || at + FINGERPRINT_ATTR != len)
                return StunParse::Malformed;
            if (get32(v) != (crc32(msg, at) ^ FINGERPRINT_XOR))
                return StunParse::Malformed;
            out->hasFingerprint = true;
        } else if (out->hasIntegrity) {
            // After MESSAGE-INTEGRITY only FINGERPRINT counts.
        } else if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
            if (vlen != STUN_HMAC_SIZE)
                return StunParse::Malformed;
            out->hasIntegrity = true;
            std::uint8_t mac[STUN_HMAC_SIZE];
            // Without a key, integrityOk stays false. The length hashed counts through this
            // attribute and ignores a FINGERPRINT after it. CRYPTO_memcmp compares in time
            // independent of where the bytes differ.
            out->integrityOk = key && integrityOf(msg, at, at - STUN_HEADER_SIZE + INTEGRITY_ATTR, key, keyLen, mac) &&
                               CRYPTO_memcmp(mac, v, STUN_HMAC_SIZE) == 0;
        } else if (!readAttr(type, v, vlen, msg, out)) {
            return StunParse::Malformed;
        }
        at += ATTR_HEADER + padded;
    }
    // Ok says nothing about authenticity: callers must check hasIntegrity and integrityOk
    // themselves.
    return StunParse::Ok;
}

int cwmp_stunAddressText(const StunAddress& a, char* out, std::size_t size)
{
    char host[INET6_ADDRSTRLEN];
    if ((a.family != AF_INET && a.family != AF_INET6) || !inet_ntop(a.family, a.addr, host, sizeof host))
        return -1;
    // An IPv6 address goes in brackets so the port's colon stays distinct, e.g. "[::1]:5000".
    // Returns -1 when out cannot hold the whole text.
    int n = std::snprintf(out, size, a.family == AF_INET6 ? "[%s]:%u" : "%s:%u", host, a.port);
    return n > 0 && static_cast<std::size_t>(n) < size ? n : -1;
}
