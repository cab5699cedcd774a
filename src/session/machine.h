// The session machine's record: one process-wide CpeMachine, cpeClient.
//
// Fields that the client loop, the transaction thread, the connection-request
// server and the transfer thread share are atomics.
#pragma once

#include "auth.h"
#include "stream.h"

#include <atomic>
#include <cstdint>

struct CwmpUserData;

enum SessionState : std::int32_t {
    SESSION_IDLE = 0,
    SESSION_CPE_REQUESTS = 1,
    SESSION_ACS_REQUESTS = 2,
    SESSION_INFORMING = 3,
};

enum AuthType : std::int32_t {
    AUTH_NONE = 0,
    AUTH_BASIC = 1,
    AUTH_DIGEST = 2,
};

constexpr std::size_t REDIRECT_URL_SIZE = 256;

struct CpeMachine {
    std::atomic<std::int32_t> state;
    std::int32_t bodyLength;
    char redirectUrl[REDIRECT_URL_SIZE];
    int socketfd;
    CwmpUserData* userData;
    std::int32_t authAttempts;
    std::int32_t authType;
    std::int32_t lastSentType;
    std::int32_t lastRecvType;
    std::uint8_t chunked;
    std::atomic<std::uint8_t> holdFlag;
    std::atomic<std::uint8_t> connReqFresh;
    std::uint32_t retryCount;
    std::atomic<std::uint32_t> retryWait;
    std::atomic<std::uint32_t> pendingEvents;
    std::atomic<std::uint32_t> deferredEvents;
    std::int32_t needGetRpc;
    std::atomic<std::uint8_t> updateUserDataPending;
    std::uint8_t hasCookie;
    std::uint16_t nonceCount;
    DigestInfo digestInfo;
    CwmpStream stream;
};

extern CpeMachine cpeClient;

// Clears the record to its start-up state: no socket, idle, no authentication.
void cwmp_resetMachine(CpeMachine* m);
