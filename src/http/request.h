// The HTTP POST requests the agent sends to the ACS: header, Content-Length
// patched in place once the body is known, and the whole package.
#pragma once

#include "envelope.h"

#include <cstddef>
#include <cstdint>

struct CwmpUserData;
struct HttpConn;

constexpr std::size_t CONTENT_LENGTH_PLACEHOLDER = 16; // spaces, later the body length

// Writes the Authorization line of the connection's scheme (Basic, or Digest
// signing uri with the next nonce count) at dst (size bytes with the NUL).
// Its length, or -1 when it does not fit.
int cwmp_authorizationLine(HttpConn* c, const char* username, const char* password, const char* uri, char* dst,
                           std::size_t size);

// The method element of a message type ("cwmp:Inform" for 12), or null after a log line.
const char* getMethodName(int msgType);

// Writes the request line and headers, through the empty line, at dst
// (space bytes with the NUL). Its length, or -1 when it does not fit.
int cwmp_genHttpHeader(CwmpUserData* u, int msgType, std::uint32_t space, char* dst);

// Writes bodyLength into the Content-Length placeholder of the package. 0, or -1 when there is none.
int cwmp_reviseHttpCntLen(char* package, std::int32_t bodyLength);

// A whole fault package (HTTP header and SOAP) at buffer. 0, or negative.
int cwmp_genFaultResponse(CwmpUserData* u, int code, std::uint32_t size, char* buffer);
// The same for the SetParameterValues fault built from g_pParamError. The SOAP part's length, or negative.
int cwmp_genSetParamValsFaultResponse(CwmpUserData* u, std::uint32_t size, char* buffer);

// Builds a whole package: header, declaration, frame, the argument writer's
// text (when given), end tags, Content-Length. A non-negative count, or
// negative. An answer whose writer outgrows the buffer (the writer spills
// through u->spill) is written twice: first only counted, then, with its
// Content-Length in the header, sent on the ACS connection piece by piece as
// it is written; then the buffer is left empty (0), nothing more to send.
int cwmp_genHttpPkg(CwmpUserData* u, int msgType, ArgumentWriter writer, std::uintptr_t arg1, std::uintptr_t arg2,
                    std::uint32_t space, char* dst);
