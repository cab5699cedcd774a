// The argument writers of the messages with a few fixed arguments.
#pragma once

#include <cstdint>

struct CwmpUserData;

constexpr int RPC_METHOD_COUNT = 13;
// The methods the agent supports, in the order GetRPCMethodsResponse lists them.
extern const char* const supportedMethods[RPC_METHOD_COUNT];

// first: Status.
int cwmp_genSetParameterValuesResponse(CwmpUserData* u, std::uintptr_t status, std::uintptr_t, std::uint32_t remaining,
                                       char* dst);
// first: InstanceNumber, second: Status.
int cwmp_genAddObjectResponse(CwmpUserData* u, std::uintptr_t instance, std::uintptr_t status, std::uint32_t remaining,
                              char* dst);
// first: Status.
int cwmp_genDeleteObjectResponse(CwmpUserData* u, std::uintptr_t status, std::uintptr_t, std::uint32_t remaining,
                                 char* dst);
// first: Status; for DownloadResponse and UploadResponse alike. StartTime and
// CompleteTime are CWMP's unknown time: the agent answers before the transfer runs.
int cwmp_genDownloadResponse(CwmpUserData* u, std::uintptr_t status, std::uintptr_t, std::uint32_t remaining,
                             char* dst);
// first: the number of methods, second: the table of method names.
int cwmp_genGetRPCMethodsResponse(CwmpUserData* u, std::uintptr_t count, std::uintptr_t table,
                                  std::uint32_t remaining, char* dst);
// The arguments of TransferComplete, from the user data's transfer result; a
// transfer time of 0 (not recorded) is written as CWMP's unknown time.
int cwmp_genTranCompleteArgu(CwmpUserData* u, std::uintptr_t, std::uintptr_t, std::uint32_t remaining, char* dst);
