// The session machine's record: one process-wide CpeMachine, cpeClient.
//
// Fields that the client loop, the transaction thread, the connection-request
// server and the transfer thread share are atomics.
#pragma once

#include "conn.h"
#include "events.h"

#include <atomic>
#include <cstdint>

struct CwmpUserData;

enum SessionState : std::int32_t {
    SESSION_IDLE = 0,
    SESSION_CPE_REQUESTS = 1,
    SESSION_ACS_REQUESTS = 2,
    SESSION_INFORMING = 3,
};

struct CpeMachine {
    std::atomic<std::int32_t> state;
    CwmpUserData* userData;
    std::int32_t lastSentType;
    std::int32_t lastRecvType;
    std::atomic<std::uint8_t> holdFlag;
    std::atomic<std::uint8_t> sessionStarting; // the transaction thread was let go and has not finished
    std::atomic<std::uint8_t> connReqFresh;
    std::uint32_t retryCount;
    std::atomic<std::uint32_t> retryWait;
    std::atomic<std::uint32_t> pendingEvents;
    std::atomic<std::uint32_t> deferredEvents;
    std::atomic<std::uint32_t> informedEvents; // the events the last Inform built carried
    std::int32_t needGetRpc;
    HttpConn conn; // the connection to the ACS and what it learnt this session
};

extern CpeMachine cpeClient;

// What the transaction thread tells the machine.
enum MachineEvent : int {
    EV_SEND_REQUEST = 3,
    EV_RECV_EMPTY = 5,
    EV_RECV_RESPONSE = 7,
    EV_RECV_REQUEST = 8,
    EV_RECV_FAULT = 9,
    EV_CLOSE = 13,
    EV_AUTH_CHALLENGE = 14,
    EV_REDIRECT = 15,
};

// Message types the machine tells apart among those it receives.
enum : std::int32_t {
    MSG_INFORM_RESPONSE = 27,
    MSG_TRANSFER_COMPLETE_RESPONSE = 28,
};

// Clears the record to its start-up state: no socket, idle, no authentication.
void cwmp_resetMachine(CpeMachine* m);
// Links the machine and the user data both ways, and gives the layers below
// what they may ask of the session (SessionHooks).
void cwmp_linkMachine(CpeMachine* m, CwmpUserData* u);

// Raises event bits: pending while idle, deferred to the session's end while one runs.
void cwmp_addEvent(CpeMachine* m, std::uint32_t bits);
void cwmp_setCpeHold(std::uint8_t hold);
// Drives the machine one step. The handler's result: 0, or negative.
int cwmp_cpeMachineNotify(CpeMachine* m, int event, void* arg);
// Ends the session; failed arms the retry wait.
void cpeDisconnect(CpeMachine* m, int failed);
// Sends the last message of the agent again.
void cwmpRetryRequest(CpeMachine* m);
// The retry wait after the given number of consecutive failed sessions: [w, 2w - 1] seconds.
std::uint32_t retryWaitFor(std::uint32_t retryCount);
