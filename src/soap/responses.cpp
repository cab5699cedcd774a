/*
 * Writes the argument elements of the SetParameterValues, DeleteObject, AddObject, Download and
 * GetRPCMethods responses, and of TransferComplete, into dst starting at dst itself. All the
 * writers share one signature: user data, two integer arguments, remaining and dst. Each checks
 * remaining against the longest text it expects. When that check fails it logs one FAIL line and
 * returns -1; otherwise it returns the characters written, not counting the NUL. TransferComplete
 * takes its values from the user data, not from its integer arguments.
 */
#include "responses.h"

#include "fault.h"
#include "log.h"
#include "textout.h"
#include "url.h"
#include "userdata.h"
#include "xml.h"

#include <cstdio>
#include <cstring>

// All thirteen entries are non-null, which cwmp_genGetRPCMethodsResponse needs: a single null
// entry makes it drop the whole list.
const char* const supportedMethods[RPC_METHOD_COUNT] = {
    "GetRPCMethods", "SetParameterValues", "GetParameterValues", "GetParameterNames", "SetParameterAttributes",
    "GetParameterAttributes", "AddObject", "DeleteObject", "Reboot", "Download", "Upload", "FactoryReset",
    "ScheduleInform"};

namespace {

// whose is the caller's full name; the log line skips its cwmp_gen prefix, so
// cwmp_genDeleteObjectResponse logs as DeleteObjectResponse.
int status(std::uintptr_t value, std::uint32_t remaining, char* dst, const char* whose)
{
    if (!dst)
        return -1;
    // The tags take 19 characters, so a one-digit status makes 20, and with the NUL that stays
    // within 22.
    if (remaining < 22) {
        sys_log(LOG_LEVEL_FAIL, whose, __LINE__, "Not enough memory to generate argument for %s package failed.",
                whose + std::strlen("cwmp_gen"));
        return -1;
    }
    return std::snprintf(dst, remaining, "\n<Status>%d</Status>\n", static_cast<int>(value));
}

} // namespace

int cwmp_genSetParameterValuesResponse(CwmpUserData*, std::uintptr_t value, std::uintptr_t, std::uint32_t remaining,
                                       char* dst)
{
    return status(value, remaining, dst, "cwmp_genSetParameterValuesResponse");
}

int cwmp_genDeleteObjectResponse(CwmpUserData*, std::uintptr_t value, std::uintptr_t, std::uint32_t remaining, char* dst)
{
    return status(value, remaining, dst, "cwmp_genDeleteObjectResponse");
}

int cwmp_genAddObjectResponse(CwmpUserData*, std::uintptr_t instance, std::uintptr_t value, std::uint32_t remaining,
                              char* dst)
{
    if (!dst)
        return -1;
    char text[96];
    // The text is formatted locally first so its exact length n is known; dst receives it, with
    // its NUL, only once it fits.
    int n = std::snprintf(text, sizeof text, "\n<InstanceNumber>%u</InstanceNumber>\n<Status>%d</Status>\n", static_cast<unsigned>(instance),
                          static_cast<int>(value));
    if (remaining < 58 || remaining < static_cast<std::uint32_t>(n) + 1) {
        LOG_FAIL("Not enough memory to generate argument for AddObjectResponse package failed.");
        return -1;
    }
    std::memcpy(dst, text, static_cast<std::size_t>(n) + 1);
    return n;
}

int cwmp_genDownloadResponse(CwmpUserData*, std::uintptr_t value, std::uintptr_t, std::uint32_t remaining, char* dst)
{
    if (!dst)
        return -1;
    // The transfer has not run yet (Status 1): its times are not known.
    char start[CWMP_TIME_SIZE], complete[CWMP_TIME_SIZE];
    if (cwmp_formatTime(CWMP_UNKNOWN_TIME, start) != 0 || cwmp_formatTime(CWMP_UNKNOWN_TIME, complete) != 0)
        return -1;
    // The tags take 73 characters; 80 leaves room for the status digits and the NUL.
    if (remaining < std::strlen(start) + std::strlen(complete) + 80) {
        LOG_FAIL("Not enough memory to generate argument for DownloadResponse package failed.");
        return -1;
    }
    return std::snprintf(dst, remaining, "\n<Status>%d</Status>\n<StartTime>%s</StartTime>\n<CompleteTime>%s</CompleteTime>\n",
                         static_cast<int>(value), start, complete);
}

