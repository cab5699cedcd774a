/*
 * Classifies each SOAP message received from the ACS by the first element of its Body, checks the
 * header's cwmp:ID and flags, and routes the message. The entry point is cwmp_processRecv, which
 * runs cwmp_classify, then handleSoapHeader, then the overflow check, then dispatch.
 * InformResponse, TransferCompleteResponse and Fault update the agent's state in CwmpUserData,
 * namely persisted events, transfer fields and faultCode. Requests go to the handler chosen by
 * handlerOf, which writes the answer to outBuffer and outType. A request clears currentId and then
 * stores its own ID, and later responses are checked against that stored ID.
 */
#include "recv.h"

#include "answer.h"
#include "device.h"
#include "events.h"
#include "log.h"
#include "objects.h"
#include "options.h"
#include "queries.h"
#include "setattrs.h"
#include "setvalues.h"
#include "transfer.h"
#include "userdata.h"
#include "utf8.h"
#include "xmlscan.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t ELEMENT_NAME_MAX = 64;
// A MaxEnvelopes value of 16 characters or more fails getTagValue and is treated as 0.
constexpr std::size_t MAX_ENVELOPES_TEXT = 16;
constexpr std::uint32_t KEPT_AFTER_INFORM = 0x388c; // PERIODIC, SCHEDULED, TRANSFER COMPLETE, M ScheduleInform/Download/Upload
constexpr std::uint32_t KEPT_AFTER_TRANSFER = 0xc0c; // PERIODIC, SCHEDULED, M Reboot, M ScheduleInform
constexpr std::uint32_t TRANSFER_EVENTS = 0x3080;
constexpr std::uint32_t SCHEDULE_EVENTS = EV_SCHEDULED | EV_M_SCHEDULE_INFORM;

struct Kind {
    const char* name;
    int type;
};

// This table serves both cwmp_classify and cwmp_methodName. The request types 0 to 11 and 14 are
// the cases in handlerOf, and 27, 28 and 30 are handled in cwmp_processRecv.
const Kind kinds[] = {
    {"InformResponse", 27},         {"TransferCompleteResponse", 28}, {"GetRPCMethodsResponse", 29},
    {"GetParameterNames", 0},       {"GetParameterValues", 1},        {"SetParameterValues", 2},
    {"GetParameterAttributes", 3},  {"SetParameterAttributes", 4},    {"AddObject", 5},
    {"DeleteObject", 6},            {"Download", 7},                  {"Upload", 8},
    {"ScheduleInform", 9},          {"FactoryReset", 10},             {"Reboot", 11},
    {"GetRPCMethods", 14},          {"Fault", 30},
};

bool isRequest(int type)
{
    // Responses (27 to 29), Fault (30), other responses and empty messages are not requests. Those
    // messages never set currentId and never get an answer.
    return (type >= 0 && type <= 11) || type == 14 || type == MSG_UNKNOWN_REQUEST;
}

std::uint32_t unreported(const CwmpUserData* u)
{
    // With no callback set, no unreported events are kept when the persisted events are trimmed.
    return u->session.unreportedEvents ? u->session.unreportedEvents(u) : 0;
}

int informResponse(CwmpUserData* u, const char* body, std::size_t len)
{
    const char *b = nullptr, *e = nullptr;
    char text[MAX_ENVELOPES_TEXT] = "";
    std::uint32_t maxEnvelopes = 0;
    // Not an argument to fault: a missing, empty or unreadable count is 0.
    if (elementContent(body, body + len, "Body", &b, &e) && getTagValue(b, e, "MaxEnvelopes", sizeof text, text) == 0 &&
        !xmlUnsignedInt(text, &maxEnvelopes))
        maxEnvelopes = 0;
    u->acsMaxEnvelopes = maxEnvelopes;
    // The trimming is skipped entirely when no events were persisted.
    if (u->persistedEvents) {
        // A ScheduleInform still counting down is owed still, with its CommandKey.
        bool counting = std::atomic_ref<std::uint32_t>(u->scheduleCountdown).load() != 0;
        // The reboot's CommandKey is always dropped once an Inform has been acknowledged.
        u->rebootCommandKey[0] = '\0';
        if (!counting)
            u->scheduleCommandKey[0] = '\0';
        // Kept are the events that are still unreported and within KEPT_AFTER_INFORM. The schedule
        // events are kept too, but only while a countdown is still running.
        u->persistedEvents = (unreported(u) & KEPT_AFTER_INFORM) | (counting ? u->persistedEvents & SCHEDULE_EVENTS : 0);
        cwmp_port_saveReboot(u, 0);
    }
    return 0;
}

