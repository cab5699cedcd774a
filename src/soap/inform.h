// The Inform: DeviceId, events with their CommandKeys, time and retry count,
// and the parameter list (fixed parameters and those marked as changed).
#pragma once

#include "cfg.h"

#include <cstdint>

struct CwmpUserData;

constexpr int EVENT_CODE_COUNT = 17;
constexpr std::uint32_t EVENT_RETRY_CONNECT = 0x10000; // never reported
constexpr int INFORM_FIXED_PARAMS = 7;
constexpr std::size_t INFORM_VALUE_MAX = 1024;

struct EventCode {
    char code[32];
    std::uint32_t bit;
};

extern const EventCode eventCodeTable[EVENT_CODE_COUNT];
extern PathDescriptor informParamTable[INFORM_FIXED_PARAMS];

// Fills the fixed parameter table. 0, or -1 without user data.
int cwmp_initInformArgu(CwmpUserData* u);

// The argument writer of cwmp:Inform: the first argument is the event bits
// it reports, the second the RetryCount.
int cwmp_genInformArgu(CwmpUserData* u, std::uintptr_t events, std::uintptr_t retryCount, std::uint32_t remaining,
                       char* dst);
