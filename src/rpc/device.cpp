#include "device.h"

#include "answer.h"
#include "log.h"
#include "events.h"
#include "responses.h"
#include "userdata.h"
#include "xmlscan.h"

#include <atomic>
#include <cstdlib>

namespace {

constexpr int FAULT_METHOD_NOT_SUPPORTED = 9000;
constexpr int FAULT_ARGUMENTS = 9003;
constexpr int MSG_SCHEDULE_INFORM_RESPONSE = 24, MSG_FACTORY_RESET_RESPONSE = 25, MSG_REBOOT_RESPONSE = 26;
constexpr int MSG_GET_RPC_METHODS_RESPONSE = 29;

// The request's CommandKey into key (COMMAND_KEY_SIZE bytes). One that is
// missing, empty or too long for its field is reported empty, never cut.
void commandKeyOf(const char* text, const char* method, char* key)
{
    key[0] = '\0';
    const char *mb = nullptr, *me = nullptr;
    if (methodContent(text, method, &mb, &me) && findOpenTag(mb, me, "CommandKey") &&
        getTagValue(mb, me, "CommandKey", COMMAND_KEY_SIZE, key) != 0)
        key[0] = '\0';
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
    commandKeyOf(text, "Reboot", u->rebootCommandKey);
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
    char delay[16];
    if (!methodContent(text, "ScheduleInform", &mb, &me) ||
        getTagValue(mb, me, "DelaySeconds", sizeof delay, delay) != 0) {
        LOG_FAIL("Can't get %s, invalid xml!", "DelaySeconds");
        answerFault(u, XML_PARSE_FAULT, outBuffer, outType);
        return 0;
    }
    long long seconds = std::strtoll(delay, nullptr, 10);
    if (seconds < 1) {
        LOG_FAIL("%s can't less than 1, but got %d, invalid arguments!", "DelaySeconds", static_cast<int>(seconds));
        answerFault(u, FAULT_ARGUMENTS, outBuffer, outType);
        return 0;
    }
    // DelaySeconds is an unsignedInt: a larger text waits as long as the countdown can.
    // The client loop's tick counts it down: one atomic word.
    std::atomic_ref<std::uint32_t>(u->scheduleCountdown)
        .store(seconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(seconds));
    commandKeyOf(text, "ScheduleInform", u->scheduleCommandKey);
    // The countdown lives in memory only: a restart before its Inform was taken
    // reports the events at once rather than never (start-up raises them).
    u->persistedEvents |= EV_SCHEDULED | EV_M_SCHEDULE_INFORM;
    cwmp_port_saveReboot(u, 0);
    if (!answerPackage(u, MSG_SCHEDULE_INFORM_RESPONSE, nullptr, 0, 0, outBuffer, outType))
        LOG_FAIL("Generate ScheduleInformResponse package failed.");
    return 0;
}
