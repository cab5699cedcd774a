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

// A whole fault package (HTTP header and SOAP) at buffer. 0, or negative.
int cwmp_genFaultResponse(CwmpUserData* u, int code, std::uint32_t size, char* buffer);
// The same for the SetParameterValues fault built from g_pParamError. The SOAP part's length, or negative.
int cwmp_genSetParamValsFaultResponse(CwmpUserData* u, std::uint32_t size, char* buffer);
// The SOAP part of a fault; code 0 selects the SetParameterValues fault.
int genSoapFault(CwmpUserData* u, int code, std::uint32_t remaining, char* dst);