int transferCompleteResponse(CwmpUserData* u)
{
    u->transferState = 0;
    u->transferKind = 0;
    u->transferCommandKey[0] = '\0';
    u->transferStartTime = u->transferCompleteTime = 0;
    u->transferFaultCode = 0;
    // Everything persisted except TRANSFER_EVENTS stays. Of the unreported events, only those in
    // KEPT_AFTER_TRANSFER are added back.
    u->persistedEvents = (unreported(u) & KEPT_AFTER_TRANSFER) |
                         (u->persistedEvents & ~TRANSFER_EVENTS);
    cwmp_port_saveReboot(u, 0);
    return 0;
}

int recvFault(CwmpUserData* u, const char* body, std::size_t len)
{
    // Reset first, so a Fault whose detail or FaultCode cannot be read leaves 0. A non-numeric
    // code also gives 0, through atoi.
    u->faultCode = 0;
    // The CWMP fault sits in the SOAP fault's detail (its Fault element shares the SOAP one's name).
    const char *b = nullptr, *e = nullptr, *db = nullptr, *de = nullptr;
    if (!elementContent(body, body + len, "Body", &b, &e) || !elementContent(b, e, "detail", &db, &de) ||
        !findOpenTag(db, de, "Fault"))
        return 0;
    char code[16] = "";
    if (getTagValue(db, de, "FaultCode", sizeof code, code) == 0)
        u->faultCode = std::atoi(code);
    return 0;
}

using RequestHandler = int (*)(const char* text, char** outBuffer, CwmpUserData* u, int* outType);

int setParameterValues(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    // Reorders the arguments to fit the RequestHandler signature.
    return cwmp_processSetParameterValues(u, text, outBuffer, outType);
}

RequestHandler handlerOf(int type)
{
    switch (type) {
    case 0: return cwmp_getParameterNames;
    case 1: return cwmp_getParameterValues;
    case 2: return setParameterValues;
    case 3: return cwmp_getParameterAttributes;
    case 4: return cwmp_setParameterAttributes;
    case 5: return cwmp_addObject;
    case 6: return cwmp_deleteObject;
    case 7: return cwmp_download;
    case 8: return cwmp_upload;
    case 9: return cwmp_scheduleInform;
    case 10: return cwmp_factoryReset;
    case 11: return cwmp_reboot;
    case 14: return cwmp_getRPCMethods;
    default: return cwmp_unknownMethod; // methods without a handler here are answered "not supported"
    }
}

// The value of a boolean header element (xsd:boolean: "1" or "true"); 0 when absent.
std::uint8_t flagOf(const char* begin, const char* end, const char* name)
{
    const char *b = nullptr, *e = nullptr;
    char text[8] = "";
    // Both lookups must succeed, and a value longer than 7 characters fails. Only the exact texts
    // "1" and "true" count as set.
    return elementContent(begin, end, name, &b, &e) && getTagValue(begin, end, name, sizeof text, text) == 0 &&
                   (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0)
               ? 1
               : 0;
}

} // namespace

int cwmp_classify(const char* body, std::size_t len)
{
    const char* end = body + len;
    const char *b = nullptr, *e = nullptr;
    const char* open = findOpenTag(body, end, "Body");
    // A message without both Envelope and Body is treated as empty.
    if (!findOpenTag(body, end, "Envelope") || !open)
        return MSG_EMPTY_RECEIVED;
    if (!elementContent(open, end, "Body", &b, &e)) {
        // A message cut at the bound: its kind still shows at the start of its Body.
        b = static_cast<const char*>(std::memchr(open, '>', static_cast<std::size_t>(end - open)));
        if (!b)
            return MSG_EMPTY_RECEIVED;
        ++b;
        e = end;
    }
    char name[ELEMENT_NAME_MAX];
    if (!firstElement(b, e, name, sizeof name))
        return MSG_EMPTY_RECEIVED;
    for (const Kind& k : kinds)
        if (std::strcmp(name, k.name) == 0)
            return k.type;
    std::size_t n = std::strlen(name);
    // For example, "FooResponse" (11 characters) is an other response. "Response" alone is not
    // longer than 8 characters, so it is an unknown request, as is "CancelTransfer", which is then
    // answered 9000.
    return n > 8 && std::strcmp(name + n - 8, "Response") == 0 ? MSG_OTHER_RESPONSE : MSG_UNKNOWN_REQUEST;
}

