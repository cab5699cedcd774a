#include "status.h"

#include "cfg.h"
#include "env.h"
#include "inform.h"
#include "log.h"
#include "machine.h"
#include "recv.h"
#include "status_file.h"
#include "userdata.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex statusLock;
AgentStatus status;            // what the file shows, under statusLock; its sessions a ring:
std::uint32_t oldest = 0;      // the oldest session's place in status.sessions
StatusSession current;         // the running session's record
std::uint32_t eventsAtStart;   // pending when the running session began
bool started = false;          // cwmp_statusSettings was called: the file may be written
std::uint32_t writtenEvents;   // the pending events last written
std::uint32_t writtenWait;     // the retry wait last written
std::uint32_t writtenShown;    // the running session's events last written
// The text last written and the room for the next: a call that changes nothing the file
// shows (a settings re-read, a countdown started again within the same second) writes
// nothing, and the file is rewritten only when its text differs.
char texts[2][STATUS_TEXT_MAX];
std::uint32_t writtenText = 0; // which of texts holds the file's text
int writtenLen = -1;           // its length; -1: nothing written yet

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// When a countdown of ticks ends, in seconds since 1970 (rounded up).
std::int64_t dueAfter(std::uint32_t ticks)
{
    std::int64_t ms = static_cast<std::int64_t>(ticks) * platform_tickMs();
    return now() + (ms + 999) / 1000;
}

// Event bits as the Inform names them, comma separated.
void eventNames(std::uint32_t bits, char (&dst)[STATUS_EVENTS_SIZE])
{
    std::size_t len = 0;
    dst[0] = '\0';
    bits &= ~EVENT_RETRY_CONNECT;
    for (const EventCode& e : eventCodeTable) {
        if (!(bits & e.bit))
            continue;
        std::size_t n = std::strlen(e.code);
        if (len + (len ? 1 : 0) + n >= sizeof dst)
            return; // cannot happen: every name together fits
        if (len)
            dst[len++] = ',';
        std::memcpy(dst + len, e.code, n + 1);
        len += n;
    }
}

// Writes the record's text, with the sessions listed, to the file unless it
// is the text the file holds.
void saveIfChanged(const StatusSession* const* listed, std::uint32_t count)
{
    char* next = texts[writtenText ^ 1];
    int len = cwmp_statusFormatListing(&status, listed, count, next, STATUS_TEXT_MAX);
    if (len < 0) {
        LOG_FAIL("status does not fit %zu bytes: not written", STATUS_TEXT_MAX);
        return;
    }
    if (len == writtenLen && std::memcmp(next, texts[writtenText], static_cast<std::size_t>(len)) == 0)
        return;
    // A text that could not be written is not the file's: the next call tries again.
    if (cwmp_statusWrite(platform_runDir(), next, static_cast<std::size_t>(len)) != 0)
        return;
    writtenText ^= 1;
    writtenLen = len;
}

// The events the running session is listed with: its Inform's once built.
std::uint32_t shownEvents(const CpeMachine* m)
{
    return m && m->informedEvents.load() ? m->informedEvents.load() : eventsAtStart;
}

// The machine's state into the record, then the file. Under statusLock.
void writeLocked(const CpeMachine* m)
{
    if (!started)
        return;
    std::uint32_t pending = m ? m->pendingEvents.load() | m->deferredEvents.load() : 0;
    std::uint32_t wait = m ? m->retryWait.load() : 0;
    eventNames(pending, status.pending);
    if (status.state != STATUS_IN_SESSION) {
        status.state = wait ? STATUS_WAITING_RETRY : STATUS_IDLE;
        status.retryDue = wait ? dueAfter(wait) : 0;
    }
    writtenEvents = pending;
    writtenWait = wait;
    // The ended sessions oldest first, by address: the records are not copied.
    bool running = status.state == STATUS_IN_SESSION;
    const StatusSession* listed[STATUS_SESSIONS_KEPT];
    std::uint32_t count = 0;
    // The running session is listed last, with what it has answered so far, in place of the oldest.
    for (std::uint32_t i = running && status.sessionCount == STATUS_SESSIONS_KEPT ? 1 : 0; i < status.sessionCount; ++i)
        listed[count++] = &status.sessions[(oldest + i) % STATUS_SESSIONS_KEPT];
    if (running) {
        static StatusSession shown;
        shown = current;
        shown.end = 0;
        writtenShown = shownEvents(m);
        eventNames(writtenShown, shown.events);
        std::memcpy(shown.result, "running", sizeof "running");
        listed[count++] = &shown;
    }
    saveIfChanged(listed, count);
}

} // namespace

