// The ACS's read-only requests: GetParameterValues, GetParameterAttributes, GetParameterNames.
#pragma once

#include "cfg.h"

#include <cstddef>

struct CwmpUserData;

constexpr std::size_t REQUEST_NAME_MAX = 256;

// The ParameterNames array of text as descriptors (null for none). 0, or the fault code to answer.
int parseGetParameterValues(const char* text, std::size_t len, PathDescriptor** descriptors, int* count);

int cwmp_getParameterValues(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
int cwmp_getParameterAttributes(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
int cwmp_getParameterNames(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
