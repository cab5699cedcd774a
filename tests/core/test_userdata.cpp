// The agent's user data, filled from the configuration store.
#include "userdata.h"
#include "store_test.h"

#include "machine.h"
#include "options.h"
#include "store/store_fixture.h"
#include "timer.h"

#include <arpa/inet.h>
#include <cstring>
#include <future>
#include <set>
#include <thread>

namespace {

const InstanceStack ZERO{};
// The parameter-path prefix of the management-server object; ms() appends a parameter name to it
// for set() and get().
const char* const MS = "InternetGatewayDevice.ManagementServer.";

std::string ms(const char* name)
{
    return std::string(MS) + name;
}

// inet_ntop reads the four bytes as stored, so the argument is an address in network byte order.
// The result is "?" when the conversion fails.
std::string addr(std::uint32_t a)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "?";
}

// Text of a resolved address through net_addrToString, or "?" when that call fails, so the
// comparison fails with a readable value.
std::string addr(const sockaddr_storage& a)
{
    char buf[NET_ADDR_TEXT_SIZE];
    return net_addrToString(&a, buf, sizeof buf) == 0 ? buf : "?";
}

// Each test attaches the test store and resets the shared cpeClient machine, so no state set by
// one test is seen by the next.
class UserDataTest : public StoreTest {
protected:
    void SetUp() override
    {
        attachWith(nullptr);
        cwmp_resetMachine(&cpeClient);
    }

    // The record is static, so it stays alive after the call; each load overwrites it and builds
    // new user data from the current store, then links the machine to that data.
    CwmpUserData* load()
    {
        static ManagementServerRecord r;
        EXPECT_EQ(cfg_getObj("MANAGEMENT_SERVER", &ZERO, sizeof r, &r), 0);
        CwmpUserData* u = cwmp_init_userdata(&r);
        cwmp_linkMachine(&cpeClient, u);
        return u;
    }
};

} // namespace

