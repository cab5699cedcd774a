// SOAP faults: the CWMP fault codes and strings, the plain fault and the
// SetParameterValues fault that lists one fault per parameter.
#pragma once

#include <cstddef>
#include <cstdint>

struct CwmpUserData;

// One parameter's fault of a SetParameterValues request.
struct ParamError {
    char* name;
    std::int32_t faultCode;
    ParamError* next;
};

extern ParamError* g_pParamError;

// The fault string of a code ("Internal error" for codes not in the table); never null.
const char* cwmp_errorString(int code);

// The SOAP part of a fault; code 0 selects the SetParameterValues fault.
int genSoapFault(CwmpUserData* u, int code, std::uint32_t remaining, char* dst);
