// The diagnostics' reads of their test parameters and writes of their
// results, as the device (the ACS cannot write the results).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t DIAG_TEXT_SIZE = 257;   // Host, URLs: 256 characters and a NUL
constexpr std::size_t DIAG_RESULT_SIZE = 4096; // the "name=value" lines of one test's results

// The value of object path (ending in '.') + name as text into buf. 0 or -1 after a log line.
int diag_readText(const char* object, const char* name, char* buf, std::size_t size);
// The same for an unsignedInt; dflt when it cannot be read.
std::uint32_t diag_readUint(const char* object, const char* name, std::uint32_t dflt);

// Writes the lines to the test's object, unless the ACS wrote the object
// since the test began (generation moved on): then nothing is written, the
// test was stopped. hops, when not null, replace the traceroute's RouteHops
// (count lines blocks, one per hop, in the same change). 0 written, 1
// stopped, -1 after a log line.
int diag_writeResults(int kind, std::uint32_t generation, const char* lines, const char* const* hops, int count);

// A time in microseconds since 1970 as an xsd:dateTime with microseconds
// ("2026-12-13T11:29:58.123456Z"; the unknown time for 0) into dst (at least
// DIAG_TIME_SIZE bytes). 0, or -1 when the year is out of 1..9999.
constexpr std::size_t DIAG_TIME_SIZE = 28;
int diag_formatTimeUs(std::int64_t us, char* dst);
