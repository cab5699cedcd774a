// The diagnostic tests the ACS may ask for, and what its SetParameterValues
// leaves for the diagnostics thread: which tests to run once the session
// ends, and which running test to stop.
#pragma once

#include <cstdint>

enum DiagKind : int { DIAG_PING = 0, DIAG_TRACEROUTE = 1, DIAG_DOWNLOAD = 2, DIAG_UPLOAD = 3, DIAG_KINDS = 4 };

// The store's symbol of a test's object ("IPPING_DIAG", ...); "" for no test.
const char* cwmp_diagObject(int kind);
// The test whose object has the store's symbol, or -1.
int cwmp_diagKindOf(const char* objectSymbol);

// The ACS wrote parameters of a test's object: a running test of that kind
// stops (its generation moves on); requested: the test runs (again) once the
// session ends. Called inside the store batch that writes the values, so that
// the test's own write of its results comes wholly before or after it.
void cwmp_diagWritten(int kind, bool requested);
// The tests requested and not yet taken (bit 1 << kind), now taken.
std::uint32_t cwmp_diagTakeRequests();
// Tests requested and not yet taken, left in place.
std::uint32_t cwmp_diagPending();
// Moves on with every write of the ACS to the test's object: a test compares
// the value it started with to know it was stopped.
std::uint32_t cwmp_diagGeneration(int kind);
