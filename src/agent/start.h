// Start-up of the agent.
#pragma once

// Attaches to the configuration store, reads the management-server settings,
// sets the options and opens the agent's IPC handle, then runs the client
// side. Returns the failing code of the store steps, else 0 when the client
// side gives up.
int cwmp_main();
