/*
 * Writes the arguments of a CWMP Inform into a send buffer: the DeviceId read from the device info
 * record, the Event array built from event bits, MaxEnvelopes, CurrentTime and RetryCount, then
 * the ParameterList. cwmp_initInformArgu must fill informParamTable first, because the list opens
 * with those fixed parameters. They are followed by the IP parameter path held in the user data,
 * then by each parameter of the change walk not already listed. Every piece returns characters
 * written or -1, and cwmp_genInformArgu advances by that amount. The list's count is known only at
 * the end, so its header holds a blank placeholder that reviseParmNum overwrites.
 */
#include "inform.h"

#include "log.h"
#include "params.h"
#include "records.h"
#include "url.h"
#include "userdata.h"
#include "textout.h"
#include "xml.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

// Each event string with its bit in the event mask. eventOf finds the entry for one set bit, and
// the EVENT_RETRY_CONNECT entry is never looked up because genEventStruct clears that bit first.
const EventCode eventCodeTable[EVENT_CODE_COUNT] = {
    {"0 BOOTSTRAP", 0x1},
    {"1 BOOT", 0x2},
    {"2 PERIODIC", 0x4},
    {"3 SCHEDULED", 0x8},
    {"4 VALUE CHANGE", 0x10},
    {"5 KICKED", 0x20},
    {"6 CONNECTION REQUEST", 0x40},
    {"7 TRANSFER COMPLETE", 0x80},
    {"8 DIAGNOSTICS COMPLETE", 0x100},
    {"9 REQUEST DOWNLOAD", 0x200},
    {"M Reboot", 0x400},
    {"M ScheduleInform", 0x800},
    {"M Download", 0x1000},
    {"M Upload", 0x2000},
    {"M <vendor-specific method>", 0x4000},
    {"X <OUI> <event>", 0x8000},
    {"M RETRY CONNECT", EVENT_RETRY_CONNECT},
};

// Zeroed and filled by cwmp_initInformArgu. genParaListStruct writes these first, and fixedParam
// uses them to keep the change walk from repeating them.
PathDescriptor informParamTable[INFORM_FIXED_PARAMS];

