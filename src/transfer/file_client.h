// The HTTP file client of the transfers: one GET of a file into memory, or
// one PUT of bytes, to an http or https URL, with up to two attempts.
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpBody;
struct HttpConn;

enum : int {
    TRANSFER_NO_CONNECTION = 9002, // the server could not be resolved or reached
    TRANSFER_DOWNLOAD_FAILED = 9010,
    TRANSFER_UPLOAD_FAILED = 9011,
    TRANSFER_BAD_CREDENTIALS = 9012,
};

// Where a request ended, for a speed test's report.
enum FileOutcome : int {
    FILE_DONE = 0,
    FILE_NO_CONNECTION = 1, // not resolved, or no TCP (or TLS) connection
    FILE_NO_RESPONSE = 2,   // the request could not be sent, or no readable status line came
    FILE_REFUSED = 3,       // a status that is no success (and no redirect followed)
    FILE_CUT_SHORT = 4,     // the body ended early, was malformed or was stopped by its sink
    FILE_LATE = 5,          // the response's deadline passed
    FILE_LOGIN_FAILED = 6,  // the server refused the credentials
};

// What a speed test measures of its one request (the last attempt's): times
// in microseconds since 1970 (0: not reached).
struct FileTimes {
    std::int64_t tcpOpenRequest;  // the connection is asked for
    std::int64_t tcpOpenResponse; // it is open
    std::int64_t request;         // the request is sent
    std::int64_t begin;           // upload: the first body byte is sent (a download's sink sets its own)
    std::int64_t end;             // the last body byte is sent (upload) or read (download)
    std::uint64_t bytesSent;      // body bytes sent
    std::uint32_t headBytes;      // the response's status line and headers
    FileOutcome outcome;
};

struct FileRequest {
    const char* url;
    const char* username; // empty: no credentials
    const char* password;
    const char* passphrase; // of the agent's TLS client key
    bool put;
    const char* body;   // PUT: the bytes sent
    std::size_t bodyLength;
    HttpBody* into;     // GET: where the file goes; its limit bounds the file (or its sink takes it)
    // A speed test's (left zero by a transfer):
    HttpConn* conn = nullptr;     // the connection record; null: the transfers' own
    std::uint64_t putLength = 0;  // PUT: the bytes sent, body repeated to fill them; 0: bodyLength
    std::uint32_t deadlineMs = 0; // the whole response; 0: an hour
    FileTimes* times = nullptr;   // measured when set; one attempt then, but for a 401's answer
};

// Microseconds since 1970 of the real-time clock.
std::int64_t file_nowUs();

// 0, or the fault code of the transfer. Credentials go out before a
// challenge only over TLS; a 401 is answered with the scheme the server
// asked for on the second attempt (Digest signs GET or PUT and the path);
// redirects are followed (up to 5, http or https, the same checks as the
// ACS); a body longer than the buffer or than its Content-Length, or cut
// short, is a failed download. A failure to resolve or connect ends at once.
int httpClient(const FileRequest& r);
