/*
 * Reads a SetParameterAttributes request and applies it to the configuration store.
 * parseSetParameterAttributes finds the list, allocates one record per struct, and hands each
 * struct to parseOneStruct, which packs NotificationChange, Notification, AccessListChange and the
 * AccessList into one attributes byte and then has validSetParamAttri check the path against the
 * store. The first struct that fails ends parsing. Only when all pass does
 * cwmp_setParameterAttributes call applyAttributes, which writes every record in one batch and
 * aborts it on any failure. A partial path is expanded through eachParameter both when checking
 * and when writing.
 */
#include "setattrs.h"

#include "answer.h"
#include "log.h"
#include "utf8.h"
#include "userdata.h"
#include "xmlscan.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int FAULT_INTERNAL = 9002;
constexpr int FAULT_NAME = 9005;
constexpr int FAULT_DENIED = 9001;
constexpr int FAULT_NOTIFICATION_VALUE = 9802;
constexpr int MSG_SET_PARAMETER_ATTRIBUTES_RESPONSE = 19;
constexpr std::size_t NAME_MAX_LEN = 256;
// Three-bit access masks, placed at bits 3-1 of the attributes byte by parseOneStruct.
constexpr std::uint8_t ACCESS_ACS = 4, ACCESS_ACS_AND_SUBSCRIBER = 7;

// The access list of the struct [b, e) into *mask. 0 or a fault code.
int getAccessList(const char* b, const char* e, std::uint8_t* mask)
{
    const char* open = findOpenTag(b, e, "AccessList");
    const char *lb = nullptr, *le = nullptr;
    if (!open || !elementContent(open, e, "AccessList", &lb, &le)) {
        LOG_FAIL("can't get parameter %s tag!", "AccessList");
        return XML_PARSE_FAULT;
    }
    // LIST_MISCOUNTED is answered as a bad argument; any other negative count is a parse fault.
    int count = listLength(open, lb, le, "string");
    if (count == LIST_MISCOUNTED)
        return XML_BAD_ARGUMENT;
    if (count < 0) {
        LOG_FAIL("can't get parameter AccessList number!");
        return XML_PARSE_FAULT;
    }
    *mask = ACCESS_ACS;
    if (count != 1)
        return 0;
    // The one entry, looked for inside this list only.
    const char *sb = nullptr, *se = nullptr;
    char entity[16];
    if (!elementContent(lb, le, "string", &sb, &se)) {
        LOG_FAIL("Get access entity failed.");
        return 0;
    }
    trimSpace(&sb, &se);
    // Only a single entry decoding to exactly "Subscriber" gives 7; any other entry is logged and
    // the request still goes on with 4.
    if (xmlDecode(sb, se, entity, sizeof entity) >= 0 && std::strcmp(entity, "Subscriber") == 0) {
        *mask = ACCESS_ACS_AND_SUBSCRIBER;
        LOG_DEBUG("pNodeAttri->accessBitMask = 0x%x", *mask);
    } else {
        LOG_FAIL("Invalid access entity %.*s.", static_cast<int>(se - sb), sb);
    }
    return 0;
}

// Whether the attributes of one parameter may be changed by the ACS. 0 or the fault code.
int checkParameter(const PathDescriptor* d, const char* name)
{
    std::uint32_t word = 0;
    int rc = cfg_getParamAttrs(d, &word);
    if (rc != 0) {
        LOG_FAIL("get parameter %s's attribute failed.", name);
    } else if (unsigned bits = word >> CFG_ATTR_ACCESS_SHIFT & 7; !cfg_isInAccessList(CFG_REQ_ACS, bits)) {
        LOG_FAIL("TR069 ACS is not in parameter %s's access list.accessBitMask = 0x%x", name, bits);
        rc = FAULT_DENIED;
    } else {
        // The check writes back the word it just read, unchanged, passing 1 where applyAttributes
        // passes 0.
        rc = cfg_setParamAttrs(d, word, 1);
    }
    return rc;
}

