// The client loop's one-second tick.
#include "client.h"

#include "machine.h"
#include "userdata.h"

#include <gtest/gtest.h>

namespace {

class TickTest : public ::testing::Test {
protected:
    CwmpUserData u{};
    CpeMachine& m = cpeClient;
    void SetUp() override
    {
        cwmp_resetMachine(&m);
        cwmp_linkMachine(&m, &u);
        u.enable = 1;
        u.periodicInformEnable = 1;
        u.periodicInformInterval = 3;
        u.periodicCountdown = 2;
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            handleTimer(&u, &m);
    }
};

} // namespace

TEST_F(TickTest, PeriodicAndScheduledInforms)
{
    ticks(1);
    EXPECT_EQ(m.pendingEvents.load(), 0u);
    ticks(1);
    EXPECT_EQ(m.pendingEvents.load(), EV_PERIODIC);
    EXPECT_EQ(u.periodicCountdown, 3u) << "reloaded from the interval";
    m.pendingEvents = 0;
    u.scheduleCountdown = 2;
    ticks(2);
    EXPECT_EQ(m.pendingEvents.load() & (EV_SCHEDULED | EV_M_SCHEDULE_INFORM), EV_SCHEDULED | EV_M_SCHEDULE_INFORM);
    u.periodicInformEnable = 0;
    u.periodicCountdown = 1;
    m.pendingEvents = 0;
    ticks(5);
    EXPECT_EQ(m.pendingEvents.load(), 0u) << "periodic informs off";
}

TEST_F(TickTest, NothingMovesDuringTheStartDelayOrAHold)
{
    u.startDelay = 3;
    m.retryWait = 5;
    ticks(3);
    EXPECT_EQ(u.startDelay, 0);
    EXPECT_EQ(u.periodicCountdown, 2u);
    EXPECT_EQ(m.retryWait.load(), 5u);
    m.holdFlag = 1;
    ticks(4);
    EXPECT_EQ(u.periodicCountdown, 2u);
    EXPECT_EQ(m.retryWait.load(), 5u);
    m.holdFlag = 0;
    u.periodicInformEnable = 0; // a periodic event now would cut the wait short
    u.enable = 0;
    ticks(4);
    EXPECT_EQ(m.retryWait.load(), 5u) << "sessions only when the management server is enabled";
    u.enable = 1;
    ticks(1);
    EXPECT_EQ(m.retryWait.load(), 4u);
    m.state = SESSION_ACS_REQUESTS;
    ticks(1);
    EXPECT_EQ(m.retryWait.load(), 4u) << "a busy machine's wait does not run down";
    m.state = SESSION_IDLE;
}

TEST_F(TickTest, OneSessionIsLetGoAtATime)
{
    u.periodicInformEnable = 0;
    m.retryWait = 2;
    ticks(2);
    EXPECT_EQ(m.sessionStarting.load(), 1) << "the retry lets a session go";
    m.pendingEvents = EV_VALUE_CHANGE;
    m.retryWait = 1;
    ticks(3);
    EXPECT_EQ(m.retryWait.load(), 1u) << "while the transaction thread has not begun, nothing more is counted or let go";
    m.sessionStarting = 0; // the transaction thread ran the session
    m.retryWait = 0;
    m.pendingEvents = 0;
}