TEST_F(UserDataTest, AcsUrlSplitsIntoHostPortPathAndTls)
{
    struct {
        const char* url;
        int rc;
        const char* host;
        unsigned port;
        const char* path;
        int tls;
        const char* logs; // the failure's last log line; on success, the first address tried
    } rows[] = {
        {"http://127.0.0.1:7547/acs", 0, "127.0.0.1", 7547, "/acs", 0, "127.0.0.1"},
        {"http://localhost/", 0, "localhost", 80, "/", 0, "127.0.0.1"},
        {"http://localhost", 0, "localhost", 80, "/", 0, "127.0.0.1"},
        {"https://localhost", 0, "localhost", 443, "/", 1, "127.0.0.1"},
        {"https://localhost:8443/cwmp", 0, "localhost", 8443, "/cwmp", 1, "127.0.0.1"}, // TLS on any port
        {"HTTPS://localhost/", 0, "localhost", 443, "/", 1, "127.0.0.1"},              // schemes without case
        {"http://localhost?device=1", 0, "localhost", 80, "/?device=1", 0, "127.0.0.1"},
        {"http://localhost:443/", 0, "localhost", 443, "/", 0, "127.0.0.1"},            // TLS by its port
        {"127.0.0.1:8080/acs", 0, "127.0.0.1", 8080, "/acs", 0, "127.0.0.1"},           // no scheme
        {"http://localhost/tr069/acs/servlet/with/a/path/longer/than/thirty-one?device=vg100", 0, "localhost", 80,
         "/tr069/acs/servlet/with/a/path/longer/than/thirty-one?device=vg100", 0, "127.0.0.1"},
        // IPv6 literals: the address without its brackets, the port after the bracket.
        {"http://[2001:db8::1]:7547/acs", 0, "2001:db8::1", 7547, "/acs", 0, "2001:db8::1"},
        {"https://[::1]/acs", 0, "::1", 443, "/acs", 1, "::1"},
        {"http://[::1]", 0, "::1", 80, "/", 0, "::1"},
        {"http://[::1]?device=1", 0, "::1", 80, "/?device=1", 0, "::1"},
        {"[::1]:8080/acs", 0, "::1", 8080, "/acs", 0, "::1"},
        {"http://[::ffff:192.0.2.1]:7547/", 0, "::ffff:192.0.2.1", 7547, "/", 0, "::ffff:192.0.2.1"},
        {"", -1, "", 80, "/", 0, "empty ACS URL! return!!!"},
        {"http://localhost:99999/acs", -1, "localhost", 80, "/", 0, "bad ACS port in URL http://localhost:99999/acs"},
        {"http://localhost:/acs", -1, "localhost", 80, "/", 0, "bad ACS port in URL http://localhost:/acs"},
        {"http://localhost:80x/acs", -1, "localhost", 80, "/", 0, "bad ACS port in URL http://localhost:80x/acs"},
        {"http://no-such-host.invalid/acs", -1, "no-such-host.invalid", 80, "/acs", 0,
         "hostGetByName \"no-such-host.invalid\" unsuccessfully."},
        {"http://a123456789b123456789c123456789d123456789e123456789f1234567890.example/", -1, "", 80, "/", 0,
         "ACS host of 69 characters is longer than 63: "
         "a123456789b123456789c123456789d123456789e123456789f1234567890.example"},
        {"http://[::1:7547/acs", -1, "", 80, "/", 0, "bad IPv6 address in ACS URL http://[::1:7547/acs"},
        {"http://[::1]7547/acs", -1, "", 80, "/", 0, "bad IPv6 address in ACS URL http://[::1]7547/acs"},
        {"http://[::1]:99999/acs", -1, "::1", 80, "/", 0, "bad ACS port in URL http://[::1]:99999/acs"},
        {"http://[::1]:/acs", -1, "::1", 80, "/", 0, "bad ACS port in URL http://[::1]:/acs"},
        {"http://[::1]:80x/acs", -1, "::1", 80, "/", 0, "bad ACS port in URL http://[::1]:80x/acs"},
        {"http://[localhost]/acs", -1, "", 80, "/", 0, "bad IPv6 address in ACS URL http://[localhost]/acs"},
        {"http://[]/acs", -1, "", 80, "/", 0, "bad IPv6 address in ACS URL http://[]/acs"},
        {"http://[fe80::1%25eth0]/acs", -1, "", 80, "/", 0,
         "bad IPv6 address in ACS URL http://[fe80::1%25eth0]/acs"}, // no zones
        {"http://[::1/acs]", -1, "", 80, "/", 0, "bad IPv6 address in ACS URL http://[::1/acs]"},
        {"http://::1:7547/acs", -1, "", 80, "/", 0, "bad ACS port in URL http://::1:7547/acs"}, // no brackets
    };
    // One user data serves every row. A failing row still expects port 80 and path "/" right after
    // a row that set 8443, which shows a failed parse resets those fields.
    CwmpUserData* u = load();
    for (const auto& row : rows) {
        LogCapture log;
        std::snprintf(u->acsUrl, sizeof u->acsUrl, "%s", row.url);
        // A leftover address count stands in for an earlier target; a failed parse must clear it
        // to 0.
        u->acsAddrs.count = 1; // what an earlier target left
        EXPECT_EQ(cwmp_parseAcsInfo(u), row.rc) << row.url;
        EXPECT_STREQ(u->acsHost, row.host) << row.url;
        EXPECT_EQ(u->acsPort, row.port) << row.url;
        EXPECT_STREQ(u->acsPath, row.path) << row.url;
        EXPECT_EQ(u->tls, row.tls) << row.url;
        auto records = log.take();
        if (row.rc != 0) {
            EXPECT_EQ(u->acsAddrs.count, 0u) << row.url << ": an address of the last target kept";
            ASSERT_FALSE(records.empty()) << row.url;
            // Only the last record is compared, because a failure may log other lines before its
            // final one.
            EXPECT_EQ(records.back().text, row.logs) << row.url;
            EXPECT_EQ(records.back().level, LOG_LEVEL_FAIL);
        } else {
            ASSERT_GE(u->acsAddrs.count, 1u) << row.url;
            // On success the first resolved address, as text, must match the table, so a host name
            // must resolve and a bracketed literal must keep its form.
            EXPECT_EQ(addr(u->acsAddrs.addr[0]), row.logs) << row.url;
        }
    }
}

