// Reading one HTTP response whole (RFC 7230): the status line, every header,
// the body by Content-Length, by chunks or up to the connection's close; then
// the cookies, the challenge and the redirect target taken from what was read.
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpConn;

constexpr std::size_t HEADER_SECTION_MAX = 65536; // all the header lines of one response (one is HTTP_LINE_SIZE)

enum : int {
    HTTP_OTHER_STATUS = 1002,
    HTTP_BAD_RESPONSE = 1005,
};

// A body as read: its bytes (NUL-terminated) in memory grown as it arrives,
// up to limit bytes; the rest of a longer body is read and dropped. With a
// sink, nothing is kept: each piece goes to the sink as it arrives, len
// counts the bytes, and a sink that returns false ends the read (a failed
// response).
struct HttpBody {
    char* data;          // null until the first byte (then cwmp_malloc'd)
    std::size_t len;     // bytes kept
    std::size_t cap;     // bytes allocated
    std::size_t limit;   // the most kept
    std::uint8_t overflow; // the body was longer than limit: data holds its first limit bytes
    bool (*sink)(void* ctx, const char* bytes, std::size_t n) = nullptr;
    void* sinkCtx = nullptr;
};

// An empty body that keeps up to limit bytes.
void http_bodyInit(HttpBody* b, std::size_t limit);
// Forgets the bytes and gives the memory back.
void http_bodyFree(HttpBody* b);

// Reads one response to a request of method for path on the connection (1xx
// answers are skipped). Cookies of any response go to the connection's jar;
// a 401's challenge (the strongest the agent can answer) to its authType and
// digestInfo; a redirect's Location to its redirectUrl; chunked, bodyLength
// and mustClose describe the response. The body goes to body (null: read and
// dropped). 200, 204, 301, 302, 307, 308, 401; HTTP_OTHER_STATUS for any
// other status; HTTP_BAD_RESPONSE after a log line for a response that
// cannot be read whole (the connection is then no longer usable): no status
// line, a header line or section too long, a body cut short, bad chunks, a
// 401 with only challenges the agent cannot answer.
int cwmp_parseHttpResponse(HttpConn* c, const char* method, const char* path, HttpBody* body);
