// Process-wide agent options, set from the OptionFlags word of the
// management-server settings. Each flag is one aligned word read by every
// thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>

enum : std::uint32_t {
    OPT_DELAY_START = 0x001,
    OPT_SSL_AUTH = 0x002,
    OPT_SEND_GET_RPC = 0x004,
    OPT_SKIP_M_REBOOT = 0x008,
    OPT_LOG_SOAP = 0x010,
    OPT_SELF_REBOOT = 0x040,
    OPT_DIS_CONN_REQ_AUTH = 0x080,
    OPT_RETURN_503 = 0x100,
};

extern std::atomic<int> gNeedSendGetRPC;
extern std::atomic<int> gSkipMReboot;
extern std::atomic<int> gLogSoap;
extern std::atomic<int> gDisConReqAuth;
extern std::atomic<int> gReturn503;
// A Download or Upload was accepted: its transfer starts when the session ends.
extern std::atomic<int> gStartDownload;

// Each setter stores 1 when on is non-zero, else 0.
void cwmpinit_sendGetRPC(int on);
void cwmpinit_SSLAuth(int on);
void cwmpinit_skipMReboot(int on);
void cwmpinit_selfReboot(int on);
void cwmpinit_disConReqAuth(int on);
void cwmpinit_return503(int on);
void cwmpinit_logSoap(int on);

// Calls the setter of every option bit set in flags, in start-up order.
void cwmpinit_applyOptionFlags(std::uint32_t flags);