bool isPartialPath(const PathDescriptor& d)
{
    // The descriptor of a path that ends at an object carries an empty parameter name.
    return d.name[0] == '\0';
}

// Runs apply on every parameter under the partial path base; the first fault ends the walk.
template <typename Apply> int eachParameter(const PathDescriptor& base, Apply apply)
{
    PathDescriptor cursor{};
    int rc;
    while ((rc = cfg_nextPath(CFG_REQ_ACS, 1, 0, 0, &base, &cursor)) == 0)
        if (int fault = apply(cursor))
            return fault;
    // Reaching the end of the walk or of the subtree is success, so a subtree with no parameters
    // passes with nothing applied; any other walk code is returned as the fault.
    return rc == CFG_END_OF_WALK || rc == CFG_END_OF_SUBTREE ? 0 : rc;
}

// The checks of one struct against the store: a partial path stands for
// every parameter under it. 0 or the fault code.
int validSetParamAttri(SET_PARAM_ATTRIBUTE* r, const char* name)
{
    int rc = 0;
    // An empty name is refused before any lookup in the store.
    if (!name[0]) {
        LOG_FAIL("parameter is empty");
        rc = FAULT_NAME;
    } else if ((rc = cfg_pathToDescriptor(name, &r->pathDesc)) != 0) {
        LOG_FAIL("full path %s can't convert to path description", name);
    } else if (isPartialPath(r->pathDesc)) {
        rc = eachParameter(r->pathDesc, [](const PathDescriptor& d) { return checkParameter(&d, d.name); });
    } else {
        rc = checkParameter(&r->pathDesc, name);
    }
    if (rc)
        LOG_FAIL("validSetParam failed!");
    return rc;
}

// One struct's content [b, e) into r. 0 or a fault code.
int parseOneStruct(const char* b, const char* e, SET_PARAM_ATTRIBUTE* r)
{
    const char *nb = nullptr, *ne = nullptr;
    if (!findOpenTag(b, e, "Name")) {
        LOG_FAIL("can't get parameter name!");
        return XML_PARSE_FAULT;
    }
    if (!elementContent(b, e, "Name", &nb, &ne)) {
        LOG_FAIL("can't get parameter name close tag!");
        return XML_PARSE_FAULT;
    }
    // 256 characters and a NUL; a decode that fails here, as an over-long name does, is answered
    // 9005.
    char name[NAME_MAX_LEN + 1];
    trimSpace(&nb, &ne);
    if (xmlDecode(nb, ne, name, sizeof name) < 0) {
        LOG_FAIL("parameter name is too long.");
        return FAULT_NAME;
    }
    if (!utf8_isXmlText(name)) {
        LOG_FAIL("parameter name is not UTF-8 text");
        return FAULT_NAME;
    }
    // Arguments that do not parse are refused, never read as something else ("off" is not 0).
    bool notificationChange = false, accessListChange = false;
    std::uint32_t notification = 0;
    // Each argument is read only while all before it succeeded, so the first failure's code is the
    // one returned.
    int rc = booleanArgument(b, e, "NotificationChange", &notificationChange);
    if (rc == 0)
        rc = unsignedArgument(b, e, "Notification", &notification);
    // Only 0, 1 and 2 are accepted, which also keeps the value inside bits 6-5; 3 is answered
    // 9802.
    if (rc == 0 && notification > 2) {
        // A number, but not one of the three: the agent's own code for it.
        LOG_FAIL("invalid notification number %u", notification);
        rc = FAULT_NOTIFICATION_VALUE;
    }
    if (rc == 0)
        rc = booleanArgument(b, e, "AccessListChange", &accessListChange);
    if (rc)
        return rc;
    std::uint8_t mask = 0;
    if ((rc = getAccessList(b, e, &mask)) != 0)
        return rc;
    LOG_DEBUG("pNodeAttri->accessBitMask = 0x%x", mask);
    // Example: NotificationChange true, Notification 2, AccessListChange true and mask 7 give 0x80
    // | 0x40 | 0x10 | 0x0E = 0xDE.
    r->attributes = static_cast<std::uint8_t>((notificationChange ? 0x80 : 0) | notification << 5 |
                                              (accessListChange ? 0x10 : 0) | mask << 1);
    return validSetParamAttri(r, name);
}

