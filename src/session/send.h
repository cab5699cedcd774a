// The messages the agent sends of its own accord, and the one send routine
// every message goes out through.
#pragma once

struct CpeMachine;
struct CwmpUserData;

void cwmpSendInform(CpeMachine* m);
void cwmpSendTransferComplete(CpeMachine* m);
void cwmpSendGetRPCMethods(CpeMachine* m);
void cwmpSendEmpty(CpeMachine* m);

// Opens the session's connection to the ACS the user data names (the URL's,
// or the one a redirect named) into the machine's connection. 0, or negative
// with the socket closed.
int cwmp_startConnect(CwmpUserData* u);

// Sends one NUL-terminated message on the session's socket and empties the
// receive stream for its answer; a connection the server closed is opened
// again first. 0, or the negative code of the failure.
int cwmp_processSend(CwmpUserData* u, const char* message);
