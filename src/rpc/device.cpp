#include "device.h"

#include "answer.h"
#include "log.h"
#include "events.h"
#include "responses.h"
#include "userdata.h"
#include "utf8.h"
#include "xmlscan.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int FAULT_METHOD_NOT_SUPPORTED = 9000;
constexpr int FAULT_ARGUMENTS = 9003;
constexpr int MSG_SCHEDULE_INFORM_RESPONSE = 24, MSG_FACTORY_RESET_RESPONSE = 25, MSG_REBOOT_RESPONSE = 26;
constexpr int MSG_GET_RPC_METHODS_RESPONSE = 29;

// The request's CommandKey into key (COMMAND_KEY_SIZE bytes). One that is
// missing, empty or too long for its field is reported empty, never cut.
// 0, or 9003 (key left empty) for one XML cannot carry: the Inform that
// reports it would be malformed, and so would every one after it.
int commandKeyOf(const char* text, const char* method, char* key)
{
    key[0] = '\0';
    const char *mb = nullptr, *me = nullptr;
    if (methodContent(text, method, &mb, &me) && findOpenTag(mb, me, "CommandKey") &&
        getTagValue(mb, me, "CommandKey", COMMAND_KEY_SIZE, key) != 0)
        key[0] = '\0';
    if (utf8_isXmlText(key))
        return 0;
    LOG_FAIL("%s CommandKey is not UTF-8 text", method);
    key[0] = '\0';
    return FAULT_ARGUMENTS;
}

} // namespace

int cwmp_getRPCMethods(const char*, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    if (!answerPackage(u, MSG_GET_RPC_METHODS_RESPONSE, cwmp_genGetRPCMethodsResponse, RPC_METHOD_COUNT,
                       reinterpret_cast<std::uintptr_t>(supportedMethods), outBuffer, outType))
        LOG_FAIL("generate GetRPCMethodsResponse failed.");
    return 0;
}

int cwmp_unknownMethod(const char*, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    answerFault(u, FAULT_METHOD_NOT_SUPPORTED, outBuffer, outType);
    return 0;
}

int cwmp_reboot(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    char key[COMMAND_KEY_SIZE];
    if (int rc = commandKeyOf(text, "Reboot", key)) {
        answerFault(u, rc, outBuffer, outType);
        return 0;
    }
    std::memcpy(u->rebootCommandKey, key, sizeof key);
    u->persistedEvents |= EV_M_REBOOT;
    u->rebootPending = 1; // carried out once the session has ended
    if (!answerPackage(u, MSG_REBOOT_RESPONSE, nullptr, 0, 0, outBuffer, outType))
        LOG_FAIL("Generate RebootResponse package failed.");
    return 0;
}

int cwmp_factoryReset(const char*, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    u->factoryResetPending = 1; // carried out once the session has ended
    if (!answerPackage(u, MSG_FACTORY_RESET_RESPONSE, nullptr, 0, 0, outBuffer, outType))
        LOG_FAIL("Generate FactoryResetResponse package failed.");
    return 0;
}

int cwmp_scheduleInform(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    const char *mb = nullptr, *me = nullptr;
    std::uint32_t seconds = 0;
    char key[COMMAND_KEY_SIZE];
    int rc = methodContent(text, "ScheduleInform", &mb, &me) ? unsignedArgument(mb, me, "DelaySeconds", &seconds)
                                                             : XML_PARSE_FAULT;
    if (rc == 0 && seconds < 1) {
        LOG_FAIL("%s can't less than 1, but got %u, invalid arguments!", "DelaySeconds", seconds);
        rc = FAULT_ARGUMENTS;
    }
    if (rc == 0)
        rc = commandKeyOf(text, "ScheduleInform", key);
    if (rc != 0) {
        answerFault(u, rc, outBuffer, outType);
        return 0;
    }
    // The client loop's tick counts it down: one atomic word.
    std::atomic_ref<std::uint32_t>(u->scheduleCountdown).store(seconds);
    std::memcpy(u->scheduleCommandKey, key, sizeof key);
    // The countdown lives in memory only: a restart before its Inform was taken
    // reports the events at once rather than never (start-up raises them).
    u->persistedEvents |= EV_SCHEDULED | EV_M_SCHEDULE_INFORM;
    cwmp_port_saveReboot(u, 0);
    if (!answerPackage(u, MSG_SCHEDULE_INFORM_RESPONSE, nullptr, 0, 0, outBuffer, outType))
        LOG_FAIL("Generate ScheduleInformResponse package failed.");
    return 0;
}
