// The HTTP file client of the transfers: one GET of a file into memory, or
// one PUT of bytes, to an http or https URL, with up to two attempts.
#pragma once

#include <cstddef>

struct HttpBody;

enum : int {
    TRANSFER_NO_CONNECTION = 9002, // the server could not be resolved or reached
    TRANSFER_DOWNLOAD_FAILED = 9010,
    TRANSFER_UPLOAD_FAILED = 9011,
    TRANSFER_BAD_CREDENTIALS = 9012,
};

struct FileRequest {
    const char* url;
    const char* username; // empty: no credentials
    const char* password;
    const char* passphrase; // of the agent's TLS client key
    bool put;
    const char* body;   // PUT: the bytes sent
    std::size_t bodyLength;
    HttpBody* into;     // GET: where the file goes; its limit bounds the file
};

// 0, or the fault code of the transfer. Credentials go out before a
// challenge only over TLS; a 401 is answered with the scheme the server
// asked for on the second attempt (Digest signs GET or PUT and the path);
// redirects are followed (up to 5, http or https, the same checks as the
// ACS); a body longer than the buffer or than its Content-Length, or cut
// short, is a failed download. A failure to resolve or connect ends at once.
int httpClient(const FileRequest& r);
