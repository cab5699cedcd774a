// The "cwmpStun" thread: connection requests through a NAT. While
// ManagementServer.STUNEnable is true it holds a UDP socket on the
// connection-request port, learns from a STUN server the address the NAT
// maps it to (UDPConnectionRequestAddress, NATDetected), keeps that mapping
// open with Binding Requests between STUNMinimumKeepAlivePeriod and
// STUNMaximumKeepAlivePeriod, and takes the ACS's UDP connection requests
// on it. With STUNEnable false it holds no socket and sends nothing.
#pragma once

#include <cstdint>

// RFC 5389's retransmission: the first wait, the number of requests, and
// the last wait as a multiple of the first.
constexpr std::int64_t STUN_RTO_MS = 500;
constexpr int STUN_REQUESTS = 7;
constexpr int STUN_LAST_WAIT_RTO = 16;
// Settings are looked at this often (between sessions only).
constexpr std::int64_t STUN_SETTINGS_POLL_MS = 1000;
// At most one log line per this time about dropped datagrams.
constexpr std::int64_t STUN_DROP_LOG_INTERVAL_MS = 10 * 1000;
// Answers to a 401 (or 438) in one transaction: a server that keeps refusing
// is left until the next keep-alive.
constexpr int STUN_AUTH_RETRIES = 2;

// The thread's body (userData is the CwmpUserData). Never returns.
void* cwmp_stunClient(void* userData);