TEST_F(UserDataTest, FilledFromTheStore)
{
    ASSERT_EQ(set(ms("URL").c_str(), "http://acs.example.net/cwmp"), 0);
    ASSERT_EQ(set(ms("Username").c_str(), "cpe"), 0);
    ASSERT_EQ(set(ms("ConnectionRequestPassword").c_str(), "crpw"), 0);
    ASSERT_EQ(set(ms("PeriodicInformTime").c_str(), "2000-03-01T00:00:00Z"), 0);
    ASSERT_EQ(set("Agent.RebootCommandKey", "rk-1"), 0);
    ASSERT_EQ(set("Agent.PersistedEvents", "1024"), 0);
    CwmpUserData* u = load();
    // These values come from defaults, not from the store, since this test sets none of them.
    EXPECT_EQ(u->nextCwmpId, 1000u);
    EXPECT_EQ(u->noMoreRequests, 1);
    EXPECT_EQ(u->useSoapHeader, 1);
    EXPECT_EQ(u->maxEnvelopes, 1u);
    EXPECT_EQ(u->enable, 1);
    EXPECT_STREQ(u->acsUrl, "http://acs.example.net/cwmp");
    EXPECT_STREQ(u->acsUsername, "cpe");
    EXPECT_STREQ(u->connReqPassword, "crpw");
    EXPECT_STREQ(u->rebootCommandKey, "rk-1");
    // The stored text "1024" is read as decimal, which is 0x400.
    EXPECT_EQ(u->persistedEvents, 0x400u);
    EXPECT_EQ(u->periodicInformTime, 951868800);
    EXPECT_STREQ(u->clientKeyPassphrase, "vesper");
    EXPECT_STREQ(u->connReqAlgorithm, "MD5");
    EXPECT_STREQ(u->connReqQop, "auth");
    EXPECT_STREQ(u->connReqRealm, CONN_REQ_REALM);
    EXPECT_EQ(u->bootstrapPending, 0);
    ASSERT_EQ(set(ms("PeriodicInformTime").c_str(), "2100-01-01T01:00:00+01:00"), 0);
    // The +01:00 offset is taken off: 01:00 local becomes 00:00 UTC, 4102444800 seconds, a value
    // beyond 32 bits.
    EXPECT_EQ(load()->periodicInformTime, 4102444800) << "a time after 2038, its offset taken off";
    // The model's unknown time means no reference time.
    ASSERT_EQ(set(ms("PeriodicInformTime").c_str(), "0001-01-01T00:00:00Z"), 0);
    // The unknown time is stored as 0 rather than its own seconds count.
    EXPECT_EQ(load()->periodicInformTime, 0);
}

TEST_F(UserDataTest, ConnectionRequestAddressFindsItsInterfaceAndDns)
{
    struct {
        const char* url;
        const char* host;
        unsigned port;
        const char* path;
        const char* param; // where the address lives
        const char* dns1;
        const char* dns2;
    } rows[] = {
        {"http://127.0.0.1:7547/", "127.0.0.1", 7547, "/",
         "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress", "0.0.0.0",
         "0.0.0.0"},
        {"http://198.51.100.20:30005/cr", "198.51.100.20", 30005, "/cr",
         "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
         "198.51.100.1", "198.51.100.2"},
        {"http://192.168.1.1/", "192.168.1.1", 7547, "/",
         "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress",
         "192.168.1.1", "0.0.0.0"},
    };
    // A URL that names an interface address finds that interface's parameter. The third row shows
    // that such a URL without a port gets 7547, not the scheme's 80.
    for (const auto& row : rows) {
        ASSERT_EQ(set(ms("ConnectionRequestURL").c_str(), row.url), 0);
        g_dnsServer1 = g_dnsServer2 = 0xffffffff;
        LogCapture quiet; // the active ConnectionRequestURL tells an agent that is not there
        CwmpUserData* u = load();
        EXPECT_STREQ(u->connReqHost, row.host) << row.url;
        EXPECT_EQ(u->connReqPort, row.port) << row.url;
        EXPECT_STREQ(u->connReqPath, row.path) << row.url;
        char path[CFG_PATH_SIZE] = "";
        // The stored descriptor is turned back into a path string, so it can be compared with the
        // parameter the row names.
        ASSERT_EQ(cfg_descriptorToPath(&u->ipParamPath, sizeof path, path), 0) << row.url;
        EXPECT_STREQ(path, row.param) << row.url;
        EXPECT_EQ(addr(g_dnsServer1), row.dns1) << row.url;
        EXPECT_EQ(addr(g_dnsServer2), row.dns2) << row.url;
    }
    // An address of no interface: the URL's port and path, no parameter.
    struct {
        const char* url;
        const char* host;
        unsigned port;
        const char* path;
    } others[] = {
        {"http://203.0.113.9:1234/x", "203.0.113.9", 1234, "/x"},
        {"http://[2001:db8::20]:30005/cr", "2001:db8::20", 30005, "/cr"}, // not the record's port and path
    };
    // The record's own path is set, so the rows below show that a URL's path, not this one, is
    // used when no interface matches.
    ASSERT_EQ(set(ms("ConnectionRequestPath").c_str(), "/fallback"), 0);
    for (const auto& row : others) {
        LogCapture log;
        ASSERT_EQ(set(ms("ConnectionRequestURL").c_str(), row.url), 0);
        CwmpUserData* u = load();
        // An oid of 0 is the "no parameter" case named above.
        EXPECT_EQ(u->ipParamPath.oid, 0) << row.url;
        EXPECT_STREQ(u->connReqHost, row.host) << row.url;
        EXPECT_EQ(u->connReqPort, row.port) << row.url;
        EXPECT_STREQ(u->connReqPath, row.path) << row.url;
        // The log must contain "could not find fullpath for " followed by the host; other records
        // may come before or after it.
        bool said = false;
        for (const auto& r : log.take())
            said = said || r.text == std::string("could not find fullpath for ") + row.host;
        EXPECT_TRUE(said) << row.url;
    }
}

