#include "diag_tests.h"

#include "diag_store.h"
#include "diagnostics.h"
#include "icmp.h"
#include "log.h"
#include "net.h"
#include "probe.h"
#include "textout.h"
#include "userdata.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* OBJECT = "InternetGatewayDevice.TraceRouteDiagnostics.";
constexpr int MAX_HOPS = 64;
constexpr std::uint32_t MAX_TRIES = 3;
constexpr std::size_t RT_TIMES_SIZE = 17; // HopRTTimes: 16 characters
constexpr std::size_t HOP_LINES_SIZE = 512;

// The lines of each hop: kept off the thread's stack (one test runs at a time).
char hopLines[MAX_HOPS][HOP_LINES_SIZE];

// One hop: who answered the probes of its hop limit, and how fast.
struct Hop {
    sockaddr_storage from{};
    bool answered = false;
    IcmpAnswer last = ICMP_NONE;
    std::uint8_t code = 0;
    char times[RT_TIMES_SIZE] = "";
    std::uint64_t totalUs = 0;
    std::uint32_t answers = 0;
};

// Adds one try's time to the comma-separated list, when it still fits.
void addTime(Hop* h, std::int64_t us)
{
    char one[12];
    std::snprintf(one, sizeof one, "%s%u", h->times[0] ? "," : "", icmp_roundMs(us));
    if (std::strlen(h->times) + std::strlen(one) < sizeof h->times)
        std::strcat(h->times, one);
}

void hopToLines(const Hop& h, char* dst)
{
    char address[NET_ADDR_TEXT_SIZE] = "";
    if (h.answered)
        net_addrToString(&h.from, address, sizeof address);
    // The host is given by its address: a reverse lookup per hop could hold the test for the resolver's time-outs.
    std::snprintf(dst, HOP_LINES_SIZE, "HopHost=%s\nHopHostAddress=%s\nHopErrorCode=%u\nHopRTTimes=%s\n", address,
                  address, h.answered ? h.code : 0u, h.times);
}

int write(std::uint32_t generation, const char* state, std::uint32_t responseMs, int hops)
{
    char lines[DIAG_RESULT_SIZE];
    TextOut out{lines, sizeof lines};
    out.add("DiagnosticsState=%s\nResponseTime=%u\n", state, responseMs);
    const char* hopText[MAX_HOPS];
    for (int i = 0; i < hops; ++i)
        hopText[i] = hopLines[i];
    return diag_writeResults(DIAG_TRACEROUTE, generation, lines, hopText, hops);
}

// The probes of one hop limit. false when the test was stopped.
bool probeHop(IcmpSocket* s, int ttl, std::uint32_t tries, std::uint32_t size, std::uint32_t timeoutMs,
              std::uint16_t* seq, std::uint32_t generation, Hop* h)
{
    for (std::uint32_t t = 0; t < tries; ++t) {
        if (diag_stopped(DIAG_TRACEROUTE, generation))
            return false;
        ProbeResult r;
        if (probe_send(s, ++*seq, ttl, size, timeoutMs, &r) != 0 || r.answer == ICMP_NONE)
            continue;
        h->from = r.from;
        h->answered = true;
        h->last = r.answer;
        h->code = r.code;
        h->totalUs += static_cast<std::uint64_t>(r.rttUs);
        ++h->answers;
        addTime(h, r.rttUs);
    }
    return true;
}

} // namespace

int diag_traceroute(std::uint32_t generation)
{
    char host[DIAG_TEXT_SIZE];
    diag_readText(OBJECT, "Host", host, sizeof host);
    std::uint32_t tries = diag_readUint(OBJECT, "NumberOfTries", 3);
    std::uint32_t timeoutMs = diag_readUint(OBJECT, "Timeout", 5000);
    std::uint32_t size = diag_readUint(OBJECT, "DataBlockSize", 38);
    std::uint32_t dscp = diag_readUint(OBJECT, "DSCP", 0);
    std::uint32_t maxHops = diag_readUint(OBJECT, "MaxHopCount", 30);
    tries = tries < 1 ? 1 : tries > MAX_TRIES ? MAX_TRIES : tries;
    maxHops = maxHops < 1 ? 1 : maxHops > MAX_HOPS ? MAX_HOPS : maxHops;
    NetAddrList addrs{};
    if (host[0] == '\0' || cwmp_getHostByName(host, &addrs) == 0) {
        LOG_FAIL("traceroute: host %s not resolved", host);
        return write(generation, "Error_CannotResolveHostName", 0, 0);
    }
    IcmpSocket s;
    if (probe_open(&s, addrs.addr[0], dscp) != 0)
        return write(generation, "Error_Internal", 0, 0);
    std::uint16_t seq = 0;
    int hops = 0;
    bool reached = false;
    std::uint32_t responseMs = 0;
    while (!reached && hops < static_cast<int>(maxHops)) {
        Hop h;
        if (!probeHop(&s, hops + 1, tries, size, timeoutMs, &seq, generation, &h)) {
            probe_close(&s);
            return 1;
        }
        hopToLines(h, hopLines[hops++]);
        // The destination answers the echo; an unreachable answer ends the route as well.
        reached = h.answered && h.last != ICMP_TIME_EXCEEDED;
        if (h.answers)
            responseMs = icmp_roundMs(static_cast<std::int64_t>(h.totalUs / h.answers));
    }
    probe_close(&s);
    LOG_NOTE("traceroute %s: %d hops, %s", host, hops, reached ? "reached" : "not reached");
    return write(generation, reached ? "Complete" : "Error_MaxHopCountExceeded", reached ? responseMs : 0, hops);
}
