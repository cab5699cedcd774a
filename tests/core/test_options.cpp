// The option flags of the management-server settings.
#include "options.h"

#include <gtest/gtest.h>

namespace {

// Calls each of the five setters with 0, so every row begins with all five flags at 0 and a flag
// left set by an earlier row or test cannot pass as set by this one.
void clearAll()
{
    for (auto set : {cwmpinit_sendGetRPC, cwmpinit_skipMReboot, cwmpinit_logSoap, cwmpinit_disConReqAuth,
                     cwmpinit_return503})
        set(0);
}

} // namespace

TEST(Options, EachBitSetsItsFlag)
{
    struct {
        std::uint32_t bit;
        const std::atomic<int>& flag;
    } rows[] = {{OPT_SEND_GET_RPC, gNeedSendGetRPC}, {OPT_SKIP_M_REBOOT, gSkipMReboot}, {OPT_LOG_SOAP, gLogSoap},
                {OPT_DIS_CONN_REQ_AUTH, gDisConReqAuth}, {OPT_RETURN_503, gReturn503}};
    for (const auto& row : rows) {
        clearAll();
        cwmpinit_applyOptionFlags(row.bit);
        // The row's own flag is found by address rather than by value, so it must read 1 and each
        // of the other four must read 0.
        for (const auto& other : rows)
            EXPECT_EQ(other.flag.load(), &other.flag == &row.flag ? 1 : 0) << std::hex << row.bit;
    }
    clearAll();
    // None of these bits may turn on any of the five flags.
    cwmpinit_applyOptionFlags(0x020 | OPT_DELAY_START | OPT_SSL_AUTH | OPT_SELF_REBOOT); // no flag of these
    for (const auto& row : rows)
        EXPECT_EQ(row.flag.load(), 0);
}

TEST(Options, SettersStoreOneForAnyNonZero)
{
    cwmpinit_logSoap(42);
    EXPECT_EQ(gLogSoap.load(), 1);
    cwmpinit_logSoap(0);
    EXPECT_EQ(gLogSoap.load(), 0);
    cwmpinit_return503(-1);
    EXPECT_EQ(gReturn503.load(), 1);
}