const char* cwmp_methodName(int type)
{
    for (const Kind& k : kinds)
        if (k.type == type)
            return k.name;
    // Reverse lookup over the table, where the first match wins.
    return type == MSG_EMPTY_RECEIVED ? "Empty" : "Unknown";
}

int handleSoapHeader(int request, const char* text, std::size_t len, CwmpUserData* u)
{
    const char *b = nullptr, *e = nullptr;
    if (request)
        u->currentId[0] = '\0'; // a request without an ID is answered without one
    // Without a Header both flags fall back to 0, which is their default.
    if (!text || !elementContent(text, text + len, "Header", &b, &e)) {
        u->holdRequests = 0;
        u->noMoreRequests = 0;
        return 0;
    }
    char id[CWMP_ID_SIZE + 1];
    const char *ib = nullptr, *ie = nullptr;
    if (elementContent(b, e, "ID", &ib, &ie)) {
        // Any ID of CWMP_ID_SIZE characters or more is refused, whether getTagValue fails on it or
        // the length check catches it.
        if (getTagValue(b, e, "ID", sizeof id, id) != 0 || std::strlen(id) >= CWMP_ID_SIZE) {
            LOG_FAIL("cwmp:ID longer than %zu characters, refused", CWMP_ID_SIZE - 1);
            return -1;
        }
        // The answer repeats it: one XML cannot carry could never be answered.
        if (!utf8_isXmlText(id)) {
            LOG_FAIL("cwmp:ID is not UTF-8 text, refused");
            return -1;
        }
        if (request) {
            std::strcpy(u->currentId, id);
        } else if (std::strcmp(id, u->currentId) != 0) {
            LOG_FAIL("not in same session! pSessionID = %s, pIdStart = %s, len = %d", u->currentId, id,
                     static_cast<int>(std::strlen(id)));
            return -1;
        }
    }
    // These flags are read again from every message that has a Header, and an absent flag is 0.
    u->holdRequests = flagOf(b, e, "HoldRequests");
    u->noMoreRequests = flagOf(b, e, "NoMoreRequests");
    return 0;
}

int cwmp_processRecv(CwmpUserData* u, const char* body, std::size_t len, bool overflow, int* recvType,
                     char** outBuffer, int* outType)
{
    if (!u || !outBuffer || !outType || !recvType)
        return -1;
    *outType = MSG_NOTHING_TO_SEND;
    u->answeredFault = 0;
    if (len == 0 || !body) {
        *recvType = MSG_EMPTY_RECEIVED;
        // An empty message carries no Header, so both header flags are reset.
        handleSoapHeader(0, nullptr, 0, u);
        return 0;
    }
    int type = cwmp_classify(body, len);
    *recvType = type;
    bool request = isRequest(type);
    // A header failure in a response is ignored, and the response is still processed.
    if (handleSoapHeader(request ? 1 : 0, body, len, u) != 0 && request)
        return -1; // an ID that cannot be repeated: no answer can match the request
    if (overflow) {
        LOG_FAIL("message longer than the %zu bytes the agent takes in", RECV_BODY_MAX);
        // An oversized response cannot be answered, so the caller gets -1.
        if (!request)
            return -1;
        answerFault(u, 9004, outBuffer, outType); // the request was read off whole: the session goes on
        return 0;
    }
    switch (type) {
    case 27: informResponse(u, body, len); break;
    case 28: transferCompleteResponse(u); break;
    case 30: recvFault(u, body, len); break;
    case 29:
    case MSG_EMPTY_RECEIVED:
    case MSG_OTHER_RESPONSE: break;
    // Only requests reach this case, since every non-request type is listed above. The handler's
    // return value is discarded.
    default: handlerOf(type)(body, outBuffer, u, outType); break;
    }
    return 0;
}
