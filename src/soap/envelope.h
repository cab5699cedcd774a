// The frame of every SOAP message the agent sends: XML declaration,
// Envelope, Header with cwmp:ID, Body and method element, closing tags.
//
// Writers share the send buffer: each is given the space left and the
// position behind the last character written, and returns the characters it
// wrote (without the NUL) or -1, after one log line, when its text and NUL do
// not fit. Nothing is ever written past the space given.
#pragma once

#include <cstddef>
#include <cstdint>

struct CwmpUserData;

// Message types of the agent's own requests; every other type is an answer.
enum : int {
    MSG_INFORM = 12,
    MSG_TRANSFER_COMPLETE = 13,
    MSG_GET_RPC_METHODS = 14,
    MSG_FAULT = 30, // a SOAP fault answering a request
    MSG_EMPTY = 31, // the empty POST
};

// The argument writer of a method: (user data, first opaque argument, second
// opaque argument, remaining space, destination), with the convention above.
// Both opaque arguments are pointer-sized: either may carry a table.
using ArgumentWriter = int (*)(CwmpUserData* u, std::uintptr_t first, std::uintptr_t second, std::uint32_t remaining,
                               char* dst);

int cwmp_genXmlHeader(std::uint32_t remaining, char* dst);
int cwmp_genEnv(std::uint32_t remaining, char* dst);
// The Header with cwmp:ID: a fresh ID (nextCwmpId) for the agent's own
// requests, the ACS's (currentId) for answers. 0 without writing when the
// user data says no Header.
int cwmp_genSoapHeader(CwmpUserData* u, int methodType, std::uint32_t remaining, char* dst);
int cwmp_genSoapBody(const char* methodName, std::uint32_t remaining, char* dst);
// Envelope, Header and Body open; the caller writes the XML declaration first.
int cwmp_genSoapFrame(CwmpUserData* u, int methodType, const char* methodName, std::uint32_t remaining, char* dst);
int cwmp_genSoapEnd(const char* methodName, std::uint32_t remaining, char* dst);
