#include "device.h"

#include "fault.h"
#include "log.h"
#include "request.h"
#include "responses.h"
#include "shm.h"

namespace {
constexpr int MSG_GET_RPC_METHODS_RESPONSE = 29;
constexpr int FAULT_METHOD_NOT_SUPPORTED = 9000;
} // namespace

int cwmp_getRPCMethods(const char*, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outType = MSG_GET_RPC_METHODS_RESPONSE;
    char* buf = shm_attachBuffer();
    if (!buf)
        return 0;
    *outBuffer = buf;
    if (cwmp_genHttpPkg(u, MSG_GET_RPC_METHODS_RESPONSE, cwmp_genGetRPCMethodsResponse, RPC_METHOD_COUNT,
                        reinterpret_cast<std::uintptr_t>(supportedMethods), static_cast<std::uint32_t>(shm_bufferSize()),
                        buf) < 0)
        LOG_FAIL("generate GetRPCMethodsResponse failed.");
    return 0;
}

int cwmp_unknownMethod(const char*, char** outBuffer, CwmpUserData* u, int* outType)
{
    char* buf = shm_attachBuffer();
    if (!buf)
        return 0;
    *outBuffer = buf;
    *outType = MSG_FAULT;
    cwmp_genFaultResponse(u, FAULT_METHOD_NOT_SUPPORTED, static_cast<std::uint32_t>(shm_bufferSize()), buf);
    return 0;
}
