// Receiving one ACS message: HTTP head and body, its kind, its SOAP Header,
// and the handler of its method.
#pragma once

#include <cstddef>
#include <cstdint>

struct CwmpUserData;

constexpr std::size_t RECV_BUF_SIZE = 10240;
extern char recvBuf[RECV_BUF_SIZE];

enum : int {
    MSG_NOTHING_TO_SEND = 31,
    MSG_EMPTY_RECEIVED = 32,
    MSG_UNKNOWN_REQUEST = 33,
    MSG_OTHER_RESPONSE = 34,
};

// The kind of a body: from the first element inside the SOAP Body.
int cwmp_classify(const char* body, std::size_t len);

// Reads and handles one message. *outBuffer receives a shared buffer holding
// the answer (of type *outType) when a handler built one; *outType is 31 when
// there is nothing to send. 0 when the message was taken in; the HTTP status
// when it is neither 200 nor 204; -1 when it cannot be taken in (a body too
// large for the receive buffer, which is drained, or a cwmp:ID too long).
int cwmp_processRecv(CwmpUserData* u, char** outBuffer, int* outType);

// The Header step: cwmp:ID (stored for a request, compared for a response),
// HoldRequests and NoMoreRequests. 0, or -1.
int handleSoapHeader(int isRequest, const char* text, std::size_t len, CwmpUserData* u);
