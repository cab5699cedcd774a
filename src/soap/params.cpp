/*
 * Turns stored configuration parameters into the ParameterList of GetParameterValues,
 * GetParameterAttributes and GetParameterNames answers. readParamText reads a parameter's type,
 * path and value into a ParamText, turning binary numbers into text, and writeValueStruct emits it
 * as an escaped ParameterValueStruct; the Inform writer uses the same pair. A descriptor with a
 * name yields one struct, while an empty name marks a partial path that the store's walk expands.
 * Output goes through a TextOut carrying the user data's spill, and room(SPILL_ROOM) must succeed
 * before each struct is written. The ParamText and walk state are static, so only one thread may
 * run these writers at a time.
 */
#include "params.h"

#include "log.h"
#include "textout.h"
#include "userdata.h"
#include "xml.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t GPV_VALUE_MAX = 4096; // a larger value reads as empty in an answer
// Returned by readParamText: ERR_NAME when the store reports type 'e' or a zero size, ERR_TYPE for
// a type letter typeName does not know, and ERR_INTERNAL when the heap value cannot be allocated.
constexpr int ERR_INTERNAL = 9002;
constexpr int ERR_NAME = 9005;
constexpr int ERR_TYPE = 9006;

// The xsd type of a type letter (its literal: NUL-terminated), empty for none.
std::string_view typeName(char letter)
{
    switch (letter) {
    case 'b': return "boolean";
    case 'C':
    case 'S':
    case 'u': return "unsignedInt";
    case 'i': return "int";
    case 's': return "string";
    case 'd': return "dateTime";
    case 'B': return "base64";
    default: return {};
    }
}

// The value in buf (binary form of its type letter) as text into out.
void toText(char letter, const unsigned char* buf, char* out, std::size_t size)
{
    switch (letter) {
    case 'b': std::snprintf(out, size, "%s", buf[0] == 1 ? "1" : "0"); break;
    case 'C': std::snprintf(out, size, "%u", buf[0]); break;
    case 'S': {
        std::uint16_t v;
        std::memcpy(&v, buf, sizeof v);
        std::snprintf(out, size, "%u", v);
        break;
    }
    case 'u': {
        std::uint32_t v;
        std::memcpy(&v, buf, sizeof v);
        std::snprintf(out, size, "%u", v);
        break;
    }
    case 'i': {
        std::int32_t v;
        std::memcpy(&v, buf, sizeof v);
        std::snprintf(out, size, "%d", v);
        break;
    }
    default: break; // texts are already text
    }
}

} // namespace

int readParamText(const PathDescriptor* d, std::size_t valueMax, bool emptyWhenLarge, ParamText* t)
{
    // t is reset first, with value pointing at the empty small buffer, so every return leaves a
    // printable value and a heap pointer that releaseParamText can free.
    t->heap = nullptr;
    t->value = t->small;
    t->small[0] = '\0';
    std::uint8_t hidden = 0;
    char type = 0;
    std::uint32_t size = 0;
    cfg_getParamInfo(d, nullptr, &hidden, &type, &size);
    t->type = typeName(type).empty() ? nullptr : typeName(type).data();
    // Checks run in order: unknown or empty parameter, then unsupported type, then path, so a bad
    // parameter never reaches the value read.
    if (type == 'e' || size == 0)
        return ERR_NAME;
    if (!t->type)
        return ERR_TYPE;
    if (int rc = cfg_descriptorToPath(d, sizeof t->name, t->name))
        return rc;
    // Example: a 5000-byte value with valueMax 4096 and emptyWhenLarge returns 0 with name and
    // type set and an empty value, so the answer still lists the parameter.
    if (size >= valueMax && emptyWhenLarge)
        return 0;
    unsigned char* buf = reinterpret_cast<unsigned char*>(t->small);
    // A size equal to the small buffer also goes to the heap, since the value needs size + 1 bytes
    // with its terminator.
    if (size >= sizeof t->small) {
        t->heap = static_cast<char*>(std::calloc(1, size + 1));
        if (!t->heap)
            return ERR_INTERNAL;
        t->value = t->heap;
        buf = reinterpret_cast<unsigned char*>(t->heap);
    }
    if (int rc = cfg_getParamValue(d, t->heap ? size + 1 : sizeof t->small, buf))
        return rc;
    // The first bytes are copied out because toText writes its text into the same buffer that the
    // binary value was read into.
    unsigned char binary[8];
    std::memcpy(binary, buf, sizeof binary);
    toText(type, binary, t->value, t->heap ? size + 1 : sizeof t->small);
    // A hidden parameter is read but its value is blanked, so its name and type still appear.
    if (hidden)
        t->value[0] = '\0';
    return 0;
}

