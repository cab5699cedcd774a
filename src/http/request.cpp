#include "request.h"

#include "auth.h"
#include "conn.h"
#include "fault.h"
#include "log.h"
#include "options.h"
#include "stream.h"
#include "textout.h"
#include "userdata.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char* const PLACEHOLDER = "                "; // CONTENT_LENGTH_PLACEHOLDER spaces
const char* const CONTENT_LENGTH = "\r\nContent-Length: ";

struct MethodName {
    int type;
    const char* name;
};

const MethodName methodNames[] = {
    {12, "cwmp:Inform"},
    {13, "cwmp:TransferComplete"},
    {14, "cwmp:GetRPCMethods"},
    {15, "cwmp:GetParameterNamesResponse"},
    {16, "cwmp:GetParameterValuesResponse"},
    {17, "cwmp:SetParameterValuesResponse"},
    {18, "cwmp:GetParameterAttributesResponse"},
    {19, "cwmp:SetParameterAttributesResponse"},
    {20, "cwmp:AddObjectResponse"},
    {21, "cwmp:DeleteObjectResponse"},
    {22, "cwmp:DownloadResponse"},
    {23, "cwmp:UploadResponse"},
    {24, "cwmp:ScheduleInformResponse"},
    {25, "cwmp:FactoryResetResponse"},
    {26, "cwmp:RebootResponse"},
    {29, "cwmp:GetRPCMethodsResponse"},
};


void cookies(const HttpConn& c, const CwmpUserData* u, TextOut& out)
{
    if (!out.ok)
        return;
    int n = cwmp_cookieHeader(&c.cookies, u->acsHost, u->acsPath, c.tls == 1, out.dst + out.len, out.cap - out.len);
    if (n < 0)
        out.ok = false;
    else
        out.len += static_cast<std::uint32_t>(n);
}

bool authorization(CwmpUserData* u, HttpConn* c, TextOut& out)
{
    int n = cwmp_authorizationLine(c, u->acsUsername, u->acsPassword, u->acsPath, out.dst + out.len,
                                   out.cap - out.len);
    if (n < 0)
        return false;
    out.len += static_cast<std::uint32_t>(n);
    return true;
}

// The Host header's value: the port only when it is not the scheme's own, an IPv6 address in brackets.
void host(const CwmpUserData* u, TextOut& out)
{
    bool ipv6 = std::strchr(u->acsHost, ':') != nullptr;
    out.add(ipv6 ? "Host: [%s]" : "Host: %s", u->acsHost);
    if (u->acsPort != 0 && u->acsPort != (u->tls == 1 ? 443 : 80))
        out.add(":%u", u->acsPort);
    out.add("\r\n");
}

// A package that outgrows its buffer is written twice by the same writer:
// once into a sink that only counts its bytes, so that the header can say
// Content-Length as every ACS accepts it, then sent piece by piece as each
// fills the buffer. The memory stays one buffer however large the answer.
struct PackageStream : TextSpill { // the writer's spill is the stream
    HttpConn* conn;
    char* package;          // the buffer: the HTTP header, then the SOAP text
    std::uint32_t headerLen;
    bool started;           // this pass has flushed
    std::uint64_t bodyBytes; // SOAP bytes flushed in this pass
    std::uint64_t length;   // sending: the Content-Length the header announced
};

bool sendAll(HttpConn* c, const char* data, std::size_t len)
{
    if (gLogSoap)
        std::printf("%.*s", static_cast<int>(len), data);
    return cwmp_sockSend(c->socketfd, &c->ssl, data, SEND_TIMEOUT_SECONDS, len, c->tls) == 0;
}

bool flushPackage(TextSpill* spill, const char* data, std::uint32_t len)
{
    auto* ps = static_cast<PackageStream*>(spill);
    // The first flush carries the SOAP text before the writer's part too: they lie end to end.
    const char* from = ps->started ? data : ps->package + ps->headerLen;
    std::size_t body = static_cast<std::size_t>(data + len - from);
    bool first = !ps->started;
    ps->started = true;
    ps->bodyBytes += body;
    if (ps->counting) // the first pass: nothing is sent
        return true;
    if (ps->bodyBytes > ps->length) {
        // The store changed between the passes: more than announced must not go out.
        LOG_FAIL("an answer grew past its Content-Length %llu while it was sent: the connection is closed",
                 static_cast<unsigned long long>(ps->length));
        http_closeSocket(ps->conn);
        return false;
    }
    if ((first && !sendAll(ps->conn, ps->package, ps->headerLen)) || (body > 0 && !sendAll(ps->conn, from, body))) {
        LOG_FAIL("an answer sent in pieces broke off: the connection is closed");
        http_closeSocket(ps->conn);
        return false;
    }
    return true;
}