TEST_F(UserDataTest, UpdatesWaitForTheSessionToEnd)
{
    CwmpUserData* u = load();
    ASSERT_EQ(set(ms("URL").c_str(), "http://127.0.0.1:9999/new"), 0);
    ASSERT_EQ(set(ms("OptionFlags").c_str(), std::to_string(OPT_LOG_SOAP).c_str()), 0);
    // The flag is cleared, so the check below proves the update set it from OptionFlags.
    cwmpinit_logSoap(0);
    EXPECT_EQ(cwmp_port_updateUserdate(u), 0);
    EXPECT_STREQ(u->acsUrl, "http://127.0.0.1:9999/new");
    EXPECT_EQ(u->bootstrapPending, 1);
    // The bootstrap bit is set in memory and written back to Agent.PersistedEvents at once, as the
    // next check shows.
    EXPECT_EQ(u->persistedEvents & 0x1, 0x1u) << "0 BOOTSTRAP is kept at once";
    EXPECT_EQ(get("Agent.PersistedEvents"), std::to_string(u->persistedEvents));
    EXPECT_EQ(gLogSoap.load(), 1); // the option follows the settings
    EXPECT_FALSE(cwmp_takeSettingsChanged(u)) << "applied, nothing left for later";
    cwmpinit_logSoap(0);

    // Clearing the pending bootstrap and updating with an unchanged URL must not set it again.
    u->bootstrapPending = 0;
    EXPECT_EQ(cwmp_port_updateUserdate(u), 0);
    EXPECT_EQ(u->bootstrapPending, 0); // the same URL is no new ACS

    // A session holds the settings: the change is left for its end.
    ASSERT_EQ(set(ms("URL").c_str(), "http://127.0.0.1:9999/during"), 0);
    // begun makes sure the session holds the settings before the update runs; ended keeps it open
    // until the checks are done.
    std::promise<void> begun, ended;
    std::thread transaction([&] {
        cwmp_beginSessionSettings();
        begun.set_value();
        ended.get_future().wait();
        cwmp_endSessionSettings();
    });
    begun.get_future().wait();
    // The update returns 0 during the session, yet leaves the old URL in place.
    EXPECT_EQ(cwmp_port_updateUserdate(u), 0);
    EXPECT_STREQ(u->acsUrl, "http://127.0.0.1:9999/new");
    ended.set_value();
    transaction.join();
    // After the session ends, the change is reported once, and the next update applies the new
    // URL.
    EXPECT_TRUE(cwmp_takeSettingsChanged(u)) << "the session's end sees the change";
    EXPECT_EQ(cwmp_port_updateUserdate(u), 0);
    EXPECT_STREQ(u->acsUrl, "http://127.0.0.1:9999/during");
}

// The countdown is the time to the next point in the reference's phase. Example: reference a day
// and 5 seconds ago: 86405 mod 3600 = 5, so 3600 - 5 = 3595. A reference equal to now gives a full
// 3600, not 0.
TEST(PeriodicCountdown, FallsOnTheReferencePhase)
{
    const std::int64_t now = 1700000000;
    struct {
        const char* name;
        bool enable;
        std::uint32_t interval;
        std::int64_t ref;
        std::uint32_t countdown;
    } rows[] = {
        {"off", false, 3600, 0, 0},
        {"no reference", true, 3600, 0, 3600},
        {"interval 0 means 300", true, 0, 0, 300},
        {"reference 10 s ago", true, 3600, now - 10, 3590},
        {"reference in 10 s", true, 3600, now + 10, 10},
        {"reference now", true, 3600, now, 3600},
        {"reference a day and 5 s ago", true, 3600, now - 86405, 3595},
        // Differences past 32 bits: the references of 2123 and 1923.
        {"reference 100 years ahead", true, 3600, now + 100 * 365 * 86400LL + 10, 10},
        {"reference 100 years ago", true, 3600, now - 100 * 365 * 86400LL - 5, 3595},
        {"unparsable reference (-1)", true, 3600, -1, 3600 - static_cast<std::uint32_t>((now + 1) % 3600)},
    };
    // The -1 row: now - (-1) = 1700000001, whose remainder mod 3600 is 801, so 2799 is expected,
    // the same as for a real reference 1 second ahead of now.
    for (const auto& row : rows)
        EXPECT_EQ(periodicCountdown(row.enable, row.interval, row.ref, now), row.countdown) << row.name;
    // 4102444805 - 946684800 = 3155760005, whose remainder mod 3600 is 5, so 3595. The arithmetic
    // must hold past 32 bits.
    EXPECT_EQ(periodicCountdown(true, 3600, 946684800, 4102444805), 3595u) << "the clock past 2038 (in 2100)";
}