void releaseParamText(ParamText* t)
{
    // heap is nulled after freeing, so a second call frees nothing.
    std::free(t->heap);
    t->heap = nullptr;
}

// Takes explicit lengths, so walk items are written from their name and value lengths. Name and
// value are escaped, but the type is not. Returns false when any piece does not fit.
bool putValueStruct(TextOut& out, const char* name, std::uint32_t nameLen, const char* type, std::uint32_t typeLen,
                    const char* value, std::uint32_t valueLen)
{
    static constexpr char open[] = "<ParameterValueStruct>\n<Name>";
    static constexpr char typeOpen[] = "</Name>\n<Value xsi:type=\"xsd:";
    static constexpr char close[] = "</Value>\n</ParameterValueStruct>\n";
    return out.put(open, sizeof open - 1) && out.escaped(name, nameLen) && out.put(typeOpen, sizeof typeOpen - 1) &&
           out.put(type, typeLen) && out.put("\">", 2) && out.escaped(value, valueLen) &&
           out.put(close, sizeof close - 1);
}

int writeValueStruct(const ParamText& t, std::uint32_t remaining, char* dst)
{
    TextOut out{dst, remaining};
    bool ok = putValueStruct(out, t.name, static_cast<std::uint32_t>(std::strlen(t.name)), t.type,
                             static_cast<std::uint32_t>(std::strlen(t.type)), t.value,
                             static_cast<std::uint32_t>(std::strlen(t.value)));
    return ok ? static_cast<int>(out.len) : -1;
}

