// The client side: the client loop on the main thread (IPC messages, the
// one-second tick) and the transaction thread that runs the sessions.
#pragma once

struct CpeMachine;
struct CwmpUserData;
struct IpcHandle;

// Raises the start-up events, then runs the client loop. -1 when it cannot start.
int cwmp_webclient(CwmpUserData* u, IpcHandle* handle);
// One tick of the client loop: start delay, session start, periodic and scheduled countdowns.
void handleTimer(CwmpUserData* u, CpeMachine* m);
// The transaction thread's body.
void* cwmpTransaction(void* machine);
