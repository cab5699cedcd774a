#include "setvalues.h"

#include "answer.h"
#include "diagnostics.h"
#include "fault.h"
#include "log.h"
#include "responses.h"
#include "shm.h"
#include "userdata.h"
#include "utf8.h"
#include "xmlscan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

SET_Q_ENTRY* g_pSetQ = nullptr;

namespace {

constexpr int FAULT_DENIED = 9001;
constexpr int FAULT_INTERNAL = 9002;
constexpr int FAULT_ARGUMENTS = 9003;
constexpr int FAULT_RESOURCES = 9004;
constexpr int FAULT_NAME = 9005;
constexpr int FAULT_TYPE = 9006;
constexpr int FAULT_VALUE = 9007;
constexpr int FAULT_NOT_WRITABLE = 9008;
constexpr int MSG_SET_PARAMETER_VALUES_RESPONSE = 17;
constexpr std::size_t NAME_MAX_LEN = 256;
constexpr std::size_t FAULT_NAME_SIZE = 512; // an over-long name is reported cut to this

char valueTypeOf(const char* open, const char* end)
{
    static const struct {
        const char* name;
        char letter;
    } types[] = {{"string", 's'}, {"boolean", 'b'}, {"int", 'i'}, {"unsignedInt", 'u'}, {"dateTime", 'd'},
                 {"base64", 'B'}};
    char type[32];
    if (!typeAttribute(open, end, type, sizeof type))
        return 0;
    for (const auto& t : types)
        if (std::strcmp(type, t.name) == 0)
            return t.letter;
    return 0;
}

constexpr const char* DIAG_STATE = "DiagnosticsState";
constexpr const char* DIAG_REQUESTED = "Requested";

bool isDiagnosticsState(const PathDescriptor& d)
{
    return std::strcmp(d.name, DIAG_STATE) == 0 && cwmp_diagKindOf(cfg_oidToString(d.oid)) >= 0;
}

void validSetParam(SET_PARAM_VALUE* r, const char* name)
{
    std::size_t n = std::strlen(name);
    std::uint32_t word = 0;
    std::uint8_t writable = 0;
    char type = 0;
    int code = 0;
    if (n == 0 || name[n - 1] == '.') {
        LOG_FAIL("parameter %s is end with dot '.'", name);
        code = FAULT_NAME;
    } else if (cfg_pathToDescriptor(name, &r->pathDesc) != 0) {
        LOG_FAIL("full path %s can't convert to path description", name);
        code = FAULT_NAME;
    } else if ((code = cfg_getParamAttrs(&r->pathDesc, &word)) != 0) {
        LOG_FAIL("get parameter %s's attribute failed.", name);
    } else if (!cfg_isInAccessList(CFG_REQ_ACS, word >> CFG_ATTR_ACCESS_SHIFT & 7)) {
        LOG_FAIL("TR069 ACS is not in parameter %s's access list", name);
        code = FAULT_DENIED;
    } else if (cfg_getParamInfo(&r->pathDesc, &writable, nullptr, &type, nullptr) != 0 || !writable) {
        LOG_FAIL("TR069 ACS can't write parameter %s", name);
        code = FAULT_NOT_WRITABLE;
    } else if (r->valueType == 'u' && type != 'u' && type != 'S' && type != 'C') {
        // Only unsignedInt is held to the store's type; other declared types are left to the value check.
        LOG_FAIL("parameter %s's type is not match", name);
        code = FAULT_TYPE;
    } else if ((code = cfg_validateString(&r->pathDesc, r->value)) != 0) {
        LOG_FAIL("validate parameter %s's value failed", name);
    } else if (isDiagnosticsState(r->pathDesc) && std::strcmp(r->value, DIAG_REQUESTED) != 0) {
        // The other states are the device's to write: the ACS only asks for a test.
        LOG_FAIL("parameter %s may only be set to %s, not %s", name, DIAG_REQUESTED, r->value);
        code = FAULT_VALUE;
    }
    if (code)
        addParamFault(name, code);
}

// The ParameterKey, after the ParameterList. 0 or a fault code.
int parseParameterKey(const char* begin, const char* end, char* parameterKey)
{
    const char *b = nullptr, *e = nullptr;
    if (!elementContent(begin, end, "ParameterKey", &b, &e)) {
        LOG_FAIL("Can't find ParameterKey for SetParameterValues");
        return XML_PARSE_FAULT;
    }
    int rc = xmlDecodeField(b, e, parameterKey, PARAMETER_KEY_SIZE);
    if (rc == 0 && !utf8_isXmlText(parameterKey)) {
        // Every later Inform carries the key: one XML cannot carry would spoil them all.
        LOG_FAIL("ParameterKey is not UTF-8 text");
        parameterKey[0] = '\0';
        return FAULT_ARGUMENTS;
    }
    if (rc != XML_TEXT_TOO_LONG)
        return rc;
    // Never cut: a cut key names another configuration.
    LOG_FAIL("ParameterKey longer than %zu characters", PARAMETER_KEY_SIZE - 1);
    return FAULT_ARGUMENTS;
}

// One ParameterValueStruct's content into r. 0, XML_TEXT_TOO_LONG when its
// name is too long (its fault is recorded and the request ends), or a fault code.
int parseOneParam(const char* sb, const char* se, SET_PARAM_VALUE* r)
{
    const char *nb = nullptr, *ne = nullptr;
    if (!findOpenTag(sb, se, "Name")) {
        LOG_FAIL("can't get parameter name!");
        return XML_PARSE_FAULT;
    }
    if (!elementContent(sb, se, "Name", &nb, &ne)) {
        LOG_FAIL("can't get parameter name close tag!");
        return XML_PARSE_FAULT;
    }
    char* name = nullptr;
    long len = xmlDecodeCopy(nb, ne, &name);
    if (len < 0)
        return len == -2 ? FAULT_INTERNAL : XML_PARSE_FAULT;
    if (static_cast<std::size_t>(len) > NAME_MAX_LEN) {
        if (static_cast<std::size_t>(len) >= FAULT_NAME_SIZE)
            name[FAULT_NAME_SIZE - 1] = '\0';
        addParamFault(name, FAULT_NAME);
        LOG_FAIL("parameter name %s is too long.", name);
        std::free(name);
        return XML_TEXT_TOO_LONG;
    }
    int rc = 0;
    const char* open = findOpenTag(sb, se, "Value");
    const char *vb = nullptr, *ve = nullptr;
    if (!open) {
        LOG_FAIL("can't get parameter value tag!");
        rc = XML_PARSE_FAULT;
    } else if (!std::memchr(open, '>', static_cast<std::size_t>(se - open))) {
        LOG_FAIL("can't get parameter value close tag!");
        rc = XML_PARSE_FAULT;
    } else if (!elementContent(open, se, "Value", &vb, &ve)) {
        LOG_FAIL("can't get parameter value type attribute!");
        rc = XML_PARSE_FAULT;
    } else {
        r->valueType = valueTypeOf(open, se);
        long n = xmlDecodeCopy(vb, ve, &r->value);
        if (n == -2)
            LOG_FAIL("can't malloc memory!");
        else if (n < 0)
            LOG_FAIL("parameter %s's value is not well-formed", name);
        rc = n == -2 ? FAULT_INTERNAL : n < 0 ? XML_PARSE_FAULT : 0;
    }
    if (rc == 0)
        validSetParam(r, name);
    std::free(name);
    return rc;
}

// The queue entry of d's object instance, appended when there is none yet; null when out of memory.
SET_Q_ENTRY* putParamSetQ(const PathDescriptor& d)
{
    SET_Q_ENTRY** tail = &g_pSetQ;
    for (SET_Q_ENTRY* q = g_pSetQ; q; q = q->next) {
        if (q->oid == d.oid && cfg_compareStack(&q->stack, &d.stack))
            return q;
        tail = &q->next;
    }
    auto* q = static_cast<SET_Q_ENTRY*>(std::calloc(1, sizeof(SET_Q_ENTRY)));
    if (!q)
        return nullptr;
    q->oid = d.oid;
    q->stack = d.stack;
    *tail = q;
    return q;
}

// Whether lines already set name (of length n).
bool hasLine(const char* text, const char* name, std::size_t n)
{
    for (const char* line = text; line && *line;) {
        if (std::strncmp(line, name, n) == 0 && line[n] == '=')
            return true;
        line = std::strchr(line, '\n');
        line = line ? line + 1 : nullptr;
    }
    return false;
}

// Appends r's "name=value" line to q. 0 or a fault code.
int putParamNameValPair(SET_Q_ENTRY* q, const SET_PARAM_VALUE& r)
{
    const char* name = r.pathDesc.name;
    std::size_t n = std::strlen(name);
    if (n == 0)
        return FAULT_NAME;
    if (hasLine(q->text, name, n)) {
        LOG_FAIL("Paramter(name = %s) set twice", name);
        return FAULT_NAME;
    }
    std::size_t used = std::strlen(q->text);
    if (n + std::strlen(r.value) + 2 >= SET_Q_TEXT_SIZE - used)
        return FAULT_RESOURCES;
    std::snprintf(q->text + used, SET_Q_TEXT_SIZE - used, "%s=%s\n", name, r.value);
    return 0;
}

void addFaultFor(const PathDescriptor& d, int code)
{
    char path[CFG_PATH_SIZE] = "";
    cfg_descriptorToPath(&d, sizeof path, path);
    addParamFault(path, code);
}

// The descriptor of the first parameter in q's lines.
PathDescriptor firstParamOf(const SET_Q_ENTRY& q)
{
    PathDescriptor d{};
    d.oid = q.oid;
    d.stack = q.stack;
    std::size_t n = std::strcspn(q.text, "=");
    if (n < sizeof d.name)
        std::memcpy(d.name, q.text, n);
    return d;
}

// A write to a test's object without "DiagnosticsState=Requested" also sets
// the state to None: the results no longer belong to the parameters. 0, or
// 9004 when the line does not fit.
int resetDiagnosticsStates()
{
    for (SET_Q_ENTRY* q = g_pSetQ; q; q = q->next) {
        if (cwmp_diagKindOf(cfg_objectNameTable[q->oid]) < 0 || hasLine(q->text, DIAG_STATE, std::strlen(DIAG_STATE)))
            continue;
        std::size_t used = std::strlen(q->text);
        int n = std::snprintf(q->text + used, SET_Q_TEXT_SIZE - used, "%s=None\n", DIAG_STATE);
        if (n < 0 || static_cast<std::size_t>(n) >= SET_Q_TEXT_SIZE - used)
            return FAULT_RESOURCES;
    }
    return 0;
}

// Whether an object's lines set DiagnosticsState to Requested (the only value the ACS may write to it).
bool requestsTest(const char* text)
{
    std::size_t n = std::strlen(DIAG_STATE);
    for (const char* line = text; line && *line;) {
        if (std::strncmp(line, DIAG_STATE, n) == 0 && line[n] == '=')
            return std::strncmp(line + n + 1, DIAG_REQUESTED, std::strlen(DIAG_REQUESTED)) == 0;
        line = std::strchr(line, '\n');
        line = line ? line + 1 : nullptr;
    }
    return false;
}

// Tells the diagnostics of each test object written (inside the batch: see cwmp_diagWritten).
void markDiagnostics()
{
    for (const SET_Q_ENTRY* q = g_pSetQ; q; q = q->next) {
        int kind = cwmp_diagKindOf(cfg_objectNameTable[q->oid]);
        if (kind >= 0)
            cwmp_diagWritten(kind, requestsTest(q->text));
    }
}

// Writes every queued object and the ParameterKey as one change of the store.
// On a refusal nothing is written and the refused object's first parameter is
// reported with the store's code. 0, or 9002 when the store could not lock or
// write the change (a full disk among others): nothing changed, and no
// parameter is to blame.
int applySetQ(const char* parameterKey, int* status)
{
    const SET_Q_ENTRY* refused = g_pSetQ;
    *status = 0;
    if (cfg_beginBatch() != 0)
        return FAULT_INTERNAL;
    int rc = 0;
    for (const SET_Q_ENTRY* q = g_pSetQ; q && rc == 0; q = q->next) {
        int r = cfg_setInstance(CFG_REQ_ACS, cfg_objectNameTable[q->oid], &q->stack, q->text, 2);
        if (r == CFG_REBOOT_NEEDED) {
            *status = 1;
        } else if (r != 0) {
            LOG_FAIL("set error, ret = %d", r);
            rc = r;
            refused = q;
        }
    }
    if (rc == 0)
        rc = cwmp_port_setParamKey(parameterKey);
    if (rc == 0)
        markDiagnostics();
    if (rc != 0) {
        cfg_abortBatch();
        *status = 0;
        addFaultFor(firstParamOf(*refused), rc);
        return 0;
    }
    if (cfg_commitBatch() != 0) {
        *status = 0;
        return FAULT_INTERNAL;
    }
    return 0;
}

void freeSetQ()
{
    while (SET_Q_ENTRY* q = g_pSetQ) {
        g_pSetQ = q->next;
        std::free(q);
    }
}

bool touchesManagementServer()
{
    std::uint16_t oid = cfg_oidFromString("MANAGEMENT_SERVER");
    for (const SET_Q_ENTRY* q = g_pSetQ; q; q = q->next)
        if (q->oid == oid)
            return true;
    return false;
}

// Queues every record by object instance and, when all fit, applies them.
// 0, or 9002 when the store could not take the change (see applySetQ).
int setParamVal(CwmpUserData* u, SET_PARAM_VALUE* records, int count, const char* parameterKey, int* status)
{
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        const SET_PARAM_VALUE& r = records[i];
        int code = FAULT_INTERNAL;
        if (r.value) {
            SET_Q_ENTRY* q = putParamSetQ(r.pathDesc);
            if (!q)
                LOG_FAIL("Get set Q entry failed.");
            code = q ? putParamNameValPair(q, r) : FAULT_RESOURCES;
        }
        if (code)
            addFaultFor(r.pathDesc, code);
    }
    if (!g_pParamError && resetDiagnosticsStates() != 0)
        addParamFault(DIAG_STATE, FAULT_RESOURCES);
    if (!g_pParamError) {
        rc = applySetQ(parameterKey, status);
        // The agent's own settings changed: it re-reads them when the session ends.
        if (rc == 0 && !g_pParamError && touchesManagementServer())
            cwmp_markSettingsChanged(u);
    }
    freeSetQ();
    if (g_pParamError)
        LOG_FAIL("something error happen");
    return rc;
}