void cwmp_statusSettings(const CwmpUserData* u)
{
    if (!u)
        return;
    // The one parameter, not the whole record: the periodic countdown starts again here at every periodic Inform.
    static PathDescriptor connReqPath; // the client loop's thread alone calls this
    if (!connReqPath.oid) {
        connReqPath.oid = cfg_oidFromString("MANAGEMENT_SERVER");
        std::memcpy(connReqPath.name, "ConnectionRequestURL", sizeof "ConnectionRequestURL");
    }
    char connReq[sizeof(ManagementServerRecord::connReqUrl) + 1] = "";
    // The store is read before the lock is taken: a store change may raise events, which take it.
    if (cfg_getParamText(&connReqPath, sizeof connReq, connReq) != 0)
        connReq[0] = '\0';
    char acsUrl[STATUS_URL_SIZE], connReqUrl[STATUS_URL_SIZE];
    cwmp_statusStripUserinfo(u->acsUrl, acsUrl, sizeof acsUrl);
    cwmp_statusStripUserinfo(connReq, connReqUrl, sizeof connReqUrl);
    std::int64_t periodicDue = u->periodicInformEnable && u->periodicCountdown ? dueAfter(u->periodicCountdown) : 0;
    std::lock_guard<std::mutex> hold(statusLock);
    const CpeMachine* m = u->machine;
    std::uint32_t pending = m ? m->pendingEvents.load() | m->deferredEvents.load() : 0;
    std::uint32_t wait = m ? m->retryWait.load() : 0;
    // Nothing the file shows changed (and no retry wait, whose due time is made anew): no text to make.
    if (started && periodicDue == status.periodicDue && std::strcmp(acsUrl, status.acsUrl) == 0 &&
        std::strcmp(connReqUrl, status.connReqUrl) == 0 && pending == writtenEvents && !wait && !writtenWait &&
        (status.state != STATUS_IN_SESSION || shownEvents(m) == writtenShown))
        return;
    std::memcpy(status.acsUrl, acsUrl, sizeof acsUrl);
    std::memcpy(status.connReqUrl, connReqUrl, sizeof connReqUrl);
    status.periodicDue = periodicDue;
    if (!started) {
        started = true;
        status.since = now();
        status.pid = getpid(); // the process that writes the file from now on: the daemon, after its fork
    }
    writeLocked(m);
}

void cwmp_statusEvents(const CpeMachine* m)
{
    if (!m)
        return;
    std::lock_guard<std::mutex> hold(statusLock);
    if ((m->pendingEvents.load() | m->deferredEvents.load()) != writtenEvents || m->retryWait.load() != writtenWait)
        writeLocked(m);
}

void cwmp_statusSessionStart(const CpeMachine* m)
{
    std::lock_guard<std::mutex> hold(statusLock);
    current = StatusSession{};
    current.start = now();
    eventsAtStart = m->pendingEvents.load();
    status.state = STATUS_IN_SESSION;
    status.since = current.start;
    status.retryDue = 0;
    status.retryCount = m->retryCount;
    writeLocked(m);
}

void cwmp_statusAnswered(int recvType, int faultCode)
{
    std::lock_guard<std::mutex> hold(statusLock);
    if (current.rpcCount >= STATUS_RPCS_KEPT) {
        ++current.rpcsMore;
    } else {
        StatusRpc* r = &current.rpcs[current.rpcCount++];
        std::snprintf(r->method, sizeof r->method, "%s", cwmp_methodName(recvType));
        r->fault = faultCode;
    }
    writeLocked(&cpeClient);
}

void cwmp_statusFailed(const char* why)
{
    std::lock_guard<std::mutex> hold(statusLock);
    if (!current.result[0])
        std::snprintf(current.result, sizeof current.result, "failed %s", why);
}

void cwmp_statusSessionEnd(const CpeMachine* m, bool failed)
{
    std::lock_guard<std::mutex> hold(statusLock);
    current.end = now();
    if (!failed)
        std::snprintf(current.result, sizeof current.result, "ok");
    else if (!current.result[0])
        std::snprintf(current.result, sizeof current.result, "failed closed");
    std::uint32_t informed = m->informedEvents.load();
    eventNames(informed ? informed : eventsAtStart, current.events);
    if (status.sessionCount == STATUS_SESSIONS_KEPT) { // over the oldest, which the next one then follows
        status.sessions[oldest] = current;
        oldest = (oldest + 1) % STATUS_SESSIONS_KEPT;
    } else {
        status.sessions[(oldest + status.sessionCount++) % STATUS_SESSIONS_KEPT] = current;
    }
    status.retryCount = m->retryCount;
    status.state = STATUS_IDLE; // writeLocked tells a retry wait apart
    status.since = current.end;
    writeLocked(m);
}

void cwmp_statusTestReset()
{
    std::lock_guard<std::mutex> hold(statusLock);
    started = false;
    writtenLen = -1;
    status = AgentStatus{};
    oldest = 0;
}