int cwmp_genGetRPCMethodsResponse(CwmpUserData*, std::uintptr_t count, std::uintptr_t table, std::uint32_t remaining,
                                  char* dst)
{
    // The table arrives cast into the second integer argument. Every index below count is read, so
    // count must not exceed the table's entries.
    const char* const* names = reinterpret_cast<const char* const*>(table);
    if (!names || !dst)
        return -1;
    char open[64];
    // For 13 methods the opening tag is 50 characters, so remaining must be at least 51 to hold it
    // and its NUL.
    int len = std::snprintf(open, sizeof open, "\n<MethodList SOAP-ENC:arrayType=\"xsd:string[%u]\">\n",
                            static_cast<unsigned>(count));
    if (remaining < 50 || remaining < static_cast<std::uint32_t>(len) + 1) {
        LOG_FAIL("Not enough memory to generate MethodList for GetRPCMethodsResponse.");
        return -1;
    }
    std::memcpy(dst, open, static_cast<std::size_t>(len) + 1);
    for (std::uintptr_t i = 0; i < count; ++i) {
        if (!names[i]) {
            LOG_FAIL("Index %u in RPC method list is NULL.", static_cast<unsigned>(i));
            return -1;
        }
        std::uint32_t left = remaining - static_cast<std::uint32_t>(len);
        // Each element's tags take 18 characters, so 20 more than the name's length covers them
        // and the NUL.
        if (left < std::strlen(names[i]) + 20) {
            LOG_FAIL("Not enough memory to generate MethodName for GetRPCMethodsResponse.");
            return -1;
        }
        len += std::snprintf(dst + len, left, "<string>%s</string>\n", names[i]);
    }
    // The closing tag is 14 characters, or 15 with its NUL.
    if (remaining - static_cast<std::uint32_t>(len) < 15) {
        LOG_FAIL("Not enough memory to generate MethodList end tag for GetRPCMethodsResponse.");
        return -1;
    }
    return len + std::snprintf(dst + len, remaining - static_cast<std::uint32_t>(len), "</MethodList>\n");
}

int cwmp_genTranCompleteArgu(CwmpUserData* u, std::uintptr_t, std::uintptr_t, std::uint32_t remaining, char* dst)
{
    if (!dst || !u)
        return -1;
    // A code of 0 still writes FaultCode as 0, with an empty FaultString.
    const char* faultString = u->transferFaultCode ? cwmp_errorString(u->transferFaultCode) : "";
    // 0: a time the transfer did not record.
    char start[CWMP_TIME_SIZE], complete[CWMP_TIME_SIZE];
    if (cwmp_formatTime(u->transferStartTime ? u->transferStartTime : CWMP_UNKNOWN_TIME, start) != 0 ||
        cwmp_formatTime(u->transferCompleteTime ? u->transferCompleteTime : CWMP_UNKNOWN_TIME, complete) != 0)
        return -1;
    // Escaping may lengthen the key, so the check counts its escaped length.
    std::size_t keyLen = cwmp_xmlEscapedLength(u->transferCommandKey);
    // The fixed tags take 161 characters; the 11 beyond that fit a fault code of up to ten digits
    // plus the NUL.
    if (remaining < keyLen + std::strlen(faultString) + std::strlen(start) + std::strlen(complete) + 172) {
        LOG_FAIL("Not enough memory for send buf to generate tranfer complete.");
        return -1;
    }
    TextOut out{dst, remaining};
    bool ok = out.add("\n<CommandKey>") && out.escaped(u->transferCommandKey) &&
              out.add("</CommandKey>\n<FaultStruct>\n<FaultCode>%u</FaultCode>\n<FaultString>%s</FaultString>\n</"
                      "FaultStruct>\n<StartTime>%s</StartTime>\n<CompleteTime>%s</CompleteTime>",
                      static_cast<std::uint32_t>(u->transferFaultCode), faultString, start, complete);
    return ok ? static_cast<int>(out.len) : -1;
}