void freeParamErrors()
{
    while (ParamError* e = g_pParamError) {
        g_pParamError = e->next;
        std::free(e->name);
        std::free(e);
    }
}

} // namespace

int addParamFault(const char* name, int code)
{
    if (code < 9000 || code > 9799)
        code = FAULT_INTERNAL;
    char* copy = strdup(name);
    if (!copy)
        return -1;
    // The fault answer names it: what came in broken goes out as '?', never as bytes XML cannot carry.
    utf8_scrub(copy);
    for (const ParamError* e = g_pParamError; e; e = e->next)
        if (std::strcmp(e->name, copy) == 0) {
            std::free(copy);
            return 0;
        }
    auto* e = static_cast<ParamError*>(std::malloc(sizeof(ParamError)));
    if (!e) {
        std::free(copy);
        return -1;
    }
    e->name = copy;
    e->faultCode = code;
    e->next = g_pParamError; // faults are listed newest first
    g_pParamError = e;
    return 0;
}

void freeSetParams(SET_PARAM_VALUE* records, int count)
{
    for (int i = 0; records && i < count; ++i)
        std::free(records[i].value);
    std::free(records);
}

int parseSetParameterValues(const char* text, int* count, SET_PARAM_VALUE** records, char* parameterKey)
{
    *count = 0;
    *records = nullptr;
    if (!text) {
        LOG_FAIL("NULL pointer!");
        return FAULT_INTERNAL;
    }
    const char *lb = nullptr, *le = nullptr;
    int n = 0;
    if (int rc = parameterList(text, "SetParameterValues", "ParameterValueStruct", &lb, &le, &n))
        return rc;
    auto* r = static_cast<SET_PARAM_VALUE*>(std::calloc(static_cast<std::size_t>(n), sizeof(SET_PARAM_VALUE)));
    if (!r) {
        LOG_FAIL("can't malloc memory for SET_PARAM_VALUE list!");
        return FAULT_INTERNAL;
    }
    *records = r;
    *count = n;
    const char* p = lb;
    for (int i = 0; i < n; ++i) {
        const char *sb = nullptr, *se = nullptr;
        if (!nextStruct(&p, le, "ParameterValueStruct", &sb, &se))
            return XML_PARSE_FAULT;
        int rc = parseOneParam(sb, se, &r[i]);
        if (rc == XML_TEXT_TOO_LONG)
            return 0; // the request ends in the name's fault
        if (rc != 0)
            return rc;
    }
    return parseParameterKey(le, text + std::strlen(text), parameterKey);
}