namespace {

constexpr std::uint32_t EVENT_M_REBOOT = 0x400, EVENT_M_SCHEDULE = 0x800, EVENT_M_DOWNLOAD = 0x1000,
                        EVENT_M_UPLOAD = 0x2000;
// Width of the blank run inside the brackets of the ParameterList header, the run that
// reviseParmNum searches for.
constexpr std::size_t COUNT_PLACEHOLDER = 6;


int genDeviceidStruct(std::uint32_t remaining, char* dst)
{
    static DeviceInfoRecord info;
    InstanceStack zero{};
    int rc = cfg_getObj("IGD_DEV_INFO", &zero, sizeof info, &info);
    if (rc != 0) {
        LOG_FAIL("Get device info failed, error code = %u.", static_cast<unsigned>(rc));
        return -1;
    }
    const char* fields[] = {info.manufacturer, info.manufacturerOui, info.productClass, info.serialNumber};
    std::size_t total = 0;
    for (const char* f : fields)
        total += cwmp_xmlEscapedLength(f);
    TextOut out{dst, remaining};
    // The up-front check uses the escaped lengths of all four fields plus a fixed margin; the
    // chain then stops at the first piece that does not fit.
    bool ok = remaining > total + 126 && out.add("\n<DeviceId>\n<Manufacturer>") && out.escaped(fields[0]) &&
              out.add("</Manufacturer>\n<OUI>") && out.escaped(fields[1]) && out.add("</OUI>\n<ProductClass>") &&
              out.escaped(fields[2]) && out.add("</ProductClass>\n<SerialNumber>") && out.escaped(fields[3]) &&
              out.add("</SerialNumber>\n</DeviceId>\n");
    if (!ok) {
        LOG_FAIL("Not enouth memory in send buf to generate device id.");
        return -1;
    }
    return static_cast<int>(out.len);
}

const char* commandKeyOf(const CwmpUserData* u, std::uint32_t bit)
{
    // Download and Upload share the transfer key; any other event gets an empty CommandKey.
    switch (bit) {
    case EVENT_M_REBOOT: return u->rebootCommandKey;
    case EVENT_M_DOWNLOAD:
    case EVENT_M_UPLOAD: return u->transferCommandKey;
    case EVENT_M_SCHEDULE: return u->scheduleCommandKey;
    default: return "";
    }
}

const EventCode* eventOf(std::uint32_t bit)
{
    for (const EventCode& e : eventCodeTable)
        if (e.bit == bit)
            return &e;
    return nullptr;
}

int genEventStruct(const CwmpUserData* u, std::uint32_t events, std::uint32_t remaining, char* dst)
{
    // Example: events 0x10003 become 0x3, so the array is declared with 2 entries and lists 0
    // BOOTSTRAP, then 1 BOOT.
    events &= ~EVENT_RETRY_CONNECT;
    int count = __builtin_popcount(events);
    TextOut out{dst, remaining};
    if (remaining < 77 ||
        !out.add("<Event xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:EventStruct[%d]\">\n", count)) {
        LOG_FAIL("Not enough memory for send buf to generate Event Array.");
        return -1;
    }
    // Bits are visited from lowest to highest, which gives the table's order; the loop ends after
    // bit 31, when the shift leaves 0.
    for (std::uint32_t bit = 1; bit; bit <<= 1) {
        if (!(events & bit))
            continue;
        const EventCode* e = eventOf(bit);
        // A set bit with no table entry, such as 0x20000, fails the whole Inform rather than being
        // skipped.
        if (!e) {
            LOG_FAIL("Get event string failed.");
            return -1;
        }
        const char* key = commandKeyOf(u, bit);
        // The margin is compared with remaining including out.len, the text already written in
        // this array.
        if (remaining < std::strlen(e->code) + cwmp_xmlEscapedLength(key) + 83 + out.len ||
            !out.add("<EventStruct>\n<EventCode>") || !out.escaped(e->code) ||
            !out.add("</EventCode>\n<CommandKey>") || !out.escaped(key) || !out.add("</CommandKey>\n</EventStruct>\n")) {
            LOG_FAIL("Not enough memory for send buf to generate Event Struct.");
            return -1;
        }
    }
    if (!out.add("</Event>\n")) {
        LOG_FAIL("Not enough memory for send buf to generate Event Array end tag.");
        return -1;
    }
    return static_cast<int>(out.len);
}

int genTimes(const CwmpUserData* u, std::uint32_t retryCount, std::uint32_t remaining, char* dst)
{
    char now[CWMP_TIME_SIZE];
    // A time that cannot be formatted fails without a log line.
    if (cwmp_formatTime(static_cast<std::int64_t>(std::time(nullptr)), now) != 0)
        return -1;
    TextOut out{dst, remaining};
    if (remaining <= std::strlen(now) + 90 ||
        !out.add("<MaxEnvelopes>%u</MaxEnvelopes>\n<CurrentTime>%s</CurrentTime>\n<RetryCount>%u</RetryCount>\n",
                 u->maxEnvelopes, now, retryCount)) {
        LOG_FAIL("Not enough memory for send buf to generate MaxEnvelopes CurrentTime and RetryCount.");
        return -1;
    }
    return static_cast<int>(out.len);
}

// Kept apart from -1 so that oneParam can skip an unreadable parameter yet still stop on a full
// buffer.
constexpr int UNREADABLE = -2;

// The struct of one parameter; UNREADABLE after a log line when its value cannot be read, -1 when it does not fit.
int genInformParamStruct(const PathDescriptor* d, std::uint32_t remaining, char* dst)
{
    static ParamText t; // the transaction thread alone writes Informs
    // With emptyWhenLarge false, the value is read in full whatever its size, so the limit passed
    // does not shorten it.
    int rc = readParamText(d, INFORM_VALUE_MAX + 1, false, &t);
    if (rc != 0) {
        LOG_FAIL("Get parameter %s value failed, ret = %d: left out of the Inform", d->name, rc);
        // Released on failure too, since readParamText can allocate its heap value before the read
        // fails.
        releaseParamText(&t);
        return UNREADABLE;
    }
    int n = writeValueStruct(t, remaining, dst);
    releaseParamText(&t);
    return n;
}

// Writes the count over the placeholder and closes the gap behind it.
void reviseParmNum(char* list, int count)
{
    // The header is at the start of list, so the first match is its placeholder, and ++at skips
    // the bracket. Example: count 12 writes "12" over the first two blanks and moves the rest left
    // by four, giving "[12]".
    char* at = std::strstr(list, "[      ]");
    if (!at)
        return;
    ++at;
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", count);
    std::memcpy(at, digits, static_cast<std::size_t>(n));
    // The tail moves left by COUNT_PLACEHOLDER minus the digit count, with its terminator
    // included.
    std::memmove(at + n, at + COUNT_PLACEHOLDER, std::strlen(at + COUNT_PLACEHOLDER) + 1);
}

// changed: the parameter comes from the change walk (the failure says so).
// A parameter that cannot be read is left out (*count unchanged); false when the list does not fit.
bool oneParam(const PathDescriptor* d, TextOut& out, bool changed, int* count)
{
    // Written at the current end of out with only the space left in it; out.len and the count
    // advance only after success.
    int n = genInformParamStruct(d, out.cap - out.len, out.dst + out.len);
    if (n == UNREADABLE)
        return true;
    if (n < 0) {
        if (changed)
            LOG_FAIL("gen value changed parameter struct for %s failed", d->name);
        else
            LOG_FAIL("gen parameter struct for %s failed", d->name);
        return false;
    }
    out.len += static_cast<std::uint32_t>(n);
    ++*count;
    return true;
}

bool samePath(const PathDescriptor& a, const PathDescriptor& b)
{
    // Compares every byte of both descriptors, so a match needs both to be built the same way, for
    // example zeroed before filling, as cwmp_initInformArgu does.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Whether the change walk's parameter is one of the fixed ones, already in the list.
bool fixedParam(const CwmpUserData* u, const PathDescriptor& d)
{
    for (const PathDescriptor& f : informParamTable)
        if (samePath(f, d))
            return true;
    // The IP parameter path in the user data is written second, so it counts as fixed too.
    return samePath(u->ipParamPath, d);
}

int genParaListStruct(const CwmpUserData* u, std::uint32_t remaining, char* dst)
{
    TextOut out{dst, remaining};
    if (remaining < 100 ||
        !out.add("<ParameterList xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[%s]\">\n",
                 "      ")) {
        LOG_FAIL("Not enough memory for send buf to generate ParameterList.");
        return -1;
    }
    // count tallies only the structs written; unreadable parameters that were skipped are left out
    // of it.
    int count = 0;
    for (const PathDescriptor& d : informParamTable)
        if (!oneParam(&d, out, false, &count))
            return -1;
    if (!oneParam(&u->ipParamPath, out, false, &count))
        return -1;
    PathDescriptor root{}, cursor{};
    // The change walk starts below the IGD object from a zeroed cursor, which cfg_nextPath
    // advances on each call.
    root.oid = cfg_oidFromString("IGD");
    int rc;
    while ((rc = cfg_nextPath(CFG_REQ_ACS, 1, 0, 1, &root, &cursor)) == 0)
        if (!fixedParam(u, cursor) && !oneParam(&cursor, out, true, &count))
            return -1;
    // Either end code is a normal finish; any other code stops the list with -1.
    if (rc != CFG_END_OF_WALK && rc != CFG_END_OF_SUBTREE) {
        LOG_FAIL("expect ret is %d or %d, but return %d", CFG_END_OF_WALK, CFG_END_OF_SUBTREE, rc);
        return -1;
    }
    if (!out.add("</ParameterList>\n")) {
        LOG_FAIL("Not enough space for parameter list close tag.");
        return -1;
    }
    // reviseParmNum shortens the text, so the length is taken with strlen instead of out.len.
    reviseParmNum(dst, count);
    return static_cast<int>(std::strlen(dst));
}

} // namespace

int cwmp_initInformArgu(CwmpUserData* u)
{
    if (!u)
        return -1;
    struct Fixed {
        const char* object;
        const char* name;
    };
    static const Fixed fixed[INFORM_FIXED_PARAMS] = {
        {"IGD", "DeviceSummary"},          {"IGD_DEV_INFO", "SpecVersion"},
        {"IGD_DEV_INFO", "HardwareVersion"}, {"IGD_DEV_INFO", "SoftwareVersion"},
        {"IGD_DEV_INFO", "ProvisioningCode"}, {"MANAGEMENT_SERVER", "ConnectionRequestURL"},
        {"MANAGEMENT_SERVER", "ParameterKey"}};
    // Each entry is zeroed before filling so that samePath can match it byte for byte; a name
    // longer than the field is cut by snprintf.
    for (int i = 0; i < INFORM_FIXED_PARAMS; ++i) {
        informParamTable[i] = PathDescriptor{};
        informParamTable[i].oid = cfg_oidFromString(fixed[i].object);
        std::snprintf(informParamTable[i].name, sizeof informParamTable[i].name, "%s", fixed[i].name);
    }
    return 0;
}

int cwmp_genInformArgu(CwmpUserData* u, std::uintptr_t eventBits, std::uintptr_t retries, std::uint32_t remaining,
                       char* dst)
{
    if (!u || !dst)
        return -1;
    auto events = static_cast<std::uint32_t>(eventBits);
    auto retryCount = static_cast<std::uint32_t>(retries);
    std::uint32_t used = 0;
    // The four sections follow in fixed order, each at dst + used with remaining - used. On
    // failure the text already written stays in the buffer, but -1 is returned.
    int n = genDeviceidStruct(remaining, dst);
    if (n < 0) {
        LOG_FAIL("generate device id struct for inform package failed.");
        return -1;
    }
    used += static_cast<std::uint32_t>(n);
    n = genEventStruct(u, events, remaining - used, dst + used);
    if (n < 0) {
        LOG_FAIL("generate event array struct for inform package failed.");
        return -1;
    }
    used += static_cast<std::uint32_t>(n);
    n = genTimes(u, retryCount, remaining - used, dst + used);
    if (n < 0)
        return -1;
    used += static_cast<std::uint32_t>(n);
    n = genParaListStruct(u, remaining - used, dst + used);
    if (n < 0) {
        LOG_FAIL("generate parameter list for inform package failed.");
        return -1;
    }
    return static_cast<int>(used) + n;
}
