// The messages the agent sends of its own accord, and the one send routine
// every message goes out through.
#pragma once

struct CpeMachine;
struct CwmpUserData;

void cwmpSendInform(CpeMachine* m);
void cwmpSendTransferComplete(CpeMachine* m);
void cwmpSendGetRPCMethods(CpeMachine* m);
void cwmpSendEmpty(CpeMachine* m);

// Sends one NUL-terminated message on the session's socket and empties the
// receive stream for its answer. 0, or the negative code of the failure.
int cwmp_processSend(CwmpUserData* u, const char* message);
