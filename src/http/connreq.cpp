// One connection request: read, checked, answered.
#include "connreq.h"

#include "auth.h"
#include "log.h"
#include "options.h"
#include "sys.h"
#include "textout.h"
#include "userdata.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

enum : int {
    HTTP_OK = 200,
    HTTP_UNAUTHORIZED = 401,
    HTTP_NOT_FOUND = 404,
    HTTP_UNAVAILABLE = 503,
};

constexpr std::size_t STATUS_TEXT_SIZE = 32;
constexpr std::size_t DATE_SIZE = 32; // ctime's 25 characters and room
constexpr const char SERVER_NAME[] = "tr069 http server";
constexpr const char AUTHORIZATION[] = "Authorization:";

struct ConnReqStatus {
    std::int32_t code;
    char reason[STATUS_TEXT_SIZE];
    char body[STATUS_TEXT_SIZE];
};

const ConnReqStatus connReqStatusTable[] = {
    {HTTP_OK, "OK", "Connection Request OK\n"},
    {HTTP_UNAUTHORIZED, "Authorization Required", ""},
    {HTTP_NOT_FOUND, "Not Found", "File not found\n"},
    {HTTP_UNAVAILABLE, "Server Unavailable", "Server Unavailable\n"},
};

// What one request brought and what its answer needs.
struct ConnReq {
    ConnReqSettings settings;
    DigestCredentials cred;
    char rspauth[HEX_DIGEST_SIZE];
    bool authenticated; // the credentials verified: the answer proves the server knows the password too
    ConnReqNonceTable* nonces;
    const ConnReqPeer* peer;
};

using Line = char[CONN_REQ_LINE_MAX + 1];

const char* skipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Takes the line at *cursor into line and moves *cursor past it and its
// line end; *cut tells that the line was longer than the buffer (its rest is
// skipped). false at the end of the text.
bool takeLine(const char** cursor, Line& line, bool* cut)
{
    const char* p = *cursor;
    if (!*p)
        return false;
    p += cwmp_getLine(line, CONN_REQ_LINE_MAX, p);
    *cut = *p && *p != '\r' && *p != '\n';
    p += std::strcspn(p, "\r\n");
    if (*p == '\r')
        ++p;
    if (*p == '\n')
        ++p;
    *cursor = p;
    return true;
}

// Copies the blank-separated word at *cursor into dst (size bytes with its
// NUL) and moves past it. false when there is none; *tooLong when it was cut.
bool takeWord(const char** cursor, char* dst, std::size_t size, bool* tooLong)
{
    const char* p = skipBlanks(*cursor);
    std::size_t len = std::strcspn(p, " \t");
    if (len == 0)
        return false;
    *tooLong = *tooLong || len >= size;
    std::size_t kept = len < size ? len : size - 1;
    std::memcpy(dst, p, kept);
    dst[kept] = '\0';
    *cursor = p + len;
    return true;
}

// The request line "GET path version": 0 when it asks for the expected path, else -1.
int parseFirstLine(const char* line, bool cut, const char* expectedPath)
{
    char method[CONN_REQ_WORD_MAX] = "", path[CONN_REQ_PATH_MAX] = "", version[CONN_REQ_WORD_MAX] = "";
    bool tooLong = cut, versionTooLong = false;
    const char* p = line;
    bool threeWords = takeWord(&p, method, sizeof method, &tooLong) && takeWord(&p, path, sizeof path, &tooLong) &&
                      takeWord(&p, version, sizeof version, &versionTooLong); // the version is not looked at
    if (!threeWords)
        LOG_FAIL("parse first line failed, firse line is \"%s\"", line);
    else if (std::strcmp(method, "GET") != 0)
        LOG_FAIL("NOT GET request.");
    else if (!tooLong && std::strcmp(path, expectedPath) == 0)
        return 0;
    LOG_FAIL("path = \"%s\", but expect \"%s\"", path, expectedPath);
    return -1;
}

char* credentialField(DigestCredentials* c, const char* name)
{
    struct Field {
        const char* name;
        char (DigestCredentials::*member)[CONN_REQ_PARAM_SIZE];
    };
    static const Field fields[] = {
        {"username", &DigestCredentials::username},
        {"realm", &DigestCredentials::realm},
        {"qop", &DigestCredentials::qop},
        {"algorithm", &DigestCredentials::algorithm},
        {"uri", &DigestCredentials::uri},
        {"nonce", &DigestCredentials::nonce},
        {"nc", &DigestCredentials::nc},
        {"cnonce", &DigestCredentials::cnonce},
        {"response", &DigestCredentials::response},
    };
    for (const Field& f : fields)
        if (std::strcmp(name, f.name) == 0) // as the ACSs send them: case matters
            return c->*f.member;
    return nullptr;
}

