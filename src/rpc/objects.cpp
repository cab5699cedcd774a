/*
 * Turns AddObject and DeleteObject requests into changes to the configuration's multi-instance
 * objects and answers each one. Each handler reads ObjectName and ParameterKey with
 * parseObjectRequest and passes them to cwmp_port_addObject or cwmp_port_deleteObject. Those check
 * the path with checkObjName and isDynamic, then make the instance change and store the
 * ParameterKey inside one cfg batch that endBatch commits or aborts. answerObjectChange turns the
 * result into a fault or a response. CFG_REBOOT_NEEDED counts as success at every step, and it
 * also marks a reboot as pending.
 */
#include "objects.h"

#include "answer.h"
#include "log.h"
#include "responses.h"
#include "userdata.h"
#include "utf8.h"
#include "xmlscan.h"

#include <cstring>

namespace {

constexpr int FAULT_DENIED = 9001;
constexpr int FAULT_INTERNAL = 9002;
constexpr int FAULT_ARGUMENTS = 9003;
constexpr int FAULT_NAME = 9005;
constexpr int MSG_ADD_OBJECT_RESPONSE = 20, MSG_DELETE_OBJECT_RESPONSE = 21;
// Room for a 256-character object path and its terminating NUL.
constexpr std::size_t OBJECT_NAME_SIZE = 257;
// Room for a 32-character ParameterKey and its terminating NUL.
constexpr std::size_t OBJECT_KEY_SIZE = 33;

// Both fields are filled by parseObjectRequest. Callers zero-initialise the struct, so a request
// that fails early leaves empty strings in both fields.
struct ObjectRequest {
    char objectName[OBJECT_NAME_SIZE];
    char parameterKey[OBJECT_KEY_SIZE];
};

// ObjectName and ParameterKey of the method's request; what names the object
// in the log lines. 0 or a fault code.
int parseObjectRequest(const char* text, const char* method, const char* what, ObjectRequest* req)
{
    const char *mb = nullptr, *me = nullptr, *b = nullptr, *e = nullptr;
    // A missing method element and a missing ObjectName tag both give XML_PARSE_FAULT, before
    // anything is decoded.
    if (!methodContent(text, method, &mb, &me) || !findOpenTag(mb, me, "ObjectName")) {
        LOG_FAIL("Get %s element open tag failed. string = %s", what, text);
        return XML_PARSE_FAULT;
    }
    // The open tag is there, but the element has no close tag inside the method element.
    if (!elementContent(mb, me, "ObjectName", &b, &e)) {
        LOG_FAIL("Get %s element close tag failed. string = %s", what, findOpenTag(mb, me, "ObjectName"));
        return XML_PARSE_FAULT;
    }
    // Entities are decoded into the fixed buffer. A name that does not fit is answered 9005, as a
    // bad name rather than a parse fault. Any other decode error code is returned as it is.
    int rc = xmlDecodeField(b, e, req->objectName, sizeof req->objectName);
    if (rc == XML_TEXT_TOO_LONG) {
        LOG_FAIL("object name \"%.*s\" is too long!!", static_cast<int>(e - b), b);
        return FAULT_NAME;
    }
    if (rc)
        return rc;
    if (!utf8_isXmlText(req->objectName)) {
        LOG_FAIL("%s is not UTF-8 text", what);
        return FAULT_NAME;
    }
    // The ParameterKey tag must exist. A key that is present but too long is tolerated below.
    if (!findOpenTag(mb, me, "ParameterKey")) {
        LOG_FAIL("Get %s element open tag failed. string = %s", "ParameterKey", e);
        return XML_PARSE_FAULT;
    }
    // A key that is not there whole is stored empty: the change still happens.
    if (getTagValue(mb, me, "ParameterKey", sizeof req->parameterKey, req->parameterKey) != 0)
        req->parameterKey[0] = '\0';
    // One that is there whole but XML cannot carry is refused: every later Inform would carry it.
    if (!utf8_isXmlText(req->parameterKey)) {
        LOG_FAIL("ParameterKey is not UTF-8 text");
        return FAULT_ARGUMENTS;
    }
    return 0;
}

// Whether the ACS may add and delete instances of d's object.
bool isDynamic(const PathDescriptor& d)
{
    // A failed lookup counts as not dynamic, so the add or delete is answered 9001.
    std::uint8_t writable = 0;
    return cfg_getParamInfo(&d, &writable, nullptr, nullptr, nullptr) == 0 && writable;
}

// Ends a batch: kept when rc is 0 or 2, else undone. The final result.
int endBatch(int rc)
{
    // Commit failure wins over success. For example, rc 2 with a commit returning 0 gives 2, but a
    // commit returning any nonzero code gives that code.
    if (rc != 0 && rc != CFG_REBOOT_NEEDED) {
        cfg_abortBatch();
        return rc;
    }
    int committed = cfg_commitBatch();
    return committed ? committed : rc;
}

// Answers an add (with its instance) or a delete: a fault, or the response,
// whose Status is 1 when the change takes effect after a reboot, which then
// follows the session. The agent's state is saved for a change made.
void answerObjectChange(CwmpUserData* u, int rc, bool add, std::uint32_t instance, char** outBuffer, int* outType)
{
    // An unsuccessful result is answered as a fault only. In that case no reboot is scheduled and
    // nothing is saved.
    if (rc != 0 && rc != CFG_REBOOT_NEEDED) {
        answerFault(u, rc, outBuffer, outType);
        return;
    }
    if (rc == CFG_REBOOT_NEEDED)
        u->rebootPending = 1;
    cwmp_saveReboot(u, 0);
    std::uintptr_t status = rc == CFG_REBOOT_NEEDED ? 1 : 0;
    // AddObjectResponse gets the instance as arg1 and the Status as arg2. DeleteObjectResponse
    // gets the Status as arg1.
    if (add && !answerPackage(u, MSG_ADD_OBJECT_RESPONSE, cwmp_genAddObjectResponse, instance, status, outBuffer,
                              outType))
        LOG_FAIL("Generate AddObjectResponse package failed");
    if (!add &&
        !answerPackage(u, MSG_DELETE_OBJECT_RESPONSE, cwmp_genDeleteObjectResponse, status, 0, outBuffer, outType))
        LOG_FAIL("Generate DeleteObjectResponse package failed.");
}

} // namespace

