#include "auth.h"

#include "log.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

namespace {

constexpr std::size_t CNONCE_BYTES = 16;

struct Md5 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx); }
    Md5& add(const void* data, std::size_t len)
    {
        EVP_DigestUpdate(ctx, data, len);
        return *this;
    }
    Md5& add(const char* text) { return add(text, std::strlen(text)); }
    void final(unsigned char out[16])
    {
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
    }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
};

template <std::size_t N> bool copyBounded(char (&dst)[N], const char* src, std::size_t len)
{
    if (len >= N)
        return false;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

template <std::size_t N> bool copyBounded(char (&dst)[N], const char* src)
{
    return src && copyBounded(dst, src, std::strlen(src));
}

const char* skipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// One auth-param: name "=" (token or quoted-string). The value (escapes
// undone) goes to value. The position after it, or null when malformed.
const char* readParam(const char* p, char* name, std::size_t nameSize, char* value, std::size_t valueSize)
{
    std::size_t n = 0;
    while (*p && *p != '=' && *p != ',' && *p != ' ' && *p != '\t') {
        if (n + 1 >= nameSize)
            return nullptr;
        name[n++] = *p++;
    }
    name[n] = '\0';
    p = skipBlanks(p);
    if (*p != '=' || n == 0)
        return nullptr;
    p = skipBlanks(p + 1);
    std::size_t v = 0;
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {
            if (*p == '\\' && p[1])
                ++p;
            if (v + 1 >= valueSize)
                return nullptr;
            value[v++] = *p;
        }
        if (*p != '"')
            return nullptr;
        ++p;
    } else {
        while (*p && *p != ',' && *p != ' ' && *p != '\t') {
            if (v + 1 >= valueSize)
                return nullptr;
            value[v++] = *p++;
        }
    }
    value[v] = '\0';
    return p;
}

// Of the qop options offered, "auth" when there, else "auth-int", else none.
const char* chooseQop(const char* offered)
{
    bool auth = false, authInt = false;
    char token[32];
    for (const char* p = offered; *p;) {
        p += std::strspn(p, ", \t");
        std::size_t len = std::strcspn(p, ", \t");
        if (len > 0 && len < sizeof token) {
            std::memcpy(token, p, len);
            token[len] = '\0';
            auth = auth || strcasecmp(token, "auth") == 0;
            authInt = authInt || strcasecmp(token, "auth-int") == 0;
        }
        p += len;
    }
    return auth ? "auth" : authInt ? "auth-int" : "";
}

int parseDigest(const char* p, DigestInfo* info)
{
    char name[32], value[DIGEST_NONCE_SIZE * 2];
    for (;;) {
        p = skipBlanks(p);
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            return 0;
        p = readParam(p, name, sizeof name, value, sizeof value);
        if (!p)
            return -1;
        bool fits = true;
        if (strcasecmp(name, "realm") == 0)
            fits = copyBounded(info->realm, value);
        else if (strcasecmp(name, "nonce") == 0)
            fits = copyBounded(info->nonce, value);
        else if (strcasecmp(name, "qop") == 0)
            fits = copyBounded(info->qop, chooseQop(value));
        else if (strcasecmp(name, "algorithm") == 0)
            fits = copyBounded(info->algorithm, value);
        if (!fits)
            return -1;
    }
}

} // namespace

void hexEncode(const unsigned char bytes[16], char out[HEX_DIGEST_SIZE])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    out[32] = '\0';
}

std::size_t base64Encode(const unsigned char* bytes, std::size_t len, char* out)
{
    return static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes, static_cast<int>(len)));
}

