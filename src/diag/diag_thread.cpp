/*
 * Runs requested diagnostics on one thread that is started lazily and sleeps on a semaphore.
 * cwmp_runDiagnostics starts the thread on the first session end that finds a pending request, and
 * gives the semaphore on each such end. Once woken, and with no session busy, the thread takes the
 * request bits and runs each requested kind in index order. It reports completion only for tests
 * whose results were written. cwmp_diagAtStart resets leftover Requested states through the same
 * result writer.
 */
#include "diag.h"

#include "diag_store.h"
#include "diag_tests.h"
#include "diagnostics.h"
#include "events.h"
#include "log.h"
#include "sys.h"
#include "userdata.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int THREAD_PRIORITY = 254;
constexpr std::size_t THREAD_STACK = 65536;
constexpr const char* PATHS[DIAG_KINDS] = {
    "InternetGatewayDevice.IPPingDiagnostics.", "InternetGatewayDevice.TraceRouteDiagnostics.",
    "InternetGatewayDevice.DownloadDiagnostics.", "InternetGatewayDevice.UploadDiagnostics."};

SysSem wake;
// The compare-exchange lets only one caller create the thread; a failed start puts it back to 0 so
// a later session end tries again.
std::atomic<int> threadState{0}; // 0 not started, 1 running, -1 could not start

int runTest(CwmpUserData* u, int kind, std::uint32_t generation)
{
    switch (kind) {
    case DIAG_PING: return diag_ping(generation);
    case DIAG_TRACEROUTE: return diag_traceroute(generation);
    case DIAG_DOWNLOAD: return diag_download(u, generation);
    default: return diag_upload(u, generation);
    }
}

// "8 DIAGNOSTICS COMPLETE" for the next session, kept across a restart.
void report(CwmpUserData* u)
{
    // The persisted events are the sessions' too: written while no session runs.
    cwmp_beginSessionSettings();
    u->persistedEvents |= EV_DIAGNOSTICS_COMPLETE;
    cwmp_saveReboot(u, 0);
    cwmp_endSessionSettings();
    if (u->session.raiseEvents)
        u->session.raiseEvents(u, EV_DIAGNOSTICS_COMPLETE);
}

void* diagThread(void* arg)
{
    auto* u = static_cast<CwmpUserData*>(arg);
    for (;;) {
        sys_semTake(&wake, -1);
        // A test starts once the session that asked for it has ended: that end wakes the thread again.
        if (u->session.busy && u->session.busy(u))
            continue;
        // One bit 1u << kind per test: with kinds 0x5, kinds 0 and 2 run, in that order.
        std::uint32_t kinds = cwmp_diagTakeRequests();
        for (int kind = 0; kind < DIAG_KINDS; ++kind) {
            if (!(kinds & (1u << kind)))
                continue;
            // Read before the run: an ACS write during it moves the generation, which diag_stopped
            // and diag_writeResults compare against this value.
            std::uint32_t generation = cwmp_diagGeneration(kind);
            LOG_NOTE("diagnostics: %s starts", PATHS[kind]);
            // Only 0 (results written) raises the event; a stopped test (1) or a failed write (-1)
            // raises none.
            if (runTest(u, kind, generation) == 0)
                report(u);
        }
    }
    return nullptr;
}

} // namespace

bool diag_stopped(int kind, std::uint32_t generation)
{
    return cwmp_diagGeneration(kind) != generation;
}

void cwmp_runDiagnostics(CwmpUserData* u)
{
    if (cwmp_diagPending() == 0)
        return;
    int expected = 0;
    if (threadState.compare_exchange_strong(expected, 1)) {
        SysThread thread;
        if (sys_semCreate(0, 0, &wake) != 0 ||
            sys_threadCreate("cwmpDiag", THREAD_PRIORITY, THREAD_STACK, diagThread, u, &thread) != 0) {
            LOG_FAIL("diagnostics thread not started: the tests wait for the next session's end");
            threadState = 0;
            return;
        }
    }
    sys_semGive(&wake);
}

void cwmp_diagAtStart()
{
    for (int kind = 0; kind < DIAG_KINDS; ++kind) {
        char state[32];
        if (diag_readText(PATHS[kind], "DiagnosticsState", state, sizeof state) != 0 ||
            std::strcmp(state, "Requested") != 0)
            continue;
        LOG_NOTE("%sDiagnosticsState was Requested when the agent stopped: None", PATHS[kind]);
        // The current generation is passed, so this write is not taken for a stop.
        diag_writeResults(kind, cwmp_diagGeneration(kind), "DiagnosticsState=None\n", nullptr, 0);
    }
}
