// The events a session reports: one bit per CWMP event code, in one 32-bit set.
#pragma once

#include <cstdint>

// Event bits: one per CWMP event code.
enum : std::uint32_t {
    EV_BOOTSTRAP = 0x1,
    EV_BOOT = 0x2,
    EV_PERIODIC = 0x4,
    EV_SCHEDULED = 0x8,
    EV_VALUE_CHANGE = 0x10,
    EV_CONNECTION_REQUEST = 0x40,
    EV_TRANSFER_COMPLETE = 0x80,
    EV_DIAGNOSTICS_COMPLETE = 0x100,
    EV_M_REBOOT = 0x400,
    EV_M_SCHEDULE_INFORM = 0x800,
    EV_M_DOWNLOAD = 0x1000,
    EV_M_UPLOAD = 0x2000,
};
