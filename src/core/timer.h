// The periodic inform countdown.
#pragma once

#include "records.h"

#include <cstdint>
#include <ctime>

// Seconds to the next periodic inform, so that informs fall on refTime + k * interval
// and never on now itself; 0 when periodic informs are off. refTime 0: no phase.
std::uint32_t periodicCountdown(bool enable, std::uint32_t interval, std::int64_t refTime, std::int64_t now);

struct CwmpUserData;

// The user data the countdown belongs to (cwmp_init_userdata calls it).
void cwmp_rememberUserData(CwmpUserData* u);

// A PeriodicInformTime text as seconds since 1970; 0 (no reference) for an
// empty text or CWMP's unknown time, -1 when it does not parse.
std::int64_t periodicReference(const char (&text)[32]);

// Loads the periodic settings from record (or reads MANAGEMENT_SERVER when
// record is null) into the user data and recomputes its countdown. The
// countdown; 0 before the user data exists; the store's code when it fails.
std::int32_t cwmp_mgmtSrvInformInterval(const ManagementServerRecord* record);
