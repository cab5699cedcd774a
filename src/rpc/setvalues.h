// SetParameterValues: every parameter checked, then all values applied as
// one change of the store, or none.
#pragma once

#include "cfg.h"

#include <cstddef>
#include <cstdint>

struct CwmpUserData;

constexpr std::size_t PARAMETER_KEY_SIZE = 33; // 32 characters and a NUL
constexpr std::size_t SET_Q_TEXT_SIZE = 3072;

// One parameter of the request.
struct SET_PARAM_VALUE {
    PathDescriptor pathDesc;
    char* value;    // decoded, white space around it dropped; owned
    char valueType; // 's' 'b' 'i' 'u' 'd' 'B' from the Value's xsi:type, 0 for another
};

// The "name=value\n" lines of one object instance, written with one store call.
struct SET_Q_ENTRY {
    std::uint16_t oid;
    InstanceStack stack;
    char text[SET_Q_TEXT_SIZE];
    SET_Q_ENTRY* next;
};

extern SET_Q_ENTRY* g_pSetQ;

// Answers SetParameterValuesResponse (17) or a fault (30) in a shared buffer. Always 0.
int cwmp_processSetParameterValues(CwmpUserData* u, const char* text, char** outBuffer, int* outType);

// Reads the request's parameters into *records (*count of them, allocated
// even when parsing fails part way; release with freeSetParams) and its
// ParameterKey into parameterKey (PARAMETER_KEY_SIZE bytes), checking each
// parameter as it goes (failures go to the fault list). 0, or a fault code.
int parseSetParameterValues(const char* text, int* count, SET_PARAM_VALUE** records, char* parameterKey);
void freeSetParams(SET_PARAM_VALUE* records, int count);

// Adds a parameter's fault to the list (the first fault of a name is kept),
// the name's bytes that are no UTF-8 text XML can carry replaced by '?'.
// 0, or -1 when out of memory.
int addParamFault(const char* name, int code);
