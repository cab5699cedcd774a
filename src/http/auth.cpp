/*
 * Answers HTTP 401 challenges with Basic or Digest credentials, using OpenSSL's EVP MD5 and random
 * bytes. cwmp_parseAuthInfo walks a WWW-Authenticate value scheme by scheme with schemeAt, and
 * reads each challenge's parameters through parseDigest and readParam. Parameters of challenges
 * that are not kept go to a thread_local scratch DigestInfo. A kept Digest challenge gets a random
 * cnonce and nc "00000001" but no credentials, so cwmp_saveDaInfo must fill those before
 * cwmp_getDigestAuthInfo hashes H(A1) and the request-digest into the header line.
 */
#include "auth.h"

#include "log.h"
#include "textout.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

namespace {

constexpr std::size_t CNONCE_BYTES = 16;

// Chained MD5 over one EVP context, freed in the destructor; final writes the 16-byte digest.
// Copying is deleted so the context is freed only once.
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

// Copies only when the text and its NUL fit, else writes nothing and returns false: with N=9, len
// 8 fits and len 9 fails.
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
    // A null source counts as not fitting.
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
    // The name ends at '=', ',' or a blank. The call fails on an empty or too long name, a missing
    // '=', a too long value or an unclosed quote.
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
            // A backslash takes the next character literally, so "a\"b" yields a"b; a trailing
            // backslash is kept as it is.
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

// Of the qop options offered, "auth" when there; "" when none was offered;
// null when only options the agent cannot answer were (auth-int needs a
// hash of the body, which the header is written before).
const char* chooseQop(const char* offered, bool present)
{
    if (!present)
        return "";
    char token[32];
    // Scans comma or blank separated tokens without case: "auth-int, auth" gives "auth",
    // "auth-int" alone gives null. Tokens of 32 characters or more are skipped.
    for (const char* p = offered; *p;) {
        p += std::strspn(p, ", \t");
        std::size_t len = std::strcspn(p, ", \t");
        if (len > 0 && len < sizeof token) {
            std::memcpy(token, p, len);
            token[len] = '\0';
            if (strcasecmp(token, "auth") == 0)
                return "auth";
        }
        p += len;
    }
    return nullptr;
}

// Where the parameters of challenges the agent does not answer are read to.
DigestInfo& scratchInfo()
{
    // Per thread, so parses running on two threads never write the same scratch.
    thread_local DigestInfo scratch;
    return scratch;
}

bool md5Family(const char* algorithm)
{
    // An absent algorithm counts as MD5.
    return !*algorithm || strcasecmp(algorithm, "MD5") == 0 || strcasecmp(algorithm, "MD5-sess") == 0;
}

bool isTokenChar(char c)
{
    return c > ' ' && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
}

// Where a challenge's scheme stands at p (after blanks and commas): the
// scheme is a token not followed by "=", so an auth-param is never taken for
// a scheme. The scheme's length, or 0 when p holds a parameter.
std::size_t schemeAt(const char* p)
{
    // "Digest realm=x" gives 6; "realm=x" gives 0, because '=' follows the token.
    std::size_t n = 0;
    while (isTokenChar(p[n]))
        ++n;
    const char* q = skipBlanks(p + n);
    return n > 0 && *q != '=' ? n : 0;
}

// The parameters of one Digest challenge from p on, up to the next scheme.
// *next is where reading goes on. 0, or -1 when it cannot be answered.
int parseDigest(const char* p, DigestInfo* info, const char** next)
{
    // value is twice the nonce size, so an over-long value is still read whole and is then refused
    // by copyBounded through ok, not by readParam.
    char name[32], value[DIGEST_NONCE_SIZE * 2];
    bool qopPresent = false, ok = true;
    char qopOffered[DIGEST_QOP_SIZE * 4] = "";
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        // Stops at the next scheme token, which the caller then handles.
        if (!*p || schemeAt(p))
            break;
        p = readParam(p, name, sizeof name, value, sizeof value);
        // A malformed parameter makes the caller's loop end, since *next becomes the end of an
        // empty string.
        if (!p) {
            *next = "";
            return -1;
        }
        if (strcasecmp(name, "realm") == 0)
            ok &= copyBounded(info->realm, value);
        else if (strcasecmp(name, "nonce") == 0)
            ok &= copyBounded(info->nonce, value);
        else if (strcasecmp(name, "qop") == 0) {
            qopPresent = true;
            ok &= copyBounded(qopOffered, value);
        }
        else if (strcasecmp(name, "algorithm") == 0)
            ok &= copyBounded(info->algorithm, value);
        else if (strcasecmp(name, "opaque") == 0) {
            info->hasOpaque = 1;
            ok &= copyBounded(info->opaque, value);
        }
        else if (strcasecmp(name, "stale") == 0)
            info->stale = strcasecmp(value, "true") == 0;
    }
    *next = p;
    const char* qop = chooseQop(qopOffered, qopPresent);
    // A refused challenge still advances *next, and the fields already written to info stay;
    // callers pass a candidate or the scratch, so nothing stored is spoiled.
    if (!ok || !qop || !md5Family(info->algorithm))
        return -1;
    std::strcpy(info->qop, qop);
    return 0;
}

