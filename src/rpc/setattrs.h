// SetParameterAttributes: every struct read and checked, then all attributes
// written as one change of the store, or none.
#pragma once

#include "cfg.h"

#include <cstdint>

struct CwmpUserData;

// One struct of the request.
struct SET_PARAM_ATTRIBUTE {
    PathDescriptor pathDesc;
    // Bit 7: set the notification to bits 6-5; bit 4: set the access list to
    // bits 3-1 (4: the ACS, 7: the ACS and the subscriber).
    std::uint8_t attributes;
};

// Answers SetParameterAttributesResponse (19) or a fault (30) in a shared buffer. Always 0.
int cwmp_setParameterAttributes(const char* text, char** outBuffer, CwmpUserData* u, int* outType);

// The request's structs into *records (*count of them; free them), each
// checked against the store. 0, or the fault code of the first failure.
int parseSetParameterAttributes(const char* text, int* count, SET_PARAM_ATTRIBUTE** records);
