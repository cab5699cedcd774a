// The ACS's methods on the device and the agent itself: Reboot, FactoryReset,
// ScheduleInform, GetRPCMethods, and the answer to a method the agent does not
// support. Reboot and factory reset are only recorded here: they are carried
// out when the session has ended, so the ACS gets the rest of the session first.
#pragma once

struct CwmpUserData;

int cwmp_getRPCMethods(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
// Fault 9000 "Method not supported".
int cwmp_unknownMethod(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
// Records the reboot and its CommandKey ("M Reboot" is reported after the restart).
int cwmp_reboot(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
int cwmp_factoryReset(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
// Arms the countdown to "3 SCHEDULED" and "M ScheduleInform"; fault 9003 for DelaySeconds below 1.
int cwmp_scheduleInform(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
