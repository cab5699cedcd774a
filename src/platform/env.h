// Platform settings read from the environment (the agent has no configuration
// file of its own). Each getter returns the variable's value or its default.
#pragma once

const char* platform_stateDir(); // CWMP_STATE_DIR, /var/lib/cwmp
const char* platform_runDir();   // CWMP_RUN_DIR, /run/cwmp
const char* platform_modelPath(); // CWMP_MODEL, the installed model, else data/ of the source tree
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