// Header, SOAP fault and Content-Length. The SOAP part's length, or negative.
int faultPackage(CwmpUserData* u, int code, std::uint32_t size, char* buffer)
{
    int header = cwmp_genHttpHeader(u, MSG_FAULT, size, buffer);
    if (header < 0)
        return header;
    int soap = genSoapFault(u, code, size - static_cast<std::uint32_t>(header), buffer + header);
    if (soap < 0) {
        LOG_FAIL("Generate soap package for soap fault response failed");
        return soap;
    }
    cwmp_reviseHttpCntLen(buffer, soap);
    return soap;
}

} // namespace

int cwmp_genFaultResponse(CwmpUserData* u, int code, std::uint32_t size, char* buffer)
{
    if (!u || !buffer)
        return -1;
    int soap = faultPackage(u, code, size, buffer);
    return soap < 0 ? soap : 0;
}

int cwmp_genSetParamValsFaultResponse(CwmpUserData* u, std::uint32_t size, char* buffer)
{
    if (!u || !buffer) {
        LOG_FAIL("NULL pointer!!!");
        return -1;
    }
    return faultPackage(u, 0, size, buffer);
}

int cwmp_authorizationLine(HttpConn* c, const char* username, const char* password, const char* uri, char* dst,
                           std::size_t size)
{
    if (c->authType == AUTH_BASIC)
        return cwmp_getBasicAuthInfo(username, password, dst, size);
    DigestInfo& d = c->digestInfo;
    if (cwmp_saveDaInfo(username, password, &d) != 0 || std::strlen(uri) >= sizeof d.uri)
        return -1;
    std::strcpy(d.uri, uri); // the request target, a redirect's included
    c->nonceCount = static_cast<std::uint16_t>(c->nonceCount + 1);
    std::snprintf(d.nc, sizeof d.nc, "%08x", c->nonceCount);
    return cwmp_getDigestAuthInfo(&d, dst, size);
}

const char* getMethodName(int msgType)
{
    for (const MethodName& m : methodNames)
        if (m.type == msgType)
            return m.name;
    LOG_FAIL("Unknow method type : %d", msgType);
    return nullptr;
}

int cwmp_genHttpHeader(CwmpUserData* u, int msgType, std::uint32_t space, char* dst)
{
    if (!u || !dst || space == 0)
        return -1;
    HttpConn* c = u->acsConn;
    TextOut out{dst, space};
    out.add("POST %s HTTP/1.1\r\n", u->acsPath);
    host(u, out);
    out.add("User-Agent: %s\r\nContent-Length: %s\r\nConnection: %s\r\nContent-Type: %s\r\n", "TR069_AGENT/1.0",
            PLACEHOLDER, "keep-alive", "text/xml; charset=utf-8");
    if (c && c->hasCookie == 1)
        cookies(*c, u, out);
    if (out.ok && c && c->authType != AUTH_NONE && !authorization(u, c, out))
        return -1;
    if (msgType != MSG_EMPTY)
        out.add("SOAPAction:%s\r\n", "");
    out.add("\r\n");
    if (!out.ok) {
        LOG_FAIL("HTTP header does not fit its %u bytes", space);
        return -1;
    }
    return static_cast<int>(out.len);
}

int cwmp_reviseHttpCntLen(char* package, std::int32_t bodyLength)
{
    // The placeholder is the value of the Content-Length header, wherever else spaces may stand.
    char* header = package ? std::strstr(package, CONTENT_LENGTH) : nullptr;
    char* at = header ? header + std::strlen(CONTENT_LENGTH) : nullptr;
    if (!at || std::strncmp(at, PLACEHOLDER, CONTENT_LENGTH_PLACEHOLDER) != 0) {
        LOG_FAIL("revise_http_cnt_len: Can't find the place of content-length");
        return -1;
    }
    char digits[CONTENT_LENGTH_PLACEHOLDER];
    int n = std::snprintf(digits, sizeof digits, "%d", bodyLength);
    char* rest = at + CONTENT_LENGTH_PLACEHOLDER;
    std::memcpy(at, digits, static_cast<std::size_t>(n));
    std::memmove(at + n, rest, std::strlen(rest) + 1);
    return 0;
}

namespace {

// The argument writer's text at dst + *used and the end tags after it, *used
// advanced. 0, or negative after a log line.
int argumentsAndEnd(CwmpUserData* u, const char* name, ArgumentWriter writer, std::uintptr_t arg1,
                    std::uintptr_t arg2, std::uint32_t space, char* dst, std::uint32_t* used)
{
    const char* shown = name ? name : "";
    int n = writer ? writer(u, arg1, arg2, space - *used, dst + *used) : 0;
    if (n < 0) {
        LOG_FAIL("Generate soap argument for %s package failed.", shown);
        return n;
    }
    *used += static_cast<std::uint32_t>(n);
    n = cwmp_genSoapEnd(name, space - *used, dst + *used);
    if (n < 0) {
        LOG_FAIL("Generate SOAP end for %s package failed.", shown);
        return -1;
    }
    *used += static_cast<std::uint32_t>(n);
    return 0;
}

// Closes the connection after half an answer went out: nothing can follow it.
int brokenOff(HttpConn* c)
{
    http_closeSocket(c);
    return -1;
}

// Room the announced length keeps for values that grow between the two
// passes (an uptime gaining a digit, a counter): what is left of it, and
// whatever the answer shrank by, goes out as spaces after the envelope's
// end, which XML allows there.
constexpr std::uint64_t STREAM_SLACK = 512;

// Spaces up to the announced length after the last piece, from the buffer
// (all sent by now) filled with them: false when the connection broke.
bool padToLength(PackageStream* ps, char* buffer, std::uint32_t space)
{
    std::memset(buffer, ' ', space);
    for (std::uint64_t left = ps->length - ps->bodyBytes; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, space));
        if (!sendAll(ps->conn, buffer, n))
            return false;
        left -= n;
    }
    ps->bodyBytes = ps->length;
    return true;
}

