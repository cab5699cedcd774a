// Platform settings read from the environment (the agent has no configuration
// file of its own). Each getter returns the variable's value or its default.
#pragma once

const char* platform_stateDir(); // CWMP_STATE_DIR, /var/lib/cwmp
const char* platform_runDir();   // CWMP_RUN_DIR, /run/cwmp
// The data model file: CWMP_MODEL when set; else the first readable of
//   <program's directory>/../share/cwmp/igd.model   (any prefix, a DESTDIR stage)
//   the configured install path                      (<prefix>/share/cwmp/igd.model)
//   data/igd.model of the source tree                (programs run from the build tree only)
// Null when none is readable, after one log line naming every path tried.
// The path is valid until the next call.
const char* platform_modelPath();
const char* platform_certDir();  // CWMP_CERT_DIR, /etc
int platform_tickMs();           // CWMP_TICK_MS, 1000; a value outside 1..60000 gives 1000
// The text of CWMP_TICK_MS when it is set to anything but a number in
// 1..60000 (the agent refuses to start on it), else null.
const char* platform_badTickMs();
constexpr int PLATFORM_TICK_MS_MAX = 60000;

// cwmpctl -d DIR: overrides CWMP_STATE_DIR for this process.
void platform_setStateDir(const char* dir);

// Creates dir (and its parents) with the given mode when missing. 0, or -1
// with errno set after one log line naming the directory that failed.
int platform_makeDir(const char* dir, unsigned mode);
