// Start-up of the agent.
#pragma once

// cwmpd's exit statuses (its usage text and src/agent/README.md list them).
constexpr int CWMPD_EXIT_OK = 0;      // a clean stop
constexpr int CWMPD_EXIT_STARTUP = 1; // start-up failed, or the agent ended on a failure
constexpr int CWMPD_EXIT_USAGE = 2;   // a bad command line

// Every start-up step that can fail, in order: the tick setting, the state
// directory and the agent's lock in it (one agent per state directory), the
// store, the management-server settings, the IPC socket, the
// connection-request port and the "cwmpServer" thread. When it returns 0 the
// agent is ready: what is left cannot fail for a setting of the device's.
// -1 after one log line naming the cause and its path, port or value.
int cwmp_startUp();

// Runs the client side on the calling thread, after cwmp_startUp. Returns
// CWMPD_EXIT_STARTUP when the client loop fails, else CWMPD_EXIT_OK.
int cwmp_run();
