// The diagnostics thread ("cwmpDiag"): runs the tests the ACS requested
// (IPPingDiagnostics, TraceRouteDiagnostics, DownloadDiagnostics,
// UploadDiagnostics) once the session that requested them has ended, one
// after the other, while sessions and connection requests go on; each test
// that completes raises "8 DIAGNOSTICS COMPLETE".
#pragma once

struct CwmpUserData;

// Called when a session ends: starts the thread the first time, and wakes it
// when a test is requested. A thread that cannot start leaves the requests
// for the next session's end.
void cwmp_runDiagnostics(CwmpUserData* u);

// At start-up, before any session: a test the last run left "Requested" (it
// was waiting or running when the agent stopped) goes back to "None", so no
// test runs that nobody asked this run for, and a test that crashed the agent
// does not crash it again.
void cwmp_diagAtStart();
