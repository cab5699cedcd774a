// The status line and headers of an ACS response.
#pragma once

#include <cstdint>

struct CpeMachine;
struct CwmpStream;

constexpr int RESPONSE_LINE_SIZE = 1024;

enum : int {
    HTTP_OTHER_STATUS = 1002,
    HTTP_BAD_RESPONSE = 1005,
};

// Reads the status line and headers from the session connection: records
// the body length or chunked coding, the cookies, a redirect target and an
// authentication challenge in the machine. 200, 204, 301, 302, 307, 401,
// HTTP_OTHER_STATUS for any other status, HTTP_BAD_RESPONSE for an
// unreadable status line or an unknown challenge scheme.
int cwmp_parseHttpRespHead(CwmpStream* stream, std::uint8_t tls, CpeMachine* m);
