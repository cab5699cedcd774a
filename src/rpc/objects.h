// AddObject and DeleteObject: instances of the ACS's multi-instance objects.
#pragma once

#include "cfg.h"

#include <cstdint>

struct CwmpUserData;

// Answers AddObjectResponse (20) or a fault (30) in a shared buffer. Always 0.
int cwmp_addObject(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
// Answers DeleteObjectResponse (21) or a fault (30) in a shared buffer. Always 0.
int cwmp_deleteObject(const char* text, char** outBuffer, CwmpUserData* u, int* outType);

// Adds an instance of the partial path objectName and stores the ParameterKey.
// 0 or 2 (after a reboot) with *instanceNumber set; else a fault code.
int cwmp_port_addObject(CwmpUserData* u, const char* parameterKey, const char* objectName,
                        std::uint32_t* instanceNumber);
// Deletes the instance objectName ("...Table.3.") and stores the ParameterKey. 0 or 2, else a fault code.
int cwmp_port_deleteObject(CwmpUserData* u, const char* parameterKey, const char* objectName);
// 0 with d filled when objectName is a known partial path; else 9005.
int checkObjName(const char* objectName, PathDescriptor* d);
