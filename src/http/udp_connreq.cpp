// UDP connection requests: one datagram read strictly, then judged.
#include "udp_connreq.h"

#include <cstring>
#include <initializer_list>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

namespace {

// A cursor over the datagram: every step checks what is left and moves
// only when it matched.
struct Cursor {
    const char* p;
    const char* end;
};

bool take(Cursor* c, const char* word)
{
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(c->end - c->p) < n || std::memcmp(c->p, word, n) != 0)
        return false;
    c->p += n;
    return true;
}

bool isDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

bool isAlnum(char ch)
{
    return isDigit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool isUnreserved(char ch)
{
    return isAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

int hexValue(char ch)
{
    if (isDigit(ch))
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Characters a query value may hold as they are: RFC 3986's query set less
// the '&' and '=' that separate the fields, and '%' that starts an escape.
bool isQueryChar(char ch)
{
    return isUnreserved(ch) || (ch != '\0' && std::strchr("!$'()*+,;:@/?", ch) != nullptr);
}

// The URI's authority: a host name or IPv4 address, or an IPv6 address in
// brackets, then an optional port. Only its form is checked: behind a NAT
// the ACS names the NAT's address, not ours.
bool takeAuthority(Cursor* c)
{
    const char* start = c->p;
    if (c->p < c->end && *c->p == '[') {
        while (c->p < c->end && *c->p != ']' && (hexValue(*c->p) >= 0 || *c->p == ':' || *c->p == '.' || *c->p == '['))
            ++c->p;
        if (!take(c, "]") || c->p - start < 3)
            return false;
    } else {
        while (c->p < c->end && (isAlnum(*c->p) || *c->p == '-' || *c->p == '.'))
            ++c->p;
        if (c->p == start)
            return false;
    }
    if (take(c, ":")) {
        const char* digits = c->p;
        while (c->p < c->end && isDigit(*c->p))
            ++c->p;
        if (c->p == digits || c->p - digits > 5)
            return false;
    }
    return true;
}

// One query value, up to '&' or ' ', percent-decoded into out (max
// characters). false for a character outside the set, a bad escape, a
// decoded control character, an empty value or one too long.
bool takeValue(Cursor* c, char* out, std::size_t max)
{
    std::size_t n = 0;
    while (c->p < c->end && *c->p != '&' && *c->p != ' ') {
        char ch = *c->p;
        if (ch == '%') {
            if (c->end - c->p < 3 || hexValue(c->p[1]) < 0 || hexValue(c->p[2]) < 0)
                return false;
            ch = static_cast<char>(hexValue(c->p[1]) * 16 + hexValue(c->p[2]));
            c->p += 3;
        } else if (isQueryChar(ch)) {
            ++c->p;
        } else {
            return false;
        }
        if (n == max || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return false;
        out[n++] = ch;
    }
    out[n] = '\0';
    return n > 0;
}

bool parseTs(const char* text, UdpConnReq* out)
{
    std::size_t n = std::strlen(text);
    if (n >= sizeof out->tsText)
        return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!isDigit(text[i]))
            return false;
        std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out->ts = v;
    std::memcpy(out->tsText, text, n + 1);
    return true;
}

bool parseId(const char* text, UdpConnReq* out)
{
    std::size_t n = std::strlen(text);
    if (n > UDP_CONN_REQ_ID_MAX)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!isUnreserved(text[i]))
            return false;
    std::memcpy(out->id, text, n + 1);
    return true;
}

bool parseSig(const char* text, UdpConnReq* out)
{
    if (std::strlen(text) != UDP_CONN_REQ_SIG_HEX)
        return false;
    for (std::size_t i = 0; i < sizeof out->sig; ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->sig[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// The query: the five fields, each once, in any order, nothing else.
bool takeQuery(Cursor* c, UdpConnReq* out)
{
    static const char* const names[] = {"ts=", "id=", "un=", "cn=", "sig="};
    unsigned seen = 0;
    do {
        std::size_t which = 0;
        while (which < 5 && !take(c, names[which]))
            ++which;
        if (which == 5 || (seen & 1u << which))
            return false;
        seen |= 1u << which;
        char value[UDP_CONN_REQ_TEXT_MAX + 1];
        if (!takeValue(c, value, UDP_CONN_REQ_TEXT_MAX))
            return false;
        bool ok = which == 0 ? parseTs(value, out)
                  : which == 1 ? parseId(value, out)
                  : which == 4 ? parseSig(value, out)
                               : (std::memcpy(which == 2 ? out->un : out->cn, value, std::strlen(value) + 1), true);
        if (!ok)
            return false;
    } while (take(c, "&"));
    return seen == 0x1f;
}

// Header lines up to the blank line that must end the datagram; exactly one
// is Host (its name in any case), with a value.
bool takeHeaders(Cursor* c)
{
    int hosts = 0;
    while (!take(c, "\r\n")) {
        const char* name = c->p;
        while (c->p < c->end && (isAlnum(*c->p) || *c->p == '-'))
            ++c->p;
        std::size_t nameLen = static_cast<std::size_t>(c->p - name);
        if (nameLen == 0 || !take(c, ":"))
            return false;
        bool host = nameLen == 4 && strncasecmp(name, "host", 4) == 0;
        while (c->p < c->end && *c->p == ' ')
            ++c->p;
        const char* value = c->p;
        while (c->p < c->end && static_cast<unsigned char>(*c->p) >= 0x20 && *c->p != 0x7f)
            ++c->p;
        if (!take(c, "\r\n"))
            return false;
        if (host && c->p - value > 2)
            ++hosts;
    }
    return hosts == 1 && c->p == c->end;
}

void hmacOf(const UdpConnReq& r, const char* password, std::uint8_t (&mac)[20])
{
    char text[sizeof r.tsText + sizeof r.id + sizeof r.un + sizeof r.cn];
    std::size_t n = 0;
    for (const char* part : {r.tsText, r.id, r.un, r.cn}) {
        std::size_t k = std::strlen(part);
        std::memcpy(text + n, part, k);
        n += k;
    }
    unsigned len = 0;
    if (!HMAC(EVP_sha1(), password, static_cast<int>(std::strlen(password)), reinterpret_cast<unsigned char*>(text),
              n, mac, &len))
        std::memset(mac, 0, sizeof mac); // matches no 40-digit signature but by chance
    OPENSSL_cleanse(text, sizeof text);
}

bool sameText(const char* a, const char* b)
{
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

} // namespace

bool cwmp_parseUdpConnReq(const char* data, std::size_t len, UdpConnReq* out)
{
    *out = UdpConnReq{};
    if (len > UDP_CONN_REQ_MAX)
        return false;
    Cursor c{data, data + len};
    if (!take(&c, "GET http://") || !takeAuthority(&c))
        return false;
    take(&c, "/");
    return take(&c, "?") && takeQuery(&c, out) && take(&c, " HTTP/1.1\r\n") && takeHeaders(&c);
}

UdpConnReqVerdict cwmp_judgeUdpConnReq(const char* data, std::size_t len, const char* username, const char* password,
                                       UdpConnReqHistory* history)
{
    if (len > UDP_CONN_REQ_MAX)
        return UdpConnReqVerdict::Oversize;
    UdpConnReq r;
    if (!cwmp_parseUdpConnReq(data, len, &r))
        return UdpConnReqVerdict::Malformed;
    // No username set authenticates nobody, as on the TCP path.
    if (!username[0] || !sameText(r.un, username))
        return UdpConnReqVerdict::WrongUser;
    std::uint8_t mac[20];
    hmacOf(r, password, mac);
    bool signed_ = CRYPTO_memcmp(mac, r.sig, sizeof mac) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    if (!signed_)
        return UdpConnReqVerdict::WrongSignature;
    if (history->any && std::strcmp(r.id, history->id) == 0)
        return UdpConnReqVerdict::Copy;
    if (history->any && r.ts < history->ts)
        return UdpConnReqVerdict::Older;
    history->any = true;
    history->ts = r.ts;
    std::memcpy(history->id, r.id, sizeof history->id);
    return UdpConnReqVerdict::Accepted;
}

const char* cwmp_udpConnReqVerdictName(UdpConnReqVerdict v)
{
    switch (v) {
    case UdpConnReqVerdict::Accepted: return "accepted";
    case UdpConnReqVerdict::Oversize: return "oversize";
    case UdpConnReqVerdict::Malformed: return "malformed";
    case UdpConnReqVerdict::WrongUser: return "wrong username";
    case UdpConnReqVerdict::WrongSignature: return "wrong signature";
    case UdpConnReqVerdict::Copy: return "copy of the last accepted";
    case UdpConnReqVerdict::Older: return "older than the last accepted";
    }
    return "?";
}