int cwmp_parseAuthInfo(const char* challenge, const char* method, const char* uri, DigestInfo* info, int* type)
{
    const char* p = skipBlanks(challenge);
    // Scheme names are case-insensitive (RFC 7235).
    if (strncasecmp(p, "Basic", 5) == 0 && (p[5] == '\0' || p[5] == ' ' || p[5] == '\t')) {
        *type = AUTH_SCHEME_BASIC;
        return 0;
    }
    if (strncasecmp(p, "Digest", 6) != 0 || (p[6] != '\0' && p[6] != ' ' && p[6] != '\t'))
        return AUTH_UNKNOWN_SCHEME;
    std::memset(info, 0, sizeof *info);
    unsigned char random[CNONCE_BYTES];
    char cnonce[HEX_DIGEST_SIZE];
    if (parseDigest(p + 6, info) != 0 || !copyBounded(info->method, method) || !copyBounded(info->uri, uri)) {
        LOG_FAIL("Digest challenge not understood or too long: %s", challenge);
        return AUTH_UNKNOWN_SCHEME;
    }
    if (RAND_bytes(random, sizeof random) != 1) {
        LOG_FAIL("no random client nonce");
        return AUTH_UNKNOWN_SCHEME;
    }
    hexEncode(random, cnonce);
    copyBounded(info->cnonce, cnonce);
    std::strcpy(info->nc, "00000001");
    *type = AUTH_SCHEME_DIGEST;
    return 0;
}

int cwmp_saveDaInfo(const char* username, const char* password, DigestInfo* info)
{
    if (!username || !password || !info)
        return -1;
    return copyBounded(info->username, username) && copyBounded(info->password, password) ? 0 : -1;
}

void cwmp_digestCalcHA1(const char* algorithm, const char* username, const char* realm, const char* password,
                        const char* nonce, const char* cnonce, char out[HEX_DIGEST_SIZE])
{
    unsigned char ha1[16];
    Md5().add(username).add(":").add(realm).add(":").add(password).final(ha1);
    if (std::strcmp(algorithm, "md5-sess") == 0) {
        unsigned char sess[16];
        Md5().add(ha1, sizeof ha1).add(":").add(nonce).add(":").add(cnonce).final(sess);
        std::memcpy(ha1, sess, sizeof ha1);
    }
    hexEncode(ha1, out);
}

void cwmp_digestCalcResponse(const char* ha1Hex, const char* nonce, const char* nc, const char* cnonce,
                             const char* qop, const char* method, const char* uri, const char* entityHash,
                             char out[HEX_DIGEST_SIZE])
{
    unsigned char ha2[16], response[16];
    char ha2Hex[HEX_DIGEST_SIZE];
    Md5 a2;
    a2.add(method).add(":").add(uri);
    if (std::strcmp(qop, "auth-int") == 0)
        a2.add(":").add(entityHash, 32);
    a2.final(ha2);
    hexEncode(ha2, ha2Hex);
    Md5 r;
    r.add(ha1Hex, 32).add(":").add(nonce).add(":");
    if (*qop)
        r.add(nc).add(":").add(cnonce).add(":").add(qop).add(":");
    r.add(ha2Hex, 32).final(response);
    hexEncode(response, out);
}

int cwmp_getDigestAuthInfo(const DigestInfo* info, char* dst, std::size_t size)
{
    char ha1[HEX_DIGEST_SIZE], response[HEX_DIGEST_SIZE];
    const char zeroHash[32] = {};
    cwmp_digestCalcHA1(info->algorithm, info->username, info->realm, info->password, info->nonce, info->cnonce, ha1);
    cwmp_digestCalcResponse(ha1, info->nonce, info->nc, info->cnonce, info->qop, info->method, info->uri, zeroHash,
                            response);
    int n = std::snprintf(dst, size,
                          "Authorization: Digest username=\"%s\", realm=\"%s\", qop=\"%s\", algorithm=\"%s\", "
                          "uri=\"%s\", nonce=\"%s\", nc=%s, cnonce=\"%s\", response=\"%s\"\r\n",
                          info->username, info->realm, info->qop, info->algorithm, info->uri, info->nonce, info->nc,
                          info->cnonce, response);
    return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : n;
}

int cwmp_getBasicAuthInfo(const char* username, const char* password, char* dst, std::size_t size)
{
    char plain[2 * DIGEST_USER_SIZE + 1];
    char encoded[(sizeof plain + 2) / 3 * 4 + 1];
    int len = std::snprintf(plain, sizeof plain, "%s:%s", username, password);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof plain)
        return -1;
    base64Encode(reinterpret_cast<const unsigned char*>(plain), static_cast<std::size_t>(len), encoded);
    OPENSSL_cleanse(plain, sizeof plain); // the password in the clear
    int n = std::snprintf(dst, size, "Authorization: Basic %s\r\n", encoded);
    OPENSSL_cleanse(encoded, sizeof encoded);
    return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : n;
}
