/*
 * Shared steps of the RPC handlers: finding a method's element inside the SOAP Body, finding and
 * counting its ParameterList, stepping through its structs, and writing an answer or fault into
 * the shared-memory buffer. parameterList gives the list's content bounds and its count, and
 * nextStruct then steps through that content one struct per call. answerPackage and answerFault
 * attach the buffer only when *outBuffer is still null, and record the message type.
 */
#include "answer.h"

#include "fault.h"
#include "log.h"
#include "shm.h"
#include "userdata.h"
#include "xmlscan.h"

#include <cstring>

bool methodContent(const char* text, const char* method, const char** begin, const char** end)
{
    const char *bb = nullptr, *be = nullptr;
    return elementContent(text, text + std::strlen(text), "Body", &bb, &be) &&
           elementContent(bb, be, method, begin, end);
}

int parameterList(const char* text, const char* method, const char* structName, const char** begin, const char** end,
                  int* count)
{
    *count = 0;
    // *count stays 0 on every failure return below; it is set only once n is known to be positive.
    const char *mb = nullptr, *me = nullptr;
    const char* list = text && methodContent(text, method, &mb, &me) ? findOpenTag(mb, me, "ParameterList") : nullptr;
    if (!list || !elementContent(list, me, "ParameterList", begin, end)) {
        LOG_FAIL("can't get ParameterList!");
        return XML_PARSE_FAULT;
    }
    int n = listLength(list, *begin, *end, structName);
    // A miscounted list is reported as a bad argument, unlike a missing or empty one, which is a
    // parse fault.
    if (n == LIST_MISCOUNTED)
        return XML_BAD_ARGUMENT;
    if (n < 0) {
        LOG_FAIL("can't get %s!", structName);
        return XML_PARSE_FAULT;
    }
    if (n == 0) {
        LOG_FAIL("can't get %s number! pTag = %.*s", structName, static_cast<int>(*begin - list), list);
        return XML_PARSE_FAULT;
    }
    *count = n;
    return 0;
}

bool nextStruct(const char** p, const char* end, const char* structName, const char** sb, const char** se)
{
    // *p moves to this struct's content end, so the next call searches past it.
    if (!elementContent(*p, end, structName, sb, se)) {
        LOG_FAIL("can't get parameter name!");
        return false;
    }
    *p = *se;
    return true;
}

bool answerPackage(CwmpUserData* u, int type, ArgumentWriter writer, std::uintptr_t arg1, std::uintptr_t arg2,
                   char** outBuffer, int* outType)
{
    char* buf = *outBuffer ? *outBuffer : shm_attachBuffer();
    if (!buf)
        return false;
    *outBuffer = buf;
    *outType = type;
    return cwmp_genHttpPkg(u, type, writer, arg1, arg2, static_cast<std::uint32_t>(shm_bufferSize()), buf) >= 0;
}

void answerFault(CwmpUserData* u, int code, char** outBuffer, int* outType)
{
    char* buf = *outBuffer ? *outBuffer : shm_attachBuffer();
    if (!buf)
        return;
    *outBuffer = buf;
    *outType = MSG_FAULT;
    // The code is kept in u before the response is generated, whether or not generation succeeds.
    u->answeredFault = code;
    cwmp_genFaultResponse(u, code, static_cast<std::uint32_t>(shm_bufferSize()), buf);
}
