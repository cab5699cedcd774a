/*
 * Runs IPPingDiagnostics: reads the parameters with defaults, resolves Host, and sends
 * NumberOfRepetitions echo requests with sequence 1, 2, … to the first address, each waiting up to
 * Timeout. It then writes the state with the success and failure counts and the rounded response
 * times.
 */
#include "diag_tests.h"

#include "diag_store.h"
#include "diagnostics.h"
#include "icmp.h"
#include "log.h"
#include "probe.h"
#include "textout.h"
#include "userdata.h"

namespace {

constexpr const char* OBJECT = "InternetGatewayDevice.IPPingDiagnostics.";

struct PingCounts {
    std::uint32_t success = 0, failure = 0;
    std::uint64_t totalUs = 0;
    std::int64_t minUs = 0, maxUs = 0;
};

void count(PingCounts* c, const ProbeResult& r)
{
    if (r.answer != ICMP_ECHO_REPLY) {
        ++c->failure;
        return;
    }
    // The first success seeds both extremes, so the zero starting values never count.
    if (c->success == 0 || r.rttUs < c->minUs)
        c->minUs = r.rttUs;
    if (c->success == 0 || r.rttUs > c->maxUs)
        c->maxUs = r.rttUs;
    ++c->success;
    c->totalUs += static_cast<std::uint64_t>(r.rttUs);
}

int write(std::uint32_t generation, const char* state, const PingCounts& c)
{
    char lines[DIAG_RESULT_SIZE];
    TextOut out{lines, sizeof lines};
    // Averaged in microseconds, then rounded: 1500 and 2600 us give 2050 us, written as 2 ms.
    std::int64_t average = c.success ? static_cast<std::int64_t>(c.totalUs / c.success) : 0;
    out.add("DiagnosticsState=%s\nSuccessCount=%u\nFailureCount=%u\nAverageResponseTime=%u\n"
            "MinimumResponseTime=%u\nMaximumResponseTime=%u\n",
            state, c.success, c.failure, icmp_roundMs(average), icmp_roundMs(c.minUs), icmp_roundMs(c.maxUs));
    return diag_writeResults(DIAG_PING, generation, lines, nullptr, 0);
}

} // namespace

int diag_ping(std::uint32_t generation)
{
    char host[DIAG_TEXT_SIZE];
    // A failed read leaves host empty, which takes the cannot-resolve path.
    diag_readText(OBJECT, "Host", host, sizeof host);
    std::uint32_t repetitions = diag_readUint(OBJECT, "NumberOfRepetitions", 1);
    std::uint32_t timeoutMs = diag_readUint(OBJECT, "Timeout", 1000);
    std::uint32_t size = diag_readUint(OBJECT, "DataBlockSize", 56);
    std::uint32_t dscp = diag_readUint(OBJECT, "DSCP", 0);
    PingCounts c;
    NetAddrList addrs{};
    if (host[0] == '\0' || cwmp_getHostByName(host, &addrs) == 0) {
        LOG_FAIL("ping: host %s not resolved", host);
        return write(generation, "Error_CannotResolveHostName", c);
    }
    IcmpSocket s;
    if (probe_open(&s, addrs.addr[0], dscp) != 0)
        return write(generation, "Error_Internal", c);
    for (std::uint32_t i = 0; i < repetitions; ++i) {
        // Checked before each probe; after a stop, the final write finds the generation moved and
        // returns 1.
        if (diag_stopped(DIAG_PING, generation))
            break;
        ProbeResult r;
        if (probe_send(&s, static_cast<std::uint16_t>(i + 1), 0, size, timeoutMs, &r) != 0)
            r.answer = ICMP_NONE; // not sent: a failure of its own
        count(&c, r);
    }
    probe_close(&s);
    LOG_NOTE("ping %s: %u answered, %u not", host, c.success, c.failure);
    // Complete even when every probe failed.
    return write(generation, "Complete", c);
}