TEST_F(UserDataTest, ParameterKeyAndSavedStatePersist)
{
    CwmpUserData* u = load();
    const char* key32 = "0123456789abcdef0123456789ABCDEF";
    EXPECT_EQ(cwmp_port_setParamKey(key32), 0);
    EXPECT_EQ(get(ms("ParameterKey").c_str()), key32);
    LogCapture log;
    // A key of 33 characters is refused with CFG_ERR_VALUE and leaves the 32-character key
    // unchanged, instead of being stored cut short.
    EXPECT_EQ(cwmp_port_setParamKey("0123456789abcdef0123456789ABCDEFG"), CFG_ERR_VALUE); // never cut
    EXPECT_EQ(get(ms("ParameterKey").c_str()), key32);

    std::strcpy(u->scheduleCommandKey, "sk");
    u->persistedEvents = 0x802;
    u->transferFaultCode = 9010;
    u->transferStartTime = 4294967295; // 2106-02-07T06:28:15Z, the last the record holds
    u->transferCompleteTime = 4294967296;
    EXPECT_EQ(cwmp_port_saveReboot(u, 0), 0);
    // Reattaching reads the store afresh, so the checks below see what was saved rather than what
    // is held in memory.
    reattach();
    EXPECT_EQ(get("Agent.ScheduleCommandKey"), "sk");
    // 0x802 is written in decimal, as 2050.
    EXPECT_EQ(get("Agent.PersistedEvents"), "2050");
    EXPECT_EQ(get("Agent.TransferFaultCode"), "9010");
    EXPECT_EQ(get("Agent.TransferStartTime"), "4294967295");
    // 4294967296 does not fit the record, so 0 is stored and a failure is logged; the start time
    // 4294967295 fits and is kept.
    EXPECT_EQ(get("Agent.TransferCompleteTime"), "0") << "kept as not known, never wrapped";
    // Two failures: the refused key and the transfer time that does not fit.
    EXPECT_EQ(log.countAtLevel(LOG_LEVEL_FAIL), 2) << "the key refused, the time that does not fit";
}

// A reboot the ACS was told of happens even when the agent's state cannot be saved.
TEST_F(UserDataTest, RebootHappensWhenSavingFails)
{
    CwmpUserData* u = load();
    std::string marker = std::string(::testing::TempDir()) + "rebooted-" + std::to_string(getpid());
    std::remove(marker.c_str());
    // The reboot command points at a touch of a marker file, so the file's existence afterwards
    // shows the command ran.
    setenv("CWMP_REBOOT_CMD", ("touch " + marker).c_str(), 1);
    // The block runs in a child process, which must exit with code 0 even though its save fails.
    EXPECT_EXIT(
        {
            u->persistedEvents |= EV_M_REBOOT; // a change to write
            store_testFailIo(1);
            cwmp_port_saveReboot(u, 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("CWMP_REBOOT_CMD");
    // The marker is checked in the parent, which shares the file system with the child that
    // created it.
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the reboot command ran";
    std::remove(marker.c_str());
}

TEST(StartDelay, IsOneToThirtySeconds)
{
    CwmpUserData u{};
    std::set<int> drawn;
    // Sixty draws, each required to fall within 1 to 30 seconds.
    for (int i = 0; i < 60; ++i) {
        cwmpinit_delayStart(&u);
        EXPECT_GE(u.startDelay, 1);
        EXPECT_LE(u.startDelay, 30);
        drawn.insert(u.startDelay);
    }
    // Devices that boot alike have the same clock and process id: a delay seeded from them is the same
    // on all of them, as it is here for every call in one second of this one process.
    EXPECT_GT(drawn.size(), 2u) << "the delay follows the clock and the process id";
}