// The second pass of an answer that outgrew its buffer. The first pass left
// the header and the SOAP text before the writer's part (at start) in dst,
// and its last unflushed piece from start to end. The counted length, with
// STREAM_SLACK, goes into the header, then the same writer writes again and
// each piece is sent as it fills the buffer, the last one padded to the
// announced length. 0 (all was sent), or -1 when the answer broke off or
// grew past its announced length: then the connection is closed if
// anything went out.
int streamPackage(CwmpUserData* u, const char* name, ArgumentWriter writer, std::uintptr_t arg1,
                  std::uintptr_t arg2, std::uint32_t space, char* dst, PackageStream* ps, std::uint32_t start,
                  std::uint32_t end)
{
    std::uint64_t length = ps->bodyBytes + (end - start) + STREAM_SLACK;
    if (length > INT32_MAX) {
        LOG_FAIL("an answer of %llu bytes is too long for its Content-Length",
                 static_cast<unsigned long long>(length));
        return -1;
    }
    dst[start] = '\0'; // the header's patch moves what follows it: only the frame
    if (cwmp_reviseHttpCntLen(dst, static_cast<std::int32_t>(length)) != 0)
        return -1;
    std::uint32_t shrunk = static_cast<std::uint32_t>(std::strlen(dst)); // header and frame, patched
    std::uint32_t shift = start - shrunk;
    *ps = PackageStream{{flushPackage, false}, ps->conn, dst, ps->headerLen - shift, false, 0, length};
    std::uint32_t used = shrunk;
    u->spill = ps;
    int rc = argumentsAndEnd(u, name, writer, arg1, arg2, space, dst, &used);
    u->spill = nullptr;
    if (rc < 0)
        return ps->started ? brokenOff(ps->conn) : -1;
    // The last piece (or, if the answer shrank to fit the buffer, all of it), then the padding.
    if (!flushPackage(ps, dst + shrunk, used - shrunk))
        return -1; // flushPackage closed the connection and said why
    if (!padToLength(ps, dst, space)) {
        LOG_FAIL("an answer sent in pieces broke off: the connection is closed");
        return brokenOff(ps->conn);
    }
    dst[0] = '\0';
    return 0;
}

} // namespace

int cwmp_genHttpPkg(CwmpUserData* u, int msgType, ArgumentWriter writer, std::uintptr_t arg1, std::uintptr_t arg2,
                    std::uint32_t space, char* dst)
{
    const char* name = getMethodName(msgType);
    const char* shown = name ? name : "";
    int header = cwmp_genHttpHeader(u, msgType, space, dst);
    if (header < 0) {
        LOG_FAIL("generate http head %s failed.", shown);
        return header;
    }
    std::uint32_t used = static_cast<std::uint32_t>(header);
    int n = cwmp_genXmlHeader(space - used, dst + used);
    if (n < 0) {
        LOG_FAIL("Generate xml header for %s failed", shown);
        return n;
    }
    used += static_cast<std::uint32_t>(n);
    n = cwmp_genSoapFrame(u, msgType, name, space - used, dst + used);
    if (n < 0) {
        LOG_FAIL("Generate soap frame for %s package failed.", shown);
        return n;
    }
    used += static_cast<std::uint32_t>(n);
    // An answer may outgrow the buffer: then it is counted first and sent while it is written again.
    PackageStream stream{{flushPackage, true}, u->acsConn, dst, static_cast<std::uint32_t>(header), false, 0, 0};
    bool answer = msgType != MSG_INFORM && msgType != MSG_TRANSFER_COMPLETE && msgType != MSG_GET_RPC_METHODS;
    u->spill = answer && u->acsConn && http_reusable(u->acsConn) ? &stream : nullptr;
    std::uint32_t start = used;
    int rc = argumentsAndEnd(u, name, writer, arg1, arg2, space, dst, &used);
    u->spill = nullptr;
    if (rc < 0)
        return rc; // nothing went out
    if (stream.started) // counted: now written again and sent
        return streamPackage(u, name, writer, arg1, arg2, space, dst, &stream, start, used);
    if (cwmp_reviseHttpCntLen(dst, static_cast<std::int32_t>(used) - header) != 0) {
        LOG_FAIL("cwmp_reviseHttpCntLen failed.");
        return -1;
    }
    return static_cast<int>(used);
}
