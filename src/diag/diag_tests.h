// The four tests of the diagnostics thread. Each reads its parameters, runs,
// and writes its results with its DiagnosticsState (diag_writeResults): 0
// when they were written (the test is complete, in success or an Error_
// state), 1 when a write of the ACS stopped it, -1 when nothing could be written.
#pragma once

#include <cstdint>

struct CwmpUserData;

int diag_ping(std::uint32_t generation);
int diag_traceroute(std::uint32_t generation);
int diag_download(CwmpUserData* u, std::uint32_t generation);
int diag_upload(CwmpUserData* u, std::uint32_t generation);

// Whether the ACS wrote the test's object since generation (the test stops).
bool diag_stopped(int kind, std::uint32_t generation);
