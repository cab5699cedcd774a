#include "diag_store.h"

#include "cfg.h"
#include "diagnostics.h"
#include "log.h"
#include "url.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* HOP_OBJECT = "TRACEROUTE_HOP";
constexpr const char* HOPS_PATH = "InternetGatewayDevice.TraceRouteDiagnostics.RouteHops.";
constexpr int MAX_HOPS = 64;
const InstanceStack NO_INSTANCE{};

// The hops there are now, in order.
int currentHops(InstanceStack* out, int max)
{
    PathDescriptor base{}, cursor{};
    if (cfg_pathToDescriptorAs(CFG_REQ_DEVICE, HOPS_PATH, &base) != 0)
        return -1;
    int n = 0;
    while (n < max && cfg_nextPath(CFG_REQ_DEVICE, 0, 1, 0, &base, &cursor) == 0)
        if (cursor.name[0] == '\0' && cursor.stack.depth == 1)
            out[n++] = cursor.stack;
    return n;
}

// The hop table becomes count instances holding hops' lines: the ones there
// are kept (instance numbers are never reused: a new one each run would use
// them up), the missing ones made, the others removed. 0 or the store's code.
int replaceHops(const char* const* hops, int count)
{
    InstanceStack have[MAX_HOPS];
    int n = currentHops(have, MAX_HOPS);
    if (n < 0)
        return CFG_ERR_INTERNAL;
    for (int i = n; i < count; ++i)
        if (int rc = cfg_createInstance(CFG_REQ_DEVICE, HOP_OBJECT, &NO_INSTANCE, &have[i]))
            return rc;
    for (int i = count; i < n; ++i)
        if (int rc = cfg_destroyInstance(CFG_REQ_DEVICE, HOP_OBJECT, &have[i]))
            return rc;
    for (int i = 0; i < count; ++i)
        if (int rc = cfg_setInstance(CFG_REQ_DEVICE, HOP_OBJECT, &have[i], hops[i], 2))
            return rc;
    return 0;
}

} // namespace

int diag_readText(const char* object, const char* name, char* buf, std::size_t size)
{
    char path[CFG_PATH_SIZE];
    PathDescriptor d{};
    if (std::snprintf(path, sizeof path, "%s%s", object, name) >= static_cast<int>(sizeof path) ||
        cfg_pathToDescriptorAs(CFG_REQ_DEVICE, path, &d) != 0 || cfg_getParamText(&d, size, buf) != 0) {
        LOG_FAIL("%s%s not read", object, name);
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

std::uint32_t diag_readUint(const char* object, const char* name, std::uint32_t dflt)
{
    char text[16];
    if (diag_readText(object, name, text, sizeof text) != 0)
        return dflt;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && v <= UINT32_MAX ? static_cast<std::uint32_t>(v) : dflt;
}

int diag_writeResults(int kind, std::uint32_t generation, const char* lines, const char* const* hops, int count)
{
    if (cfg_beginBatch() != 0) {
        LOG_FAIL("results of the %s test not written: the store is busy or broken", cwmp_diagObject(kind));
        return -1;
    }
    // Inside the batch: the ACS's write of the object is wholly before (seen here) or after this one.
    if (cwmp_diagGeneration(kind) != generation) {
        cfg_abortBatch();
        LOG_NOTE("the %s test was stopped by a write of its parameters", cwmp_diagObject(kind));
        return 1;
    }
    int rc = hops ? replaceHops(hops, count) : 0;
    if (rc == 0)
        rc = cfg_setInstance(CFG_REQ_DEVICE, cwmp_diagObject(kind), &NO_INSTANCE, lines, 2);
    if (rc != 0 && rc != CFG_REBOOT_NEEDED) {
        cfg_abortBatch();
        LOG_FAIL("results of the %s test refused by the store: %d", cwmp_diagObject(kind), rc);
        return -1;
    }
    if (cfg_commitBatch() != 0) {
        LOG_FAIL("results of the %s test not written", cwmp_diagObject(kind));
        return -1;
    }
    return 0;
}

int diag_formatTimeUs(std::int64_t us, char* dst)
{
    if (us <= 0) {
        std::snprintf(dst, DIAG_TIME_SIZE, "0001-01-01T00:00:00Z");
        return 0;
    }
    char whole[CWMP_TIME_SIZE];
    if (cwmp_formatTime(us / 1000000, whole) != 0)
        return -1;
    // "YYYY-MM-DDTHH:MM:SSZ": the fraction goes before the Z.
    std::snprintf(dst, DIAG_TIME_SIZE, "%.19s.%06lldZ", whole, static_cast<long long>(us % 1000000));
    return 0;
}
