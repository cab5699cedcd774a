#include "answer.h"

#include "fault.h"
#include "shm.h"
#include "xmlscan.h"

#include <cstring>

bool methodContent(const char* text, const char* method, const char** begin, const char** end)
{
    const char *bb = nullptr, *be = nullptr;
    return elementContent(text, text + std::strlen(text), "Body", &bb, &be) &&
           elementContent(bb, be, method, begin, end);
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
    cwmp_genFaultResponse(u, code, static_cast<std::uint32_t>(shm_bufferSize()), buf);
}
