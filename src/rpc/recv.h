// Taking in one ACS message, read whole by the HTTP layer: its kind, its
// SOAP Header, and the handler of its method.
#pragma once

#include <cstddef>
#include <cstdint>

struct CwmpUserData;

// The longest ACS message taken in: a SetParameterValues of 1,000 parameters
// with long values, or a GetParameterValues of 2,000 names, fits well. A
// longer request is read off the connection and answered with fault 9004.
constexpr std::size_t RECV_BODY_MAX = 1024 * 1024;

enum : int {
    MSG_NOTHING_TO_SEND = 31,
    MSG_EMPTY_RECEIVED = 32,
    MSG_UNKNOWN_REQUEST = 33,
    MSG_OTHER_RESPONSE = 34,
};

// The kind of a body: from the first element inside the SOAP Body.
int cwmp_classify(const char* body, std::size_t len);

// The method name of a kind (an ACS request or response); "Unknown" for a
// request the agent has no handler for; never null.
const char* cwmp_methodName(int type);

// Handles one message of the ACS: body holds len bytes and a NUL (len 0: the
// empty message); overflow says the message was longer and body holds its
// first RECV_BODY_MAX bytes. *recvType receives its kind. *outBuffer receives a shared buffer holding the
// answer (of type *outType) when a handler built one; *outType is 31 when
// there is nothing to send. 0 when the message was taken in (a request too
// long is answered with fault 9004); -1 when it cannot be (a response too
// long, a cwmp:ID too long).
int cwmp_processRecv(CwmpUserData* u, const char* body, std::size_t len, bool overflow, int* recvType,
                     char** outBuffer, int* outType);

// The Header step: cwmp:ID (stored for a request, compared for a response),
// HoldRequests and NoMoreRequests. 0, or -1.
int handleSoapHeader(int isRequest, const char* text, std::size_t len, CwmpUserData* u);
