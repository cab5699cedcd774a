/*
 * Answers the ACS's read-only parameter requests by turning the names in the request into
 * PathDescriptors and handing them to a response writer through answerPackage. GetParameterValues
 * and GetParameterAttributes share queryValuesOrAttributes and parseGetParameterValues, which
 * builds a calloc'ed descriptor array from the ParameterNames string array. GetParameterNames
 * parses a single ParameterPath and its NextLevel flag. Any failure, whether in parsing or in
 * building the package, is answered as a fault in the shared buffer, and the handlers return 0
 * once an answer is made.
 */
#include "queries.h"

#include "answer.h"
#include "fault.h"
#include "log.h"
#include "params.h"
#include "utf8.h"
#include "xmlscan.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int FAULT_INTERNAL = 9002;
constexpr int FAULT_NAME = 9005;
constexpr int TYPE_GPN_RESPONSE = 15, TYPE_GPV_RESPONSE = 16, TYPE_GPA_RESPONSE = 18;
// An empty name in a request stands for this root, which means the whole tree.
const char* const ROOT = "InternetGatewayDevice.";

// One <string> of the array into name; the position after it, or null.
const char* nextString(const char* p, const char* end, char (&name)[REQUEST_NAME_MAX + 1], int* fault)
{
    const char *b = nullptr, *e = nullptr;
    // The search starts at p, and elementContent then works from the open tag it found. A string
    // element without a complete element ends the whole list as a parse fault.
    const char* open = findOpenTag(p, end, "string");
    if (!open || !elementContent(open, end, "string", &b, &e)) {
        *fault = XML_PARSE_FAULT;
        return nullptr;
    }
    trimSpace(&b, &e);
    if (b == e) { // <string/>, <string></string>: the whole tree
        std::strcpy(name, ROOT);
        // This guarantees progress past this open tag even for an empty element, so the next call
        // cannot find the same string element again.
        return e > open ? e : open + 1;
    }
    if (xmlDecode(b, e, name, sizeof name) < 0 || !utf8_isXmlText(name)) {
        *fault = FAULT_NAME; // longer than a name may be, malformed, or no text XML can carry
        return nullptr;
    }
    // The next search for a string element starts from the end of this element's content.
    return e;
}

int queryValuesOrAttributes(const char* text, char** outBuffer, CwmpUserData* u, int* outType, int type,
                            ArgumentWriter writer, const char* what)
{
    *outBuffer = nullptr;
    PathDescriptor* d = nullptr;
    int n = 0;
    // text must be NUL-terminated, because its length comes from strlen.
    int rc = parseGetParameterValues(text, std::strlen(text), &d, &n);
    if (rc != 0) {
        LOG_FAIL("parse get parameter %s xml failed.", what);
    } else if (n == 0) {
        LOG_FAIL("parameter name is empty!");
        rc = FAULT_NAME;
    } else {
        // The writer reads d and n while answerPackage builds the package. Because d is freed only
        // after this call, it stays valid throughout.
        if (!answerPackage(u, type, writer, reinterpret_cast<std::uintptr_t>(d), static_cast<std::uintptr_t>(n),
                           outBuffer, outType)) {
            LOG_FAIL("generate Get%sResponse package failed.", type == TYPE_GPV_RESPONSE ? "ParameterValues" : "ParameterAttributes");
            rc = FAULT_INTERNAL;
        }
    }
    if (rc != 0)
        answerFault(u, rc, outBuffer, outType);
    // d is null after a parse failure, and free(nullptr) does nothing.
    std::free(d);
    return 0;
}

// ParameterPath and NextLevel of a GetParameterNames into *d (the whole tree
// for an empty path) and *nextLevel. 0 or a fault code.
int parseGetParameterNames(const char* text, PathDescriptor* d, bool* nextLevel)
{
    char path[REQUEST_NAME_MAX + 1] = "";
    const char *mb = nullptr, *me = nullptr;
    if (!methodContent(text, "GetParameterNames", &mb, &me))
        return XML_PARSE_FAULT;
    // NextLevel is checked before the path, so a bad flag is reported even when the path is also
    // bad.
    if (int rc = booleanArgument(mb, me, "NextLevel", nextLevel))
        return rc;
    if (getTagValue(mb, me, "ParameterPath", sizeof path, path) != 0 || !utf8_isXmlText(path))
        return FAULT_NAME; // missing, malformed, longer than a path may be, or no text XML can carry
    // An empty path leaves *d as the caller zeroed it, which stands for the whole tree.
    if (!path[0])
        return 0;
    if (int rc = cfg_pathToDescriptor(path, d))
        return rc;
    // The level below a parameter is nothing the ACS can ask for.
    if (*nextLevel && d->name[0]) {
        LOG_FAIL("NextLevel asked of parameter %s", path);
        return XML_BAD_ARGUMENT;
    }
    return 0;
}

} // namespace