int checkObjName(const char* objectName, PathDescriptor* d)
{
    if (!objectName || !d) {
        LOG_FAIL("NULL pointer!!!");
        return FAULT_NAME;
    }
    // Rejecting the empty string here ensures n is at least 1 below, so objectName[n - 1] stays in
    // range.
    if (!objectName[0]) {
        LOG_FAIL("object name is empty!!");
        return FAULT_NAME;
    }
    std::size_t n = std::strlen(objectName);
    // Only partial paths that end in '.' are accepted. For example,
    // "InternetGatewayDevice.WANDevice." is looked up, while a name without the trailing dot is
    // refused with 9005 without any lookup.
    if (objectName[n - 1] == '.' && cfg_pathToDescriptor(objectName, d) == 0)
        return 0;
    LOG_FAIL("Invalid ObjectName : %s", objectName);
    return FAULT_NAME;
}

int cwmp_port_addObject(CwmpUserData* u, const char* parameterKey, const char* objectName,
                        std::uint32_t* instanceNumber)
{
    if (!u || !parameterKey || !objectName || !instanceNumber) {
        LOG_FAIL("NULL pointer!!!");
        return FAULT_INTERNAL;
    }
    PathDescriptor d{};
    int rc = checkObjName(objectName, &d);
    if (rc != 0) {
        LOG_FAIL("Check object name \"%s\" failed. ret = %d", objectName, rc);
        return rc;
    }
    if (!isDynamic(d)) {
        LOG_FAIL("Add none dynamic instance object, deny!");
        return FAULT_DENIED;
    }
    // The new instance and the ParameterKey are one change.
    if ((rc = cfg_beginBatch()) != 0)
        return rc;
    // Zeroed so that depth stays 0 if creation fails.
    InstanceStack made{};
    rc = cfg_createInstance(CFG_REQ_ACS, cfg_oidToString(d.oid), &d.stack, &made);
    // The key is stored only after the instance exists. A failure to store it replaces rc, so
    // endBatch aborts the new instance as well.
    if (rc != 0 && rc != CFG_REBOOT_NEEDED)
        LOG_FAIL("Add object %s instance failed, ret = %d", objectName, rc);
    else if (int keyRc = cwmp_port_setParamKey(parameterKey))
        rc = keyRc;
    rc = endBatch(rc);
    if (rc == 0 || rc == CFG_REBOOT_NEEDED)
        *instanceNumber = made.depth ? made.inst[made.depth - 1] : 0;
    return rc;
}