int cwmp_processSetParameterValues(CwmpUserData* u, const char* text, char** outBuffer, int* outType)
{
    *outBuffer = nullptr;
    char parameterKey[PARAMETER_KEY_SIZE] = {};
    SET_PARAM_VALUE* records = nullptr;
    int count = 0;
    int status = 0;
    int rc = parseSetParameterValues(text, &count, &records, parameterKey);
    if (rc != 0)
        LOG_FAIL("return ret = %d", rc);
    else if (!g_pParamError)
        rc = setParamVal(u, records, count, parameterKey, &status);
    freeSetParams(records, count);
    if (!g_pParamError && rc == 0) {
        if (status == 1)
            u->rebootPending = 1;
        cwmp_saveReboot(u, 0);
    }
    if (g_pParamError) {
        char* buf = shm_attachBuffer();
        if (buf) {
            *outBuffer = buf;
            *outType = MSG_FAULT;
            u->answeredFault = FAULT_ARGUMENTS; // what the fault writer puts above the parameters
            cwmp_genSetParamValsFaultResponse(u, static_cast<std::uint32_t>(shm_bufferSize()), buf);
        }
        freeParamErrors();
    } else if (rc != 0) {
        answerFault(u, rc, outBuffer, outType);
    } else if (!answerPackage(u, MSG_SET_PARAMETER_VALUES_RESPONSE, cwmp_genSetParameterValuesResponse,
                              static_cast<std::uintptr_t>(status), 0, outBuffer, outType)) {
        LOG_FAIL("Generate SetParameterValuesResponse package failed.");
    }
    return 0;
}
