/*
 * Tracks, for each of the four test kinds, one bit in a shared request mask and one generation
 * counter, all atomic so the transaction thread and the diagnostics thread share them without a
 * lock. cwmp_diagWritten bumps a kind's generation and sets or clears its bit;
 * cwmp_diagTakeRequests empties the mask. A kind out of range changes nothing.
 */
#include "diagnostics.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char* OBJECTS[DIAG_KINDS] = {"IPPING_DIAG", "TRACEROUTE_DIAG", "DOWNLOAD_DIAG", "UPLOAD_DIAG"};

// Written by the transaction thread, read by the diagnostics thread.
std::atomic<std::uint32_t> requested{0};
std::atomic<std::uint32_t> generation[DIAG_KINDS];

} // namespace

const char* cwmp_diagObject(int kind)
{
    return kind >= 0 && kind < DIAG_KINDS ? OBJECTS[kind] : "";
}

int cwmp_diagKindOf(const char* objectSymbol)
{
    for (int k = 0; k < DIAG_KINDS; ++k)
        if (std::strcmp(objectSymbol, OBJECTS[k]) == 0)
            return k;
    return -1;
}

void cwmp_diagWritten(int kind, bool request)
{
    if (kind < 0 || kind >= DIAG_KINDS)
        return;
    generation[kind].fetch_add(1);
    if (request)
        requested.fetch_or(1u << kind);
    else
        requested.fetch_and(~(1u << kind)); // a later write without "Requested" withdraws the request
}

std::uint32_t cwmp_diagTakeRequests()
{
    // Reading and clearing in one step means a bit set in between is never lost.
    return requested.exchange(0);
}

std::uint32_t cwmp_diagPending()
{
    return requested.load();
}

std::uint32_t cwmp_diagGeneration(int kind)
{
    return kind >= 0 && kind < DIAG_KINDS ? generation[kind].load() : 0;
}
