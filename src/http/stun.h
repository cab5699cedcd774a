// STUN (RFC 5389) as the agent speaks it to learn the address its NAT gives
// its UDP connection-request socket: Binding Requests written with the
// attributes the CWMP NAT traversal adds (CONNECTION-REQUEST-BINDING,
// BINDING-CHANGE), and the server's answers read. Pure functions over byte
// buffers: no socket, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t STUN_HEADER_SIZE = 20;
constexpr std::size_t STUN_TXID_SIZE = 12;
constexpr std::size_t STUN_HMAC_SIZE = 20;
// A message the agent writes or reads. RFC 5389 keeps messages below the
// 576-byte IPv4 minimum MTU when the path MTU is unknown; a larger answer is
// no answer to our small request.
constexpr std::size_t STUN_MESSAGE_MAX = 548;
constexpr std::size_t STUN_TEXT_MAX = 127;   // USERNAME, REALM, NONCE: 763 bytes allowed, ours far fewer
constexpr std::uint32_t STUN_MAGIC_COOKIE = 0x2112A442;

constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr std::uint16_t STUN_BINDING_SUCCESS = 0x0101;
constexpr std::uint16_t STUN_BINDING_ERROR = 0x0111;

constexpr std::uint16_t STUN_ATTR_MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t STUN_ATTR_USERNAME = 0x0006;
constexpr std::uint16_t STUN_ATTR_MESSAGE_INTEGRITY = 0x0008;
constexpr std::uint16_t STUN_ATTR_ERROR_CODE = 0x0009;
constexpr std::uint16_t STUN_ATTR_REALM = 0x0014;
constexpr std::uint16_t STUN_ATTR_NONCE = 0x0015;
constexpr std::uint16_t STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020;
constexpr std::uint16_t STUN_ATTR_SOFTWARE = 0x8022;
constexpr std::uint16_t STUN_ATTR_FINGERPRINT = 0x8028;
constexpr std::uint16_t STUN_ATTR_CONNECTION_REQUEST_BINDING = 0xC001;
constexpr std::uint16_t STUN_ATTR_BINDING_CHANGE = 0xC002;

// The value of CONNECTION-REQUEST-BINDING: the trailing space is part of it.
constexpr const char* STUN_CONNECTION_REQUEST_BINDING = "dslforum.org/TR-111 ";

// An address as STUN carries it.
struct StunAddress {
    int family;                // AF_INET or AF_INET6; 0: none
    std::uint8_t addr[16];     // network order; IPv4 in the first 4 bytes
    std::uint16_t port;        // host order
};

// A message being written into a caller's buffer. Every step checks the
// room left; the first that does not fit sets ok false and writes nothing
// more. pad fills attribute padding (RFC 5389 lets it be anything; RFC 5769's
// vectors use spaces).
struct StunWriter {
    std::uint8_t* buf;
    std::size_t cap;
    std::size_t len;
    bool ok;
    std::uint8_t pad;
};

// Starts a message of type with the magic cookie and txid in w's buffer.
void cwmp_stunBegin(StunWriter* w, std::uint16_t type, const std::uint8_t (&txid)[STUN_TXID_SIZE]);
// Appends one attribute of len value bytes, padded to 4 bytes.
void cwmp_stunAddAttr(StunWriter* w, std::uint16_t type, const void* value, std::size_t len);
// Appends MESSAGE-INTEGRITY: HMAC-SHA1 keyed with key over the message so
// far, the header's length counting the attribute itself.
void cwmp_stunAddIntegrity(StunWriter* w, const std::uint8_t* key, std::size_t keyLen);
// Appends FINGERPRINT: CRC-32 of the message so far XOR 0x5354554e.
void cwmp_stunAddFingerprint(StunWriter* w);

// The key of the long-term credential mechanism: MD5(username:realm:password)
// into key (16 bytes). 0, or -1 when OpenSSL fails.
int cwmp_stunLongTermKey(const char* username, const char* realm, const char* password, std::uint8_t (&key)[16]);

// What the agent puts in one Binding Request.
struct StunBindingRequest {
    std::uint8_t txid[STUN_TXID_SIZE];
    bool bindingChange;           // BINDING-CHANGE: the binding differs from the last reported
    const char* username;         // null or empty: no USERNAME and no MESSAGE-INTEGRITY
    const char* realm;            // with nonce: the long-term mechanism's REALM and NONCE
    const char* nonce;
    const std::uint8_t* key;      // MESSAGE-INTEGRITY's key (the password, or the long-term key)
    std::size_t keyLen;
};

// Writes a Binding Request into out (cap bytes): CONNECTION-REQUEST-BINDING,
// BINDING-CHANGE when asked, USERNAME (REALM, NONCE) and MESSAGE-INTEGRITY
// when a username is given, FINGERPRINT last. Its length, or -1 when it does
// not fit (nothing is written past cap).
int cwmp_stunWriteBindingRequest(const StunBindingRequest& req, std::uint8_t* out, std::size_t cap);

// What a read message holds of what the agent uses.
struct StunMessage {
    std::uint16_t type;
    std::uint8_t txid[STUN_TXID_SIZE];
    StunAddress mapped;           // from XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS; family 0: neither
    int errorCode;                // ERROR-CODE's class * 100 + number; 0: none
    char realm[STUN_TEXT_MAX + 1];
    char nonce[STUN_TEXT_MAX + 1];
    char username[STUN_TEXT_MAX + 1];
    bool hasIntegrity;
    bool integrityOk;             // MESSAGE-INTEGRITY matched the key given (false without a key)
    bool hasFingerprint;          // a FINGERPRINT that did not match fails the whole message
};

enum class StunParse { Ok, NotStun, Malformed };

// Reads one STUN message of len bytes (at most STUN_MESSAGE_MAX are taken:
// more is Malformed). NotStun: too short, the two top bits set, or no magic
// cookie (the socket also takes connection requests, which start with
// "GET"). Malformed: a length that disagrees with len, an attribute that
// runs past the end, an address or error code of the wrong size, a text
// too long for its field, a FINGERPRINT that does not match, or an
// attribute after FINGERPRINT. key (keyLen bytes, may be null) checks
// MESSAGE-INTEGRITY; attributes after it but FINGERPRINT are ignored, as the
// RFC says. Never reads past len.
StunParse cwmp_stunParse(const std::uint8_t* msg, std::size_t len, const std::uint8_t* key, std::size_t keyLen,
                         StunMessage* out);

// The address as "host:port" (IPv6 in brackets) into out (size bytes). Its
// length, or -1 when it does not fit or the family is unknown.
int cwmp_stunAddressText(const StunAddress& a, char* out, std::size_t size);
