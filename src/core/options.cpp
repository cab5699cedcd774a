/*
 * Holds the process-wide option words and the setters that store 0 or 1 in them.
 * cwmpinit_applyOptionFlags walks a table of bit and setter pairs and calls a setter only for the
 * bits set in flags, always with 1. It therefore turns options on but never off, so a word set
 * earlier keeps its value.
 */
#include "options.h"

std::atomic<int> gNeedSendGetRPC{0};
std::atomic<int> gSkipMReboot{0};
std::atomic<int> gLogSoap{0};
std::atomic<int> gDisConReqAuth{0};
std::atomic<int> gReturn503{0};
std::atomic<int> gStartDownload{0};

namespace {
// Accepted for the settings' sake; nothing on this agent depends on them.
std::atomic<int> sslAuth{0};
std::atomic<int> selfReboot{0};
} // namespace

void cwmpinit_sendGetRPC(int on) { gNeedSendGetRPC = on ? 1 : 0; }
void cwmpinit_SSLAuth(int on) { sslAuth = on ? 1 : 0; }
void cwmpinit_skipMReboot(int on) { gSkipMReboot = on ? 1 : 0; }
void cwmpinit_selfReboot(int on) { selfReboot = on ? 1 : 0; }
void cwmpinit_disConReqAuth(int on) { gDisConReqAuth = on ? 1 : 0; }
void cwmpinit_return503(int on) { gReturn503 = on ? 1 : 0; }
void cwmpinit_logSoap(int on) { gLogSoap = on ? 1 : 0; }

void cwmpinit_applyOptionFlags(std::uint32_t flags)
{
    struct Option {
        std::uint32_t bit;
        void (*set)(int);
    };
    // The order in which start-up applies them.
    static const Option options[] = {
        {OPT_LOG_SOAP, cwmpinit_logSoap},           {OPT_SSL_AUTH, cwmpinit_SSLAuth},
        {OPT_SEND_GET_RPC, cwmpinit_sendGetRPC},    {OPT_SKIP_M_REBOOT, cwmpinit_skipMReboot},
        {OPT_SELF_REBOOT, cwmpinit_selfReboot},     {OPT_RETURN_503, cwmpinit_return503},
        {OPT_DIS_CONN_REQ_AUTH, cwmpinit_disConReqAuth},
    };
    for (const Option& o : options)
        if (flags & o.bit)
            o.set(1);
}