// Writes every struct's attributes as one change of the store. 0 or the fault code.
int applyAttributes(const SET_PARAM_ATTRIBUTE* records, int count)
{
    // The loop stops at the first failure; only a run with no failure is committed, otherwise the
    // batch is aborted so no attribute changes.
    int rc = cfg_beginBatch();
    for (int i = 0; rc == 0 && i < count; ++i) {
        std::uint8_t attributes = records[i].attributes;
        if (isPartialPath(records[i].pathDesc))
            rc = eachParameter(records[i].pathDesc,
                               [attributes](const PathDescriptor& d) { return cfg_setParamAttrs(&d, attributes, 0); });
        else
            rc = cfg_setParamAttrs(&records[i].pathDesc, attributes, 0);
        if (rc)
            LOG_FAIL("set attributes of object %u parameter %s failed, ret = %d", records[i].pathDesc.oid,
                     records[i].pathDesc.name, rc);
    }
    if (rc == 0)
        return cfg_commitBatch();
    cfg_abortBatch();
    return rc;
}

} // namespace

int parseSetParameterAttributes(const char* text, int* count, SET_PARAM_ATTRIBUTE** records)
{
    *count = 0;
    *records = nullptr;
    if (!text) {
        LOG_FAIL("NULL pointer!");
        return FAULT_INTERNAL;
    }
    const char *lb = nullptr, *le = nullptr;
    int n = 0;
    if (int rc = parameterList(text, "SetParameterAttributes", "SetParameterAttributesStruct", &lb, &le, &n))
        return rc;
    auto* r = static_cast<SET_PARAM_ATTRIBUTE*>(std::calloc(static_cast<std::size_t>(n), sizeof(SET_PARAM_ATTRIBUTE)));
    if (!r) {
        LOG_FAIL("can't malloc memory for SET_PARAM_ATTRIBUTE!");
        return FAULT_INTERNAL;
    }
    *records = r;
    *count = n;
    const char* p = lb;
    for (int i = 0; i < n; ++i) {
        const char *sb = nullptr, *se = nullptr;
        // nextStruct moves p forward, so each pass takes the next struct in the list; fewer
        // structs than counted is a parse fault.
        if (!nextStruct(&p, le, "SetParameterAttributesStruct", &sb, &se))
            return XML_PARSE_FAULT;
        if (int rc = parseOneStruct(sb, se, &r[i]))
            return rc;
    }
    return 0;
}

int cwmp_setParameterAttributes(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    SET_PARAM_ATTRIBUTE* records = nullptr;
    int count = 0;
    int rc = parseSetParameterAttributes(text, &count, &records);
    if (rc != 0)
        LOG_FAIL("return ret = %d", rc);
    else
        rc = applyAttributes(records, count);
    LOG_DEBUG("generate response");
    // The state is saved only after the attributes were committed.
    if (rc == 0)
        cwmp_saveReboot(u, 0);
    if (rc != 0)
        answerFault(u, rc, outBuffer, outType);
    else if (!answerPackage(u, MSG_SET_PARAMETER_ATTRIBUTES_RESPONSE, nullptr, 0, 0, outBuffer, outType))
        LOG_FAIL("Generate SetParameterValuesResponse package failed.");
    // Freed on every path; records stays null when parsing failed before allocating.
    std::free(records);
    // The outcome travels in the answer, fault or response, never in the return value.
    return 0;
}