// text as the inside of a quoted-string.
void quoted(TextOut& out, const char* text)
{
    // Stops as soon as the output is full; out.ok then makes the whole line fail.
    for (const char* p = text; *p && out.ok; ++p)
        out.add(*p == '"' || *p == '\\' ? "\\%c" : "%c", *p);
}

} // namespace

void hexEncode(const unsigned char bytes[16], char out[HEX_DIGEST_SIZE])
{
    static const char digits[] = "0123456789abcdef";
    // High nibble first: byte 0xa5 gives "a5".
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    out[32] = '\0';
}

std::size_t base64Encode(const unsigned char* bytes, std::size_t len, char* out)
{
    // EVP_EncodeBlock writes padded Base64 with a NUL and returns the length without it; 5 bytes
    // give 8 characters.
    return static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes, static_cast<int>(len)));
}

bool cwmp_offersOtherThanBasic(const char* challenge)
{
    DigestInfo& skip = scratchInfo();
    for (const char* p = challenge;;) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            return false;
        std::size_t n = schemeAt(p);
        // A parameter with no scheme before it is skipped up to the next comma.
        if (n == 0) {
            const char* rest = std::strchr(p, ',');
            p = rest ? rest : p + std::strlen(p);
            continue;
        }
        if (n != 5 || strncasecmp(p, "Basic", 5) != 0)
            return true;
        // The parse only moves p past Basic's parameters; its result is not used.
        parseDigest(p + n, &skip, &p); // past Basic's parameters
    }
}

int cwmp_parseAuthInfo(const char* challenge, const char* method, const char* uri, DigestInfo* info, int* type)
{
    bool answerable = false;
    const char* p = challenge;
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        std::size_t n = *p ? schemeAt(p) : 0;
        if (n == 0) {
            if (!*p)
                break;
            const char* rest = std::strchr(p, ','); // a parameter without its scheme
            p = rest ? rest : p + std::strlen(p);
            continue;
        }
        const char* params = p + n;
        // Basic is answerable, but it sets *type only when nothing was chosen, so a Digest kept
        // from an earlier header stays.
        if (n == 5 && strncasecmp(p, "Basic", 5) == 0) {
            answerable = true;
            if (*type == AUTH_SCHEME_NONE)
                *type = AUTH_SCHEME_BASIC;
            parseDigest(params, &scratchInfo(), &p); // skip its parameters
            continue;
        }
        // Unknown schemes are skipped over their parameters.
        if (n != 6 || strncasecmp(p, "Digest", 6) != 0) {
            parseDigest(params, &scratchInfo(), &p);
            continue;
        }
        // A fresh candidate, so a challenge that fails leaves *info untouched.
        DigestInfo candidate{};
        if (parseDigest(params, &candidate, &p) != 0 || !copyBounded(candidate.method, method) ||
            !copyBounded(candidate.uri, uri)) {
            LOG_FAIL("Digest challenge not answerable (algorithm, qop or length): %.200s", challenge);
            continue;
        }
        answerable = true;
        // Once a Digest is stored, from this header or an earlier one, later Digest challenges
        // still make the value answerable but do not replace it.
        if (*type == AUTH_SCHEME_DIGEST)
            continue; // the first Digest challenge of equals wins
        unsigned char random[CNONCE_BYTES];
        // With no random client nonce the call fails even when Basic was offered.
        if (RAND_bytes(random, sizeof random) != 1) {
            LOG_FAIL("no random client nonce");
            return AUTH_UNKNOWN_SCHEME;
        }
        char cnonce[HEX_DIGEST_SIZE];
        hexEncode(random, cnonce);
        copyBounded(candidate.cnonce, cnonce);
        // The first use of this nonce; the stored info carries no credentials until
        // cwmp_saveDaInfo runs.
        std::strcpy(candidate.nc, "00000001");
        *info = candidate;
        *type = AUTH_SCHEME_DIGEST;
    }
    return answerable ? 0 : AUTH_UNKNOWN_SCHEME;
}

