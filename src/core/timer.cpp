#include "timer.h"

#include "log.h"
#include "url.h"
#include "userdata.h"

#include <cstdio>
#include <cstring>

namespace {
CwmpUserData* knownUserData = nullptr; // set once the user data exists
}

void cwmp_rememberUserData(CwmpUserData* u)
{
    knownUserData = u;
}

std::int64_t periodicReference(const char (&text)[32])
{
    // Empty text, and CWMP's unknown time (the year 0001), mean no reference time.
    if (!text[0] || std::strncmp(text, "0001-", 5) == 0)
        return 0;
    char t[sizeof text + 1];
    std::snprintf(t, sizeof t, "%.*s", static_cast<int>(sizeof text), text);
    return cwmp_strtimeToSec(t);
}

std::uint32_t periodicCountdown(bool enable, std::uint32_t interval, std::int64_t refTime, std::int64_t now)
{
    if (!enable)
        return 0;
    if (interval == 0)
        interval = DEFAULT_PERIODIC_INTERVAL;
    if (refTime == 0)
        return interval;
    // The informs fall on refTime + k * interval. Both times lie within the
    // years 0001 to 9999 (a parsed text, the clock), so their difference fits.
    std::uint32_t countdown = now < refTime
                                  ? static_cast<std::uint32_t>((refTime - now) % interval)
                                  : interval - static_cast<std::uint32_t>((now - refTime) % interval);
    return countdown ? countdown : interval;
}

std::int32_t cwmp_mgmtSrvInformInterval(const ManagementServerRecord* record)
{
    ManagementServerRecord read; // on the stack: a static copy would hold pages of its own
    CwmpUserData* u = knownUserData;
    if (!u)
        return 0;
    if (!record) {
        InstanceStack zero{};
        int ret = cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof read, &read);
        if (ret != 0) {
            LOG_FAIL("CWMP get management server config failed, ret = %d", ret);
            return ret;
        }
        record = &read;
    }
    u->periodicInformEnable = record->periodicInformEnable;
    u->periodicInformInterval = record->periodicInformInterval ? record->periodicInformInterval
                                                               : DEFAULT_PERIODIC_INTERVAL;
    u->periodicInformTime = periodicReference(record->periodicInformTime);
    u->periodicCountdown = periodicCountdown(u->periodicInformEnable, u->periodicInformInterval,
                                             u->periodicInformTime, static_cast<std::int64_t>(time(nullptr)));
    return static_cast<std::int32_t>(u->periodicCountdown);
}