// Both outputs are reset first. On a failure after the list is counted, *count still holds n while
// *descriptors stays null, so callers must go by the return code.
int parseGetParameterValues(const char* text, std::size_t len, PathDescriptor** descriptors, int* count)
{
    *descriptors = nullptr;
    *count = 0;
    const char* end = text + len;
    const char *bb = nullptr, *be = nullptr, *pb = nullptr, *pe = nullptr;
    if (!elementContent(text, end, "Body", &bb, &be) || !elementContent(bb, be, "ParameterNames", &pb, &pe))
        return XML_PARSE_FAULT;
    // The open tag is passed as well, so listLength can read the array's declared count. For
    // example, a declared count of 3 with 2 string elements gives LIST_MISCOUNTED, which is
    // answered as XML_BAD_ARGUMENT.
    int n = listLength(findOpenTag(bb, be, "ParameterNames"), pb, pe, "string");
    if (n < 0)
        return n == LIST_MISCOUNTED ? XML_BAD_ARGUMENT : XML_PARSE_FAULT;
    *count = n;
    if (n == 0)
        return 0;
    // calloc zeroes each descriptor before cfg_pathToDescriptor fills it.
    auto* d = static_cast<PathDescriptor*>(std::calloc(static_cast<std::size_t>(n), sizeof(PathDescriptor)));
    if (!d) {
        LOG_FAIL("alloc memory failed.");
        return FAULT_INTERNAL;
    }
    const char* p = pb;
    for (int i = 0; i < n; ++i) {
        char name[REQUEST_NAME_MAX + 1];
        int fault = 0;
        p = nextString(p, pe, name, &fault);
        // Either the name is resolved, or nextString's fault is used. The first failure frees the
        // whole array and ends the parse.
        int rc = p ? cfg_pathToDescriptor(name, &d[i]) : fault;
        if (rc != 0) {
            std::free(d);
            return rc;
        }
    }
    *descriptors = d;
    return 0;
}

int cwmp_getParameterValues(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    return queryValuesOrAttributes(text, outBuffer, u, outType, TYPE_GPV_RESPONSE, cwmp_genGetParameterValuesResponse,
                                   "values");
}

int cwmp_getParameterAttributes(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    // Unlike GetParameterValues, this handler checks its pointers and returns -1 with nothing
    // answered.
    if (!text || !outBuffer || !u || !outType) {
        LOG_FAIL("NULL pointer!");
        return -1;
    }
    return queryValuesOrAttributes(text, outBuffer, u, outType, TYPE_GPA_RESPONSE,
                                   cwmp_genGetParameterAttributesResponse, "attribute");
}

int cwmp_getParameterNames(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    if (!text || !outBuffer || !u || !outType) {
        LOG_FAIL("NULL pointer!!!");
        return -1;
    }
    *outBuffer = nullptr;
    *outType = TYPE_GPN_RESPONSE;
    // Zeroed, so an empty ParameterPath names the whole tree.
    PathDescriptor d{};
    bool nextLevel = false;
    int rc = parseGetParameterNames(text, &d, &nextLevel);
    if (rc == 0) {
        std::uint8_t level = nextLevel ? 1 : 0;
        // The writer gets the addresses of the locals d and level. These are valid only during
        // this call, which is when the package is built.
        if (!answerPackage(u, TYPE_GPN_RESPONSE, cwmp_genGetParameterNamesResponse, reinterpret_cast<std::uintptr_t>(&d),
                           reinterpret_cast<std::uintptr_t>(&level), outBuffer, outType)) {
            LOG_FAIL("Generate GetParameterNamesResponse package failed");
            rc = FAULT_INTERNAL;
        }
    }
    if (rc != 0)
        answerFault(u, rc, outBuffer, outType);
    return 0;
}
