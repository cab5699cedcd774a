// Reboot, FactoryReset and ScheduleInform: answered at once, carried out later.
#include "device.h"

#include "handler_fixture.h"
#include "machine.h"

// Runs Reboot, FactoryReset and ScheduleInform through their handlers and checks the answer type
// together with what each records in the session data. One session record serves every request in
// a test, so each step builds on the state the step before left.
TEST_F(HandlerTest, RebootAndFactoryResetAreRecordedForTheSessionsEnd)
{
    HandlerAnswer a = run(cwmp_reboot, "<cwmp:Reboot><CommandKey>rb1</CommandKey></cwmp:Reboot>");
    EXPECT_EQ(a.type, 26);
    EXPECT_NE(a.soap.find("<cwmp:RebootResponse></cwmp:RebootResponse>"), std::string::npos) << a.soap;
    EXPECT_STREQ(u.rebootCommandKey, "rb1");
    EXPECT_EQ(u.rebootPending, 1);
    EXPECT_EQ(u.persistedEvents & EV_M_REBOOT, EV_M_REBOOT);

    // Runs on the same session after "rb1" was stored, so the empty key also shows that the old
    // key is not kept.
    run(cwmp_reboot, "<cwmp:Reboot><CommandKey>" + std::string(33, 'k') + "</CommandKey></cwmp:Reboot>");
    EXPECT_STREQ(u.rebootCommandKey, "") << "a key too long for its field is dropped, never cut";

    a = run(cwmp_factoryReset, "<cwmp:FactoryReset/>");
    EXPECT_EQ(a.type, 25);
    EXPECT_EQ(u.factoryResetPending, 1);
}

TEST_F(HandlerTest, ScheduleInformArmsTheCountdown)
{
    // countdown and key are the state expected after the row; a refused row expects the values the
    // last accepted row left.
    struct {
        const char* name;
        std::string body;
        int type;
        std::vector<int> codes;
        std::uint32_t countdown;
        const char* key;
    } rows[] = {
        {"five seconds", "<DelaySeconds>5</DelaySeconds><CommandKey>s1</CommandKey>", 24, {}, 5, "s1"},
        {"zero seconds", "<DelaySeconds>0</DelaySeconds><CommandKey>s2</CommandKey>", 30, {9003}, 5, "s1"},
        {"no DelaySeconds", "<CommandKey>s3</CommandKey>", 30, {9814}, 5, "s1"},
        {"a second one replaces the first", "<DelaySeconds>60</DelaySeconds><CommandKey></CommandKey>", 24, {}, 60,
         ""},
    };
    // The zero-second row is refused with 9003 and the row without DelaySeconds with 9814; both
    // leave 5 and "s1" from the first row.
    for (const auto& row : rows) {
        HandlerAnswer a = run(cwmp_scheduleInform, "<cwmp:ScheduleInform>" + row.body + "</cwmp:ScheduleInform>");
        EXPECT_EQ(a.type, row.type) << row.name;
        if (row.type == 30) {
            EXPECT_EQ(a.faultCodes(), row.codes) << row.name;
        }
        EXPECT_EQ(u.scheduleCountdown, row.countdown) << row.name;
        EXPECT_STREQ(u.scheduleCommandKey, row.key) << row.name;
    }
}
