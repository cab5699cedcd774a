// cwmpctl status [--json]: what the agent is doing, from its status file.
#pragma once

// Prints the agent's status for a person, or as JSON with --json. 0; 1 after
// one line on standard error when the agent is not running (no status file,
// or its process is gone) or the arguments are wrong.
int cwmpctl_status(int argc, char** argv);
