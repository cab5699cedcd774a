// The ACS's methods on the agent itself. So far: GetRPCMethods and the answer
// to a method the agent does not support.
#pragma once

struct CwmpUserData;

int cwmp_getRPCMethods(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
// Fault 9000 "Method not supported".
int cwmp_unknownMethod(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