int cwmp_port_deleteObject(CwmpUserData* u, const char* parameterKey, const char* objectName)
{
    if (!u || !parameterKey || !objectName)
        return FAULT_INTERNAL;
    PathDescriptor d{};
    int rc = checkObjName(objectName, &d);
    if (rc != 0) {
        LOG_FAIL("Check deleteObject argument object name %s failed.", objectName);
        return rc;
    }
    if (!isDynamic(d)) {
        LOG_FAIL("Delete none dynamic instance object, deny!");
        return FAULT_DENIED;
    }
    // The removal and the ParameterKey are one change.
    if ((rc = cfg_beginBatch()) != 0)
        return rc;
    const char* object = cfg_oidToString(d.oid);
    // A failure of this step aborts the batch before cfg_destroyInstance is reached. Only the
    // results of the destroy and of the key are passed on to endBatch.
    int reboot = cfg_setInstance(CFG_REQ_ACS, object, &d.stack, "", 4);
    if (reboot != 0 && reboot != CFG_REBOOT_NEEDED) {
        LOG_FAIL("set object %s instance failed, ret = %d", objectName, reboot);
        return endBatch(reboot);
    }
    rc = cfg_destroyInstance(CFG_REQ_ACS, object, &d.stack);
    if (rc != 0 && rc != CFG_REBOOT_NEEDED)
        LOG_FAIL("Delete object %s instance failed, ret = %d", objectName, rc);
    else if (int keyRc = cwmp_port_setParamKey(parameterKey))
        rc = keyRc;
    return endBatch(rc);
}

int cwmp_addObject(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    ObjectRequest req{};
    std::uint32_t instance = 0;
    // The log text "object name" is used only in parseObjectRequest's log lines.
    int rc = parseObjectRequest(text, "AddObject", "object name", &req);
    if (rc == 0)
        rc = cwmp_port_addObject(u, req.parameterKey, req.objectName, &instance);
    // Running out of instances is answered as 9001 rather than as the cfg code.
    if (rc == CFG_NO_MORE_INSTANCES) {
        LOG_FAIL("object %s reach max instance number.", req.objectName);
        rc = FAULT_DENIED;
    }
    // The handler always returns 0. Whatever the outcome, the fault or the response is left in
    // outBuffer.
    answerObjectChange(u, rc, true, instance, outBuffer, outType);
    return 0;
}

int cwmp_deleteObject(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    ObjectRequest req{};
    // Passes an empty ObjectRequest's fields to nothing when parsing fails. rc then goes straight
    // to answerObjectChange as a fault.
    int rc = parseObjectRequest(text, "DeleteObject", "ObjectName", &req);
    if (rc == 0)
        rc = cwmp_port_deleteObject(u, req.parameterKey, req.objectName);
    answerObjectChange(u, rc, false, 0, outBuffer, outType);
    return 0;
}
