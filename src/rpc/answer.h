// What every handler of an ACS request shares: the request's method element,
// its ParameterList, and the answer in a shared send buffer.
#pragma once

#include "request.h"

#include <cstdint>

struct CwmpUserData;

// The content of the request's method element inside the SOAP Body.
bool methodContent(const char* text, const char* method, const char** begin, const char** end);

// The content [*begin, *end) of the ParameterList of method's request and the
// number of its structName elements (listLength: its arrayType's count, else
// the elements it holds; above 0). 0; 9003 when its arrayType's count is not
// what it holds; 9814 after the log line of what is missing.
int parameterList(const char* text, const char* method, const char* structName, const char** begin, const char** end,
                  int* count);
// The content [*sb, *se) of the next structName element from *p on (before
// end), *p moved past it. false after a log line when there is none.
bool nextStruct(const char** p, const char* end, const char* structName, const char** sb, const char** se);

// Answers a package of type built by writer (null: an empty method element)
// into a shared buffer. false when no buffer is free or the package does not
// fit; *outBuffer then holds the buffer, if any, for a fault.
bool answerPackage(CwmpUserData* u, int type, ArgumentWriter writer, std::uintptr_t arg1, std::uintptr_t arg2,
                   char** outBuffer, int* outType);

// Answers fault code, in the buffer already attached or a new one.
void answerFault(CwmpUserData* u, int code, char** outBuffer, int* outType);
