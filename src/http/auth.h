// HTTP client authentication: Basic and Digest (RFC 2617) answers to an
// ACS's or file server's 401 challenge.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t DIGEST_NONCE_SIZE = 200;
constexpr std::size_t DIGEST_CNONCE_SIZE = 200;
constexpr std::size_t DIGEST_USER_SIZE = 256; // the store's longest user name and password
constexpr std::size_t DIGEST_REALM_SIZE = 100;
constexpr std::size_t DIGEST_ALGORITHM_SIZE = 40;
constexpr std::size_t DIGEST_NC_SIZE = 9;
constexpr std::size_t DIGEST_METHOD_SIZE = 20;
constexpr std::size_t DIGEST_QOP_SIZE = 12;
constexpr std::size_t DIGEST_URI_SIZE = 257;
constexpr std::size_t DIGEST_OPAQUE_SIZE = 200;
constexpr std::size_t HEX_DIGEST_SIZE = 33; // 32 hexadecimal characters and a NUL
constexpr std::size_t AUTH_LINE_MAX = 2048; // the longest Authorization line written

enum : int {
    AUTH_SCHEME_NONE = 0,
    AUTH_SCHEME_BASIC = 1,
    AUTH_SCHEME_DIGEST = 2,
    AUTH_UNKNOWN_SCHEME = 1005,
};

// A stored Digest challenge with the credentials to answer it.
struct DigestInfo {
    char nonce[DIGEST_NONCE_SIZE];
    char cnonce[DIGEST_CNONCE_SIZE];
    char username[DIGEST_USER_SIZE];
    char realm[DIGEST_REALM_SIZE];
    char password[DIGEST_USER_SIZE];
    char algorithm[DIGEST_ALGORITHM_SIZE];
    char nc[DIGEST_NC_SIZE];
    char method[DIGEST_METHOD_SIZE];
    char qop[DIGEST_QOP_SIZE]; // empty: the server named no qop (RFC 2069's answer)
    char uri[DIGEST_URI_SIZE];
    char opaque[DIGEST_OPAQUE_SIZE]; // echoed as it came; empty when the server sent none
    std::uint8_t hasOpaque;
    std::uint8_t stale; // the server refused the last answer only for its old nonce
};

// Parses the text after "WWW-Authenticate:": one challenge or several
// separated by commas. Of those the agent can answer (Digest with MD5 or
// MD5-sess and qop auth or none; Basic) the strongest wins, Digest over
// Basic, the first of equals; it replaces what *type and info hold only when
// stronger than *type (AUTH_NONE at first), so the strongest of several
// headers wins too. A Digest challenge fills info with a fresh random client
// nonce. 0 when the value offered a challenge the agent can answer, else
// AUTH_UNKNOWN_SCHEME (auth-int alone, another algorithm or scheme, values
// too long for their fields).
int cwmp_parseAuthInfo(const char* challenge, const char* method, const char* uri, DigestInfo* info, int* type);

// Whether a WWW-Authenticate value offers a scheme other than Basic.
bool cwmp_offersOtherThanBasic(const char* challenge);

// Copies the credentials into info. 0, or -1 when an argument is missing or does not fit.
int cwmp_saveDaInfo(const char* username, const char* password, DigestInfo* info);

// Write "Authorization: ...\r\n" at dst (size bytes with its NUL). Its length, or -1 when it does not fit.
int cwmp_getBasicAuthInfo(const char* username, const char* password, char* dst, std::size_t size);
int cwmp_getDigestAuthInfo(const DigestInfo* info, char* dst, std::size_t size);

// RFC 7616's H(A1) and request-digest, as 32 lowercase hexadecimal
// characters; MD5-sess (any case) hashes the hexadecimal H(A1) with the nonces.
void cwmp_digestCalcHA1(const char* algorithm, const char* username, const char* realm, const char* password,
                        const char* nonce, const char* cnonce, char out[HEX_DIGEST_SIZE]);
void cwmp_digestCalcResponse(const char* ha1Hex, const char* nonce, const char* nc, const char* cnonce,
                             const char* qop, const char* method, const char* uri, const char* entityHash,
                             char out[HEX_DIGEST_SIZE]);

void hexEncode(const unsigned char bytes[16], char out[HEX_DIGEST_SIZE]);
// Standard Base64 with padding, NUL-terminated; out holds 4 * ceil(len / 3) + 1. Its length.
std::size_t base64Encode(const unsigned char* bytes, std::size_t len, char* out);
