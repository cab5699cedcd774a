// The state as text: the store's state file, and the configuration backup
// (the same lines, restricted to what the ACS configures).
//
//   cwmp-state 1
//   generation 12
//   markseq 5
//   next InternetGatewayDevice.WANDevice.1.....PortMapping. 4
//   instance InternetGatewayDevice.WANDevice.1.....PortMapping.3.
//   value InternetGatewayDevice.ManagementServer.URL http://acs.example:7547/
//   attr InternetGatewayDevice.ManagementServer.URL 2 4
//   mark InternetGatewayDevice.DeviceInfo.ProvisioningCode 5
//   end
//
// Only what differs from the model's defaults is written; instances are
// listed for dynamic tables only (the others always exist).
#pragma once

#include "model.h"
#include "state.h"

#include <string>
#include <vector>

enum class TextKind { State, Backup };

// A line whose path is well formed but not in this data model: a parameter,
// object or table that an older model had (a firmware upgrade removed or
// renamed it). Not applied; the store keeps it aside (state.orphans).
struct OrphanLine {
    int line;         // its number in the text
    std::string path; // the path the model lacks
    std::string text; // the whole line as it stands in the text
};

// The text of a state. The walk index must be current, its stored nodes
// included (every node that may differ from the defaults).
std::string statefile_write(const Model& m, const State& s, const WalkIndex& w, TextKind kind);

// Reads text into s, which the caller has set to the defaults it builds on
// (without dynamic instances for a state file). 0, or -1 after one log line
// naming source and the line at fault. A damaged line (bad syntax, a value
// that does not fit its type, an instance line naming no instance) fails the
// whole text. A well-formed line for a path the model does not have goes to
// orphans, unlogged (the caller logs it where it keeps it), and the rest
// reads on; without orphans such a line fails the text too.
int statefile_read(const Model& m, const std::string& text, const char* source, TextKind kind, State& s,
                   std::vector<OrphanLine>* orphans = nullptr);

// The generation a state text declares, or 0.
std::uint64_t statefile_generation(const std::string& head);