int cwmp_saveDaInfo(const char* username, const char* password, DigestInfo* info)
{
    // A missing argument fails before anything is copied; otherwise a password that does not fit
    // can leave the user name already copied.
    if (!username || !password || !info)
        return -1;
    return copyBounded(info->username, username) && copyBounded(info->password, password) ? 0 : -1;
}

void cwmp_digestCalcHA1(const char* algorithm, const char* username, const char* realm, const char* password,
                        const char* nonce, const char* cnonce, char out[HEX_DIGEST_SIZE])
{
    unsigned char ha1[16];
    // H(A1) = MD5(username:realm:password) as hexadecimal text.
    Md5().add(username).add(":").add(realm).add(":").add(password).final(ha1);
    hexEncode(ha1, out);
    if (strcasecmp(algorithm, "MD5-sess") == 0) {
        // MD5-sess hashes the 32 hexadecimal characters of H(A1) with the nonce and cnonce.
        Md5().add(out, 32).add(":").add(nonce).add(":").add(cnonce).final(ha1);
        hexEncode(ha1, out);
    }
    OPENSSL_cleanse(ha1, sizeof ha1);
}

void cwmp_digestCalcResponse(const char* ha1Hex, const char* nonce, const char* nc, const char* cnonce,
                             const char* qop, const char* method, const char* uri, const char* entityHash,
                             char out[HEX_DIGEST_SIZE])
{
    unsigned char ha2[16], response[16];
    char ha2Hex[HEX_DIGEST_SIZE];
    Md5 a2;
    // H(A2) = MD5(method:uri), with the body hash appended only for auth-int.
    a2.add(method).add(":").add(uri);
    if (std::strcmp(qop, "auth-int") == 0)
        a2.add(":").add(entityHash, 32);
    a2.final(ha2);
    hexEncode(ha2, ha2Hex);
    Md5 r;
    r.add(ha1Hex, 32).add(":").add(nonce).add(":");
    // With a qop: MD5(HA1:nonce:nc:cnonce:qop:HA2); without one it is RFC 2069's
    // MD5(HA1:nonce:HA2).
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
    // The hexadecimal H(A1) is derived from the password, so it is wiped once the response is
    // made.
    OPENSSL_cleanse(ha1, sizeof ha1);
    // Quoted strings escape their quotes and backslashes (RFC 7230); the
    // algorithm only when the server named one, qop, nc and cnonce only when
    // it offered a qop (RFC 2069's answer otherwise), opaque as it came.
    TextOut out{dst, static_cast<std::uint32_t>(size)};
    out.add("Authorization: Digest username=\"");
    quoted(out, info->username);
    out.add("\", realm=\"");
    quoted(out, info->realm);
    out.add("\", nonce=\"");
    quoted(out, info->nonce);
    out.add("\", uri=\"");
    quoted(out, info->uri);
    out.add("\"");
    // The algorithm is echoed unquoted, and only when the server named one.
    if (info->algorithm[0])
        out.add(", algorithm=%s", info->algorithm);
    out.add(", response=\"%s\"", response);
    if (info->hasOpaque) {
        out.add(", opaque=\"");
        quoted(out, info->opaque);
        out.add("\"");
    }
    if (info->qop[0])
        out.add(", qop=%s, nc=%s, cnonce=\"%s\"", info->qop, info->nc, info->cnonce);
    out.add("\r\n");
    // Any add that overflowed leaves ok false, so a cut-off header line is never returned.
    return out.ok ? static_cast<int>(out.len) : -1;
}

int cwmp_getBasicAuthInfo(const char* username, const char* password, char* dst, std::size_t size)
{
    // plain holds a user name, a colon and a password of up to DIGEST_USER_SIZE each; encoded
    // holds the Base64 of that whole buffer and its NUL.
    char plain[2 * DIGEST_USER_SIZE + 1];
    char encoded[(sizeof plain + 2) / 3 * 4 + 1];
    int len = std::snprintf(plain, sizeof plain, "%s:%s", username, password);
    // A pair that would be truncated is refused instead of sending a shortened password.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof plain)
        return -1;
    base64Encode(reinterpret_cast<const unsigned char*>(plain), static_cast<std::size_t>(len), encoded);
    OPENSSL_cleanse(plain, sizeof plain); // the password in the clear
    int n = std::snprintf(dst, size, "Authorization: Basic %s\r\n", encoded);
    OPENSSL_cleanse(encoded, sizeof encoded);
    // The length of the line written, or -1 when it did not fit in size.
    return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : n;
}