namespace {

using StructWriter = int (*)(const PathDescriptor* d, std::uint32_t remaining, char* dst, int* length);

// Follows the StructWriter contract: it returns 0 or an error code and puts the characters written
// in *length, which is zeroed first so that a failure reports none.
int genParamValueStruct(const PathDescriptor* d, std::uint32_t remaining, char* dst, int* length)
{
    if (!d || !dst || !length) {
        LOG_FAIL("NULL pointer!");
        return ERR_INTERNAL;
    }
    *length = 0;
    static ParamText t; // 4 KiB of value: off the thread's stack; the transaction thread alone answers
    int rc = readParamText(d, GPV_VALUE_MAX, true, &t);
    if (rc != 0) {
        char stack[32];
        cfg_stackToString(&d->stack, stack);
        // Name and type errors get a generic line; other errors log the oid, the instance stack
        // and the name.
        if (rc == ERR_NAME || rc == ERR_TYPE)
            LOG_FAIL("error parameter type!");
        else
            LOG_FAIL("Get parameter oid = %d, stack = %s, %s value failed, ret = %d", d->oid, stack, d->name, rc);
        releaseParamText(&t);
        return rc;
    }
    int n = writeValueStruct(t, remaining, dst);
    releaseParamText(&t);
    // A struct that does not fit becomes ERR_INTERNAL, so genList stops the whole list.
    if (n < 0) {
        LOG_FAIL("Not enough memory for parameter struct, bufLen = %u", remaining);
        return ERR_INTERNAL;
    }
    *length = n;
    return 0;
}

int genParamAttriStruct(const PathDescriptor* d, std::uint32_t remaining, char* dst, int* length)
{
    if (!d || !dst || !length) {
        LOG_FAIL("NULL pointer!");
        return ERR_INTERNAL;
    }
    *length = 0;
    std::uint32_t word = 0;
    if (int rc = cfg_getParamAttrs(d, &word)) {
        LOG_FAIL("Get parameter %s attribute failed, ret = %d", d->name, rc);
        return rc;
    }
    // The attribute word packs the access bits at CFG_ATTR_ACCESS_SHIFT and a two-bit notification
    // at CFG_ATTR_NOTIFY_SHIFT, so Notification is always 0 to 3.
    bool subscriber = (word >> CFG_ATTR_ACCESS_SHIFT & CFG_ACCESS_SUBSCRIBER) != 0;
    char name[CFG_PATH_SIZE];
    if (int rc = cfg_descriptorToPath(d, sizeof name, name)) {
        LOG_FAIL("cfg_descriptorToPath failed!, ret = %d", rc);
        return rc;
    }
    TextOut out{dst, remaining};
    // With the subscriber bit set, the AccessList is declared with one entry holding Subscriber;
    // without it, the list has zero entries and no content.
    bool ok = remaining > cwmp_xmlEscapedLength(name) + 186 && out.add("<ParameterAttributeStruct>\n<Name>") &&
              out.escaped(name) &&
              // Notification carries no xsi:type: the schema's type is a restriction of int, and
              // naming int itself is refused.
              out.add("</Name>\n<Notification>%d</Notification>\n<AccessList "
                      "SOAP-ENC:arrayType=\"xsd:string[%d]\">%s</AccessList>\n</ParameterAttributeStruct>\n",
                      static_cast<int>(word >> CFG_ATTR_NOTIFY_SHIFT & 3), subscriber ? 1 : 0,
                      subscriber ? "\n<string>Subscriber</string>\n" : "");
    if (!ok) {
        LOG_FAIL("Not enough space for parameter attributes struct.");
        return ERR_INTERNAL;
    }
    *length = static_cast<int>(out.len);
    return 0;
}

// Binds one answer kind: its name for log lines, the struct name in arrayType, the least space
// needed to open the list, and the writer of one struct.
struct ListKind {
    const char* response;
    const char* structName;
    std::uint32_t openThreshold;
    StructWriter write;
};

// genList and walkStructs tell the kinds apart by the address of these objects, so callers must
// pass these very objects.
const ListKind valuesList{"GetParameterValuesResponse", "ParameterValueStruct", 95, genParamValueStruct};
const ListKind attributesList{"GetParameterAttributesResponse", "ParameterAttributeStruct", 99, genParamAttriStruct};

// One struct, advancing out; false after logging the struct writer's code.
bool oneStruct(const ListKind& k, const PathDescriptor* d, TextOut& out)
{
    int length = 0;
    // The writer gets the current end of out and the space left, and out.len advances only when it
    // succeeds.
    int rc = k.write(d, out.cap - out.len, out.dst + out.len, &length);
    if (rc != 0) {
        LOG_FAIL("genParamStruct error = %d", rc);
        return false;
    }
    out.len += static_cast<std::uint32_t>(length);
    return true;
}

// One "<ParameterValueStruct>" of a walked parameter, written as it is read:
// name and value escaped straight into the answer. false after a log line.
bool walkedValueStruct(const CfgWalkItem& it, TextOut& out)
{
    // A type letter without an xsd name aborts the whole answer.
    std::string_view type = typeName(it.type);
    if (type.empty()) {
        LOG_FAIL("error parameter type!");
        return false;
    }
    if (!putValueStruct(out, it.name, it.nameLen, type.data(), static_cast<std::uint32_t>(type.size()), it.value,
                        it.valueLen)) {
        LOG_FAIL("Not enough memory for parameter struct, bufLen = %u", out.cap - out.len);
        return false;
    }
    return true;
}

// Every path the store's walk yields below base, each written by writeItem: the walk of the
// values and the walk of the names.
bool walkWritten(const PathDescriptor* base, int leavesOnly, int nextLevel, std::uint32_t valueMax,
                 bool (*writeItem)(const CfgWalkItem&, TextOut&), TextOut& out)
{
    // The walk state is static and reset by cfg_walkBegin; a nonzero begin skips the loop and is
    // reported as the walk error.
    static CfgWalk walk; // 4 KiB of value: off the thread's stack; the transaction thread alone answers
    CfgWalkItem it;
    int rc = cfg_walkBegin(&walk, CFG_REQ_ACS, base, leavesOnly, nextLevel, valueMax);
    while (rc == 0 && (rc = cfg_walkNext(&walk, &it)) == 0)
        if (!out.room(SPILL_ROOM) || !writeItem(it, out))
            return false;
    // Only CFG_END_OF_WALK ends this walk normally, while the cfg_nextPath loops also accept
    // CFG_END_OF_SUBTREE.
    if (rc != CFG_END_OF_WALK) {
        LOG_FAIL("cfg_walkNext error = %d", rc);
        return false;
    }
    return true;
}

// Every parameter below a partial path with its value, in the store's walk order.
bool walkValueStructs(const PathDescriptor* base, TextOut& out)
{
    // Walks leaves only, reading values up to GPV_VALUE_MAX along with the names.
    return walkWritten(base, 1, 0, GPV_VALUE_MAX, walkedValueStruct, out);
}

// Every parameter below a partial path, in the store's walk order.
bool walkStructs(const ListKind& k, const PathDescriptor* base, TextOut& out)
{
    // Values come from the one walk that yields names and values together. Attributes step through
    // paths with cfg_nextPath and write each one with genParamAttriStruct.
    if (&k == &valuesList)
        return walkValueStructs(base, out);
    PathDescriptor cursor{};
    int rc;
    while ((rc = cfg_nextPath(CFG_REQ_ACS, 1, 0, 0, base, &cursor)) == 0)
        if (!out.room(SPILL_ROOM) || !oneStruct(k, &cursor, out))
            return false;
    if (rc != CFG_END_OF_WALK && rc != CFG_END_OF_SUBTREE) {
        LOG_FAIL("cfg_nextPath error = %d", rc);
        return false;
    }
    return true;
}

int genList(const ListKind& k, CwmpUserData* u, const PathDescriptor* d, int n, std::uint32_t remaining, char* dst)
{
    if (!u || !d || !dst) {
        LOG_FAIL("NULL pointer!");
        return -1;
    }
    int count = 0;
    // The arrayType count comes from the store's count over all n descriptors before anything is
    // written, not from the structs actually written.
    if (int rc = cfg_pathCount(CFG_REQ_ACS, d, n, 1, 0, 0, &count)) {
        LOG_FAIL("Get total path count for %s failed, ret = %d", k.response, rc);
        return -1;
    }
    TextOut out{dst, remaining};
    out.spill = u->spill;
    if (remaining < k.openThreshold ||
        !out.add("\n<ParameterList xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:%s[%d]\">\n", k.structName,
                 count)) {
        LOG_FAIL("Not enough space for %s to generate parameter list.", k.response);
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // A named descriptor gives one struct; an empty name makes it a partial path, which the
        // walk expands.
        bool ok = d[i].name[0] ? out.room(SPILL_ROOM) && oneStruct(k, &d[i], out) : walkStructs(k, &d[i], out);
        if (!ok) {
            if (&k == &attributesList)
                LOG_FAIL("return -1");
            return -1;
        }
    }
    // The close tag needs its own space check after the last struct.
    if (out.cap - out.len < 18 || !out.add("</ParameterList>\n")) {
        LOG_FAIL("Not enough space for %s to generate parameter list end.", k.response);
        return -1;
    }
    return static_cast<int>(out.len);
}

bool nameStruct(const char* name, int writable, TextOut& out)
{
    // Writable is written as the 0 or 1 passed in, and the escaped name plus a fixed margin must
    // fit before anything is written.
    if (out.cap - out.len < cwmp_xmlEscapedLength(name) + 85 || !out.add("<ParameterInfoStruct>\n<Name>") ||
        !out.escaped(name) || !out.add("</Name>\n<Writable>%d</Writable>\n</ParameterInfoStruct>\n", writable)) {
        LOG_FAIL("Not enough space for %s to generate parameter info struct.", "GetParameterNamesResponse");
        return false;
    }
    return true;
}

// One "<ParameterInfoStruct>" of a walked path. false after a log line.
bool walkedNameStruct(const CfgWalkItem& it, TextOut& out)
{
    static constexpr char open[] = "<ParameterInfoStruct>\n<Name>";
    static constexpr char writable[] = "</Name>\n<Writable>";
    static constexpr char close[] = "</Writable>\n</ParameterInfoStruct>\n";
    // Writes from the walk item's name length and writable flag, with no separate space check
    // before the pieces.
    if (!out.put(open, sizeof open - 1) || !out.escaped(it.name, it.nameLen) ||
        !out.put(writable, sizeof writable - 1) || !out.put(it.writable ? "1" : "0", 1) ||
        !out.put(close, sizeof close - 1)) {
        LOG_FAIL("Not enough space for %s to generate parameter info struct.", "GetParameterNamesResponse");
        return false;
    }
    return true;
}

// Every path below base (its children only when nextLevel), in the store's walk order.
bool walkNameStructs(const PathDescriptor* base, int nextLevel, TextOut& out)
{
    return walkWritten(base, 0, nextLevel, 0, walkedNameStruct, out); // names only: no value is read
}

bool describedStruct(const PathDescriptor* d, TextOut& out)
{
    std::uint8_t writable = 0;
    // Any nonzero writable flag is written as 1; the flag stays 0 unless cfg_getParamInfo sets it.
    cfg_getParamInfo(d, &writable, nullptr, nullptr, nullptr);
    char name[CFG_PATH_SIZE];
    if (int rc = cfg_descriptorToPath(d, sizeof name, name)) {
        LOG_FAIL("generate full path failed, ret = %d", rc);
        return false;
    }
    return nameStruct(name, writable ? 1 : 0, out);
}

} // namespace

