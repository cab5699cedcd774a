#include "request.h"

#include "auth.h"
#include "conn.h"
#include "fault.h"
#include "log.h"
#include "options.h"
#include "stream.h"
#include "textout.h"
#include "userdata.h"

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

// A package that goes out in chunks once it outgrows its buffer: the header
// then says Transfer-Encoding: chunked, and each flush of the writer sends
// one chunk. The memory stays one buffer however large the answer.
struct PackageStream {
    TextSpill spill; // first: the writer's spill is the stream
    HttpConn* conn;
    char* package;          // the buffer: the HTTP header, then the SOAP text
    std::uint32_t headerLen;
    bool started;
};

const char* const CHUNKED = "\r\nTransfer-Encoding: chunked";

bool sendAll(HttpConn* c, const char* data, std::size_t len)
{
    if (gLogSoap)
        std::printf("%.*s", static_cast<int>(len), data);
    return cwmp_sockSend(c->socketfd, &c->ssl, data, SEND_TIMEOUT_SECONDS, len, c->tls) == 0;
}

bool sendChunk(HttpConn* c, const char* data, std::size_t len)
{
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", len);
    return len == 0 || (sendAll(c, size, static_cast<std::size_t>(n)) && sendAll(c, data, len) && sendAll(c, "\r\n", 2));
}

// The Content-Length line becomes Transfer-Encoding: chunked, padded to its
// length with blanks (optional white space after a header value).
bool chunkedHeader(char* package)
{
    char* line = std::strstr(package, CONTENT_LENGTH);
    std::size_t old = std::strlen(CONTENT_LENGTH) + CONTENT_LENGTH_PLACEHOLDER, now = std::strlen(CHUNKED);
    if (!line || std::strncmp(line + std::strlen(CONTENT_LENGTH), PLACEHOLDER, CONTENT_LENGTH_PLACEHOLDER) != 0)
        return false;
    std::memcpy(line, CHUNKED, now);
    std::memset(line + now, ' ', old - now);
    return true;
}

bool flushPackage(TextSpill* spill, const char* data, std::uint32_t len)
{
    auto* ps = reinterpret_cast<PackageStream*>(spill);
    bool ok;
    if (!ps->started) {
        ps->started = true;
        // The SOAP text before the writer's part and its part so far lie end to end.
        const char* body = ps->package + ps->headerLen;
        ok = chunkedHeader(ps->package) && sendAll(ps->conn, ps->package, ps->headerLen) &&
             sendChunk(ps->conn, body, static_cast<std::size_t>(data + len - body));
    } else {
        ok = sendChunk(ps->conn, data, len);
    }
    if (!ok) {
        LOG_FAIL("an answer sent in chunks broke off: the connection is closed");
        http_closeSocket(ps->conn);
    }
    return ok;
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
    // An answer may outgrow the buffer: then it goes out in chunks while it is written.
    PackageStream stream{{flushPackage}, u->acsConn, dst, static_cast<std::uint32_t>(header), false};
    bool answer = msgType != MSG_INFORM && msgType != MSG_TRANSFER_COMPLETE && msgType != MSG_GET_RPC_METHODS;
    u->spill = answer && u->acsConn && http_reusable(u->acsConn) ? &stream.spill : nullptr;
    char* part = dst + used;
    n = writer ? writer(u, arg1, arg2, space - used, part) : 0;
    u->spill = nullptr;
    if (n < 0) {
        LOG_FAIL("Generate soap argument for %s package failed.", shown);
        if (stream.started)
            http_closeSocket(u->acsConn); // half an answer went out: nothing can follow it
        return n;
    }
    used += static_cast<std::uint32_t>(n);
    n = cwmp_genSoapEnd(name, space - used, dst + used);
    if (n < 0) {
        LOG_FAIL("Generate SOAP end for %s package failed.", shown);
        return -1;
    }
    used += static_cast<std::uint32_t>(n);
    if (stream.started) {
        // The rest and the last chunk: the package has gone out whole, nothing is left to send.
        if (!sendChunk(u->acsConn, part, static_cast<std::size_t>(dst + used - part)) ||
            !sendAll(u->acsConn, "0\r\n\r\n", 5)) {
            LOG_FAIL("an answer sent in chunks broke off: the connection is closed");
            http_closeSocket(u->acsConn);
            return -1;
        }
        dst[0] = '\0';
        return 0;
    }
    if (cwmp_reviseHttpCntLen(dst, static_cast<std::int32_t>(used) - header) != 0) {
        LOG_FAIL("cwmp_reviseHttpCntLen failed.");
        return -1;
    }
    return static_cast<int>(used);
}