bool copyPiece(char* dst, const char* src, std::size_t len)
{
    if (len >= CONN_REQ_PARAM_SIZE)
        return false;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

// One parameter "name = value" or "name = "quoted value"" at p. The
// position after it (past a closing quote and the separating comma), or
// null when it is malformed or a name or value does not fit its field.
// *p == '\0' afterwards when no parameter was left (no "=").
const char* readParam(const char* p, char* name, char* value)
{
    const char* eq = std::strchr(p, '=');
    if (!eq) {
        name[0] = '\0';
        return p + std::strlen(p);
    }
    std::size_t nameLen = static_cast<std::size_t>(eq - p);
    while (nameLen > 0 && (p[nameLen - 1] == ' ' || p[nameLen - 1] == '\t'))
        --nameLen;
    if (!copyPiece(name, p, nameLen)) {
        LOG_FAIL("Authorization parameter name of %zu characters is longer than %zu", nameLen, CONN_REQ_PARAM_SIZE - 1);
        return nullptr;
    }
    const char* v = skipBlanks(eq + 1);
    const char* end;
    if (*v == '"') {
        ++v;
        end = std::strchr(v, '"');
        if (!end) {
            LOG_FAIL("Authorization parameter %s has no closing quote", name);
            return nullptr;
        }
    } else {
        end = v + std::strcspn(v, ", \t");
    }
    if (!copyPiece(value, v, static_cast<std::size_t>(end - v))) {
        LOG_FAIL("Authorization parameter %s: value of %zu characters is longer than %zu", name,
                 static_cast<std::size_t>(end - v), CONN_REQ_PARAM_SIZE - 1);
        return nullptr;
    }
    p = skipBlanks(*end == '"' ? end + 1 : end);
    return *p == ',' ? p + 1 : p;
}

// The parameters after "Digest" into c; other names (opaque among them) are
// passed over, a repeated one overwrites. 0, or -1 when one does not fit.
int readDigestParams(const char* p, DigestCredentials* c)
{
    std::memset(c, 0, sizeof *c);
    char name[CONN_REQ_PARAM_SIZE], value[CONN_REQ_PARAM_SIZE];
    for (;;) {
        p = skipBlanks(p);
        if (!*p)
            return 0;
        p = readParam(p, name, value);
        if (!p)
            return -1;
        if (char* field = name[0] ? credentialField(c, name) : nullptr)
            std::memcpy(field, value, std::strlen(value) + 1); // both hold CONN_REQ_PARAM_SIZE
    }
}

// nc is eight hexadecimal digits (RFC 2617).
bool parseNonceCount(const char* text, std::uint32_t* out)
{
    if (std::strlen(text) != 8 || std::strspn(text, "0123456789abcdefABCDEF") != 8)
        return false;
    *out = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

// Whether the credentials prove the password for a nonce of the table, and
// are no replay: with one nonce, nc must grow from one accepted request to
// the next. Fills the rspauth of the answer.
bool digestAuthentic(ConnReq* req)
{
    const DigestCredentials& c = req->cred;
    const ConnReqSettings& s = req->settings;
    const char zeroHash[32] = {};
    char ha1[HEX_DIGEST_SIZE], expected[HEX_DIGEST_SIZE];
    cwmp_digestCalcHA1(c.algorithm, c.username, c.realm, s.password, c.nonce, c.cnonce, ha1);
    cwmp_digestCalcResponse(ha1, c.nonce, c.nc, c.cnonce, c.qop, "GET", c.uri, zeroHash, expected);
    cwmp_digestCalcResponse(ha1, c.nonce, c.nc, c.cnonce, c.qop, "", c.uri, zeroHash, req->rspauth);
    // Every check is made, and the response compared in constant time: the
    // time of a refusal tells nothing of the expected response.
    bool ok = std::strcmp(c.realm, s.realm) == 0;
    ok &= std::strcmp(c.algorithm, s.algorithm) == 0;
    ok &= std::strcmp(c.qop, s.qop) == 0;
    ok &= std::strcmp(c.username, s.username) == 0;
    bool responseMatches = std::strlen(c.response) == HEX_DIGEST_SIZE - 1 &&
                           CRYPTO_memcmp(c.response, expected, HEX_DIGEST_SIZE - 1) == 0;
    ok &= responseMatches;
    OPENSSL_cleanse(ha1, sizeof ha1);
    OPENSSL_cleanse(expected, sizeof expected);
    if (!ok)
        return false;
    std::uint32_t nc = 0;
    if (!parseNonceCount(c.nc, &nc)) {
        LOG_FAIL("nonce count \"%s\" is not eight hexadecimal digits", c.nc);
        return false;
    }
    // Only now is the nonce looked up: its nc counts requests that proved
    // the password. An unknown one (never given, or long replaced) is
    // refused as any wrong credential is.
    return cwmp_useConnReqNonce(req->nonces, c.nonce, nc, sys_nowMs()) == ConnReqNonceCheck::Accepted;
}

// The text after "Authorization:". 0 when it holds authentic Digest credentials, else 401.
int parseAuthorizationLine(const char* value, ConnReq* req)
{
    const char* p = skipBlanks(value);
    if (std::strncmp(p, "Digest", 6) != 0) {
        LOG_FAIL("Not a digest authorization.");
    } else if (readDigestParams(p + 6, &req->cred) == 0) {
        if (digestAuthentic(req))
            return 0;
        LOG_FAIL("Digest authenticate failed");
    }
    LOG_FAIL("parseAuthorizationLine failed, res = %d", HTTP_UNAUTHORIZED);
    return HTTP_UNAUTHORIZED;
}

// The header lines from cursor on: 0 when the first Authorization line
// before the head's end is authentic, else 401.
int checkAuthorization(const char* cursor, ConnReq* req)
{
    Line line;
    bool cut = false;
    while (takeLine(&cursor, line, &cut) && line[0]) {
        if (strncasecmp(line, AUTHORIZATION, sizeof AUTHORIZATION - 1) != 0)
            continue;
        if (cut) {
            LOG_FAIL("Authorization line longer than %zu characters", CONN_REQ_LINE_MAX);
            return HTTP_UNAUTHORIZED;
        }
        return parseAuthorizationLine(line + sizeof AUTHORIZATION - 1, req);
    }
    return HTTP_UNAUTHORIZED;
}

// Prints the request under gLogSoap, with the credentials of any
// Authorization line other than Digest blotted out: Basic carries the
// password itself.
void printRequest(const char* request, std::size_t len)
{
    char shown[CONN_REQ_READ_SIZE];
    std::memcpy(shown, request, len + 1);
    for (char* line = shown; *line;) {
        if (strncasecmp(line, AUTHORIZATION, sizeof AUTHORIZATION - 1) == 0) {
            char* scheme = const_cast<char*>(skipBlanks(line + sizeof AUTHORIZATION - 1));
            if (std::strncmp(scheme, "Digest", 6) != 0)
                for (char* c = scheme + std::strcspn(scheme, " \t\r\n"); *c && *c != '\r' && *c != '\n'; ++c)
                    *c = '*';
        }
        line += std::strcspn(line, "\n");
        if (*line)
            ++line;
    }
    std::printf("\nserver recv:\n%s\n", shown);
    OPENSSL_cleanse(shown, sizeof shown);
}

// Judges the request (NUL-terminated, len bytes): the status to answer, or
// -1 when there is nothing to answer.
int verifyConnReq(const char* request, std::size_t len, CwmpUserData* u, ConnReq* req)
{
    if (gLogSoap)
        printRequest(request, len);
    const char* cursor = request;
    Line line;
    bool cut = false;
    if (!takeLine(&cursor, line, &cut) || !line[0]) {
        LOG_FAIL("cwmp_getLine failed.");
        return -1;
    }
    if (parseFirstLine(line, cut, req->settings.path) != 0)
        return HTTP_NOT_FOUND;
    if (!gDisConReqAuth) {
        // Empty credentials authenticate nobody: anyone could compute Digest with them.
        if (!req->settings.username[0]) {
            LOG_FAIL("no connection-request username is set: request refused");
            return HTTP_UNAUTHORIZED;
        }
        if (checkAuthorization(cursor, req) != 0)
            return HTTP_UNAUTHORIZED;
        req->authenticated = true;
    }
    if (!gReturn503 || !u->session.busy || !u->session.busy(u)) {
        if (u->session.connectionRequested)
            u->session.connectionRequested(u);
        return HTTP_OK;
    }
    LOG_FAIL("Come here...gReturn503 = %d", gReturn503.load());
    return HTTP_UNAVAILABLE;
}

const ConnReqStatus* findStatus(int code)
{
    for (const ConnReqStatus& s : connReqStatusTable)
        if (s.code == code)
            return &s;
    return nullptr;
}

// The current local time as ctime writes it, without its line end.
void formatDate(char (&date)[DATE_SIZE])
{
    std::time_t now = std::time(nullptr);
    if (!ctime_r(&now, date))
        date[0] = '\0';
    date[std::strcspn(date, "\n")] = '\0';
}

// Writes the answer for status into out. Its length, or -1 when it does not fit.
// nonce: the challenge's, for a 401.
int writeAnswer(const ConnReqStatus& status, const char* nonce, const ConnReq* req, char* out, std::size_t size)
{
    char date[DATE_SIZE];
    formatDate(date);
    TextOut t{out, static_cast<std::uint32_t>(size)};
    t.add("HTTP/1.1 %d %s\r\nDate: %s\r\nServer: %s\r\nContent-Length: %zu\r\nConnection: close\r\n"
          "Content-Type: text/plain; charset=ISO-8859-1\r\n",
          status.code, status.reason, date, SERVER_NAME, std::strlen(status.body));
    if (status.code == HTTP_OK && req->authenticated)
        t.add("Authentication-Info: rspauth=\"%s\", cnonce=\"%s\", nc=%s, qop=%s\r\n", req->rspauth, req->cred.cnonce,
              req->cred.nc, req->cred.qop);
    if (status.code == HTTP_UNAUTHORIZED)
        t.add("WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=\"%s\", domain=\"%s\", "
              "qop=\"%s\"\r\n"
              "Vary: accept-language\r\nAccept-Ranges: bytes\r\n",
              req->settings.realm, nonce, req->settings.algorithm, "/", req->settings.qop);
    t.add("\r\n%s", status.body);
    return t.ok ? static_cast<int>(t.len) : -1;
}

// The answer for code into answer (cap bytes), a 401's with a fresh nonce
// for the peer. Its length, or -1.
int buildAnswer(int code, ConnReq* req, char* answer, std::size_t cap)
{
    const ConnReqStatus* status = findStatus(code);
    const char* nonce = "";
    if (status && code == HTTP_UNAUTHORIZED)
        nonce = cwmp_newConnReqNonce(req->nonces, *req->peer, sys_nowMs());
    int len = status && nonce ? writeAnswer(*status, nonce, req, answer, cap) : -1;
    if (len < 0)
        LOG_FAIL("failed to generate http package.");
    return len;
}

// Whether the head is complete once more bytes came at from: its blank line
// may straddle the old end, so the search starts three bytes before it.
bool headComplete(const ConnReqClient& c, std::size_t from)
{
    const char* start = c.head + (from > 3 ? from - 3 : 0);
    return std::strstr(start, "\r\n\r\n") || std::strstr(start, "\n\n");
}

} // namespace

std::size_t cwmp_getLine(char* dst, std::size_t max, const char* src)
{
    std::size_t n = 0;
    while (n < max && src[n] && src[n] != '\r' && src[n] != '\n') {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
    return n;
}

bool cwmp_readConnReq(ConnReqClient* c)
{
    for (;;) {
        std::size_t room = sizeof c->head - 1 - c->len;
        if (room == 0)
            return true;
        ssize_t n = recv(c->fd, c->head + c->len, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n <= 0) // the peer's end, or a reset: judged on what came
            return true;
        std::size_t from = c->len;
        c->len += static_cast<std::size_t>(n);
        c->head[c->len] = '\0';
        if (headComplete(*c, from))
            return true;
    }
}

int cwmp_judgeConnReq(const char* request, std::size_t len, const ConnReqPeer& peer, CwmpUserData* u,
                      ConnReqNonceTable* nonces, char* answer, std::size_t cap)
{
    char text[CONN_REQ_READ_SIZE];
    len = len < sizeof text ? len : sizeof text - 1; // as much as the reader keeps
    std::memcpy(text, request, len);
    text[len] = '\0';
    ConnReq req{};
    req.nonces = nonces;
    req.peer = &peer;
    cwmp_getConnReqSettings(u, &req.settings);
    int status = verifyConnReq(text, len, u, &req);
    OPENSSL_cleanse(req.settings.password, sizeof req.settings.password);
    OPENSSL_cleanse(text, sizeof text); // Basic credentials may have come
    return status < 0 ? -1 : buildAnswer(status, &req, answer, cap);
}

int processConnReq(const ConnReqClient* c, CwmpUserData* u, ConnReqNonceTable* nonces)
{
    if (c->len == 0) {
        LOG_FAIL("Read error from %d.", c->fd);
        LOG_FAIL("Invoke verify_conn_req() error.");
        return -1;
    }
    char answer[CONN_REQ_ANSWER_SIZE];
    int len = cwmp_judgeConnReq(c->head, c->len, c->peer, u, nonces, answer, sizeof answer);
    if (len < 0) {
        LOG_FAIL("Invoke verify_conn_req() error.");
        return -1;
    }
    ssize_t sent = send(c->fd, answer, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != len) {
        LOG_FAIL("Write error to socket %d.", c->fd);
        return -1;
    }
    if (gLogSoap)
        std::printf("\nserver send:\n%.*s\n", len, answer);
    return 0;
}
