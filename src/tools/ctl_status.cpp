/*
 * Implements cwmpctl status: loads the agent's status record from the run directory and confirms
 * the agent process is alive. It then prints the record as aligned rows or, with --json, as
 * cwmp_statusJson's text. Times are Unix seconds, and one now, read once, goes to every formatter,
 * so the relative seconds in a report agree.
 */
#include "ctl_status.h"

#include "env.h"
#include "status_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// A time of day as the operator's clock shows it; the date too when it is not today.
std::string clock(std::int64_t t, std::int64_t now)
{
    // Both times go through the local time zone. The date is dropped only when the year and day of
    // year match now's, leaving eight characters instead of nineteen.
    auto tt = static_cast<std::time_t>(t), tn = static_cast<std::time_t>(now);
    std::tm at{}, today{};
    localtime_r(&tt, &at);
    localtime_r(&tn, &today);
    char text[32];
    bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
    return text;
}

// Each comma becomes a comma and a space, so "a,b" prints as "a, b"; an empty list prints as none.
std::string eventList(const char* list)
{
    std::string out;
    for (const char* p = list; *p; ++p)
        out += *p == ',' ? std::string(", ") : std::string(1, *p);
    return out.empty() ? "none" : out;
}

void row(const char* name, const std::string& value)
{
    std::printf("%-15s %s\n", name, value.c_str());
}

std::string stateText(const AgentStatus& s, std::int64_t now)
{
    char text[128];
    // Clamped to 0 once the retry time has passed.
    long long left = s.retryDue > now ? s.retryDue - now : 0;
    switch (s.state) {
    case STATUS_IN_SESSION:
        std::snprintf(text, sizeof text, "in session since %s (%lld s)", clock(s.since, now).c_str(),
                      static_cast<long long>(now - s.since));
        break;
    case STATUS_WAITING_RETRY:
        std::snprintf(text, sizeof text, "waiting to retry: next attempt in %lld s (at %s)", left,
                      clock(s.retryDue, now).c_str());
        break;
    default: std::snprintf(text, sizeof text, "idle since %s", clock(s.since, now).c_str()); break;
    }
    return text;
}

void printSession(const StatusSession& s, std::int64_t now)
{
    // An end of 0 is shown as now.
    std::string when = clock(s.start, now) + " - " + (s.end ? clock(s.end, now) : std::string("now"));
    std::printf("  %-21s %-22s %s\n", when.c_str(), s.result, eventList(s.events).c_str());
    // The loop is bounded by STATUS_RPCS_KEPT as well, so only kept entries are read; rpcsMore
    // counts the rest.
    for (std::uint32_t i = 0; i < s.rpcCount && i < STATUS_RPCS_KEPT; ++i) {
        const StatusRpc& r = s.rpcs[i];
        if (r.fault)
            std::printf("      %-26s fault %d\n", r.method, static_cast<int>(r.fault));
        else
            std::printf("      %-26s ok\n", r.method);
    }
    if (s.rpcsMore)
        std::printf("      and %u more\n", s.rpcsMore);
}

void printHuman(const AgentStatus& s, std::int64_t now)
{
    row("state", stateText(s, now));
    row("pending events", eventList(s.pending));
    row("retry count", std::to_string(s.retryCount));
    // A periodic time of 0 means periodic informs are off.
    if (s.periodicDue) {
        long long left = s.periodicDue > now ? s.periodicDue - now : 0;
        row("next periodic", "in " + std::to_string(left) + " s (at " + clock(s.periodicDue, now) + ")");
    } else {
        row("next periodic", "off");
    }
    row("ACS URL", s.acsUrl[0] ? s.acsUrl : "none");
    row("conn. request", s.connReqUrl[0] ? s.connReqUrl : "none");
    row("agent pid", std::to_string(s.pid));
    if (!s.sessionCount)
        return;
    std::printf("\nlast sessions, newest first:\n");
    // Counts down from sessionCount - 1, so three sessions print indexes 2, 1, 0, with the highest
    // index being the newest.
    for (std::uint32_t i = s.sessionCount; i-- > 0;)
        printSession(s.sessions[i], now);
}

} // namespace

int cwmpctl_status(int argc, char** argv)
{
    // The arguments are those after the verb; only a single --json is accepted.
    bool json = argc == 1 && std::strcmp(argv[0], "--json") == 0;
    if (argc > 1 || (argc == 1 && !json)) {
        std::fputs("cwmpctl: status takes no argument but --json\n", stderr);
        return 1;
    }
    static AgentStatus s;
    int rc = cwmp_statusLoad(platform_runDir(), &s);
    // -2 is reported as an unreadable file; any other nonzero code, or an agent whose process is
    // gone, is reported as not running.
    if (rc == -2) {
        std::fprintf(stderr, "cwmpctl: %s/status cannot be read\n", platform_runDir());
        return 1;
    }
    if (rc != 0 || !cwmp_statusAgentAlive(&s)) {
        std::fputs("cwmpctl: agent not running\n", stderr);
        return 1;
    }
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (!json) {
        printHuman(s, now);
        return 0;
    }
    static char text[STATUS_JSON_MAX];
    if (cwmp_statusJson(&s, now, text, sizeof text) < 0) {
        std::fputs("cwmpctl: the status does not fit its JSON buffer\n", stderr);
        return 1;
    }
    std::fputs(text, stdout);
    return 0;
}