int cwmp_genGetParameterValuesResponse(CwmpUserData* u, std::uintptr_t descriptors, std::uintptr_t count,
                                       std::uint32_t remaining, char* dst)
{
    // descriptors holds the address of an array of count descriptors.
    return genList(valuesList, u, reinterpret_cast<const PathDescriptor*>(descriptors), static_cast<int>(count),
                   remaining, dst);
}

int cwmp_genGetParameterAttributesResponse(CwmpUserData* u, std::uintptr_t descriptors, std::uintptr_t count,
                                           std::uint32_t remaining, char* dst)
{
    return genList(attributesList, u, reinterpret_cast<const PathDescriptor*>(descriptors), static_cast<int>(count),
                   remaining, dst);
}

int cwmp_genGetParameterNamesResponse(CwmpUserData* u, std::uintptr_t descriptor, std::uintptr_t nextLevelByte,
                                      std::uint32_t remaining, char* dst)
{
    auto* d = reinterpret_cast<PathDescriptor*>(descriptor);
    // The second argument is the address of a one-byte NextLevel flag, not the flag itself.
    auto* nextLevelFlag = reinterpret_cast<const std::uint8_t*>(nextLevelByte);
    if (!u || !d || !dst || !nextLevelFlag)
        return -1;
    int nextLevel = *nextLevelFlag ? 1 : 0;
    int count = 1;
    // With oid 0 and NextLevel, the answer is only the root, so count stays 1 without asking the
    // store. Otherwise it is counted on a copy where oid 0 stands for IGD.
    if (d->oid != 0 || !nextLevel) {
        PathDescriptor copy = *d;
        if (!copy.oid)
            copy.oid = cfg_oidFromString("IGD");
        if (int rc = cfg_pathCount(CFG_REQ_ACS, &copy, 1, 0, nextLevel, 0, &count)) {
            LOG_FAIL("Get total path count for %s failed, ret = %d", "GetParameterNamesResponse", rc);
            return -1;
        }
    }
    TextOut out{dst, remaining};
    out.spill = u->spill;
    if (remaining < 94 ||
        !out.add("\n<ParameterList xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterInfoStruct[%d]\">\n",
                 count)) {
        LOG_FAIL("Not enough space for %s to generate parameter list.", "GetParameterNamesResponse");
        return -1;
    }
    // Three cases: a named descriptor gives its own struct, an empty root with NextLevel gives the
    // non-writable InternetGatewayDevice. entry, and anything else walks the subtree.
    if (d->name[0]) {
        if (!describedStruct(d, out))
            return -1;
    } else if (d->oid == 0 && nextLevel) {
        if (!nameStruct("InternetGatewayDevice.", 0, out))
            return -1;
    } else {
        if (d->oid == 0)
            d->oid = cfg_oidFromString("IGD");
        if (!walkNameStructs(d, nextLevel, out))
            return -1;
    }
    if (out.cap - out.len < 18 || !out.add("</ParameterList>\n")) {
        LOG_FAIL("Not enough space for %s to generate parameter list end.", "GetParameterNamesResponse");
        return -1;
    }
    return static_cast<int>(out.len);
}
