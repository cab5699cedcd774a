// The session machine, fed with events, over a socket pair standing for the ACS connection.
#include "machine.h"

#include "auth.h"
#include "inform.h"
#include "request.h"
#include "send.h"
#include "store/store_fixture.h"
#include "userdata.h"

#include <cstring>
#include <poll.h>
#include <set>
#include <sys/socket.h>

namespace {

// An empty instance stack, for reading the one MANAGEMENT_SERVER object.
const InstanceStack ZERO{};

class MachineTest : public StoreTest {
protected:
    CwmpUserData* u = nullptr;
    int acs = -1; // the ACS's end of the connection
    // m refers to the global cpeClient, so its state lasts from test to test; SetUp resets it and
    // links it to fresh user data.
    CpeMachine& m = cpeClient;

    void SetUp() override
    {
        attachWith(nullptr);
        // Static, so the record outlives SetUp.
        static ManagementServerRecord r;
        ASSERT_EQ(cfg_getObj("MANAGEMENT_SERVER", &ZERO, sizeof r, &r), 0);
        u = cwmp_init_userdata(&r);
        cwmp_resetMachine(&m);
        cwmp_linkMachine(&m, u);
        std::strcpy(u->acsPath, "/acs");
        std::strcpy(u->acsHost, "acs");
        // acsPath and acsHost are set before the Inform arguments are prepared.
        cwmp_initInformArgu(u);
    }

    void TearDown() override
    {
        if (acs >= 0)
            close(acs);
        if (m.conn.socketfd >= 0)
            close(m.conn.socketfd);
        m.conn.socketfd = -1;
        StoreTest::TearDown();
    }

    // A session as if connected and informing.
    void connected(SessionState state = SESSION_INFORMING)
    {
        // The agent writes on sv[0], which the machine closes when a session ends. The test reads
        // what was sent on sv[1].
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        m.conn.socketfd = sv[0];
        acs = sv[1];
        m.state = state;
    }

    // What the agent sent since the last look: the method of each request ("empty" for the empty POST).
    std::vector<std::string> sent()
    {
        // Reads with a poll timeout of 0 until nothing is left, then splits the bytes at each
        // "POST ". The method is the text after "<SOAP-ENV:Body>\n<cwmp:" (22 characters) up to
        // '>', '/' or a space, so "<cwmp:Inform>" gives "Inform". A POST with no such body counts
        // as "empty".
        std::string all;
        char buf[65536];
        pollfd p{acs, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = read(acs, buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> kinds;
        for (std::size_t at = all.find("POST "); at != std::string::npos; at = all.find("POST ", at + 1)) {
            std::size_t next = all.find("POST ", at + 1);
            std::string one = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
            std::size_t tag = one.find("<SOAP-ENV:Body>\n<cwmp:");
            tag = tag == std::string::npos ? tag : tag + 22;
            kinds.push_back(tag == std::string::npos ? "empty" : one.substr(tag, one.find_first_of(">/ ", tag) - tag));
        }
        return kinds;
    }

    int notify(int event) { return cwmp_cpeMachineNotify(&m, event, nullptr); }
    // lastRecvType must be set before EV_RECV_RESPONSE, because the machine reads it to decide
    // what comes next.
    int received(int type)
    {
        m.lastRecvType = type;
        return notify(EV_RECV_RESPONSE);
    }
};

using Sent = std::vector<std::string>;

} // namespace

TEST_F(MachineTest, EventsWhileIdleAndDuringASession)
{
    cwmp_addEvent(&m, EV_BOOT | EV_VALUE_CHANGE);
    cwmp_addEvent(&m, EV_BOOTSTRAP);
    // Adding EV_BOOTSTRAP while idle leaves only EV_BOOTSTRAP pending; the earlier EV_BOOT and
    // EV_VALUE_CHANGE are gone.
    EXPECT_EQ(m.pendingEvents.load(), EV_BOOTSTRAP) << "a bootstrap while idle discards every other event";
    m.retryWait = 40;
    cwmp_addEvent(&m, EV_PERIODIC);
    // A wait of 40 is cut to 1, but a wait of 2 is left as it is.
    EXPECT_EQ(m.retryWait.load(), 1u) << "a new event cuts a long retry wait";
    m.retryWait = 2;
    cwmp_addEvent(&m, EV_PERIODIC);
    EXPECT_EQ(m.retryWait.load(), 2u);
    // During a session, new events are kept in deferredEvents rather than pending ones.
    m.state = SESSION_ACS_REQUESTS;
    cwmp_addEvent(&m, EV_BOOTSTRAP | EV_VALUE_CHANGE);
    EXPECT_EQ(m.deferredEvents.load(), EV_BOOTSTRAP | EV_VALUE_CHANGE);
    LogCapture quiet;
    notify(EV_CLOSE);
    EXPECT_EQ(m.pendingEvents.load(), EV_BOOTSTRAP | EV_PERIODIC | EV_VALUE_CHANGE)
        << "deferred events join at the end, discarding nothing";
    EXPECT_EQ(m.deferredEvents.load(), 0u);
    // An event the machine does not know returns -1.
    EXPECT_EQ(notify(99), -1);
}

// EV_BOOT and EV_M_REBOOT are cleared by the InformResponse. EV_TRANSFER_COMPLETE and
// EV_M_DOWNLOAD stay until the TransferComplete is answered. needGetRpc then sends GetRPCMethods,
// and its answer is followed by an empty POST. The ACS's empty message ends the session: idle,
// socket closed, retryCount 0.
TEST_F(MachineTest, InformResponseThenTransferCompleteThenEmpty)
{
    LogCapture quiet;
    m.pendingEvents = EV_BOOT | EV_TRANSFER_COMPLETE | EV_M_DOWNLOAD | EV_M_REBOOT;
    m.needGetRpc = 1;
    connected();
    cwmpSendInform(&m);
    ASSERT_EQ(sent(), Sent{"Inform"});
    received(MSG_INFORM_RESPONSE);
    EXPECT_EQ(m.pendingEvents.load(), EV_TRANSFER_COMPLETE | EV_M_DOWNLOAD);
    EXPECT_EQ(sent(), Sent{"TransferComplete"});
    EXPECT_EQ(m.state.load(), SESSION_CPE_REQUESTS);
    received(MSG_TRANSFER_COMPLETE_RESPONSE);
    EXPECT_EQ(m.pendingEvents.load(), 0u);
    EXPECT_EQ(sent(), Sent{"GetRPCMethods"});
    received(29);
    EXPECT_EQ(sent(), Sent{"empty"});
    EXPECT_EQ(m.state.load(), SESSION_ACS_REQUESTS);
    EXPECT_EQ(notify(EV_RECV_REQUEST), 0);
    EXPECT_EQ(notify(EV_RECV_EMPTY), 0);
    EXPECT_EQ(m.state.load(), SESSION_IDLE);
    EXPECT_EQ(m.conn.socketfd, -1);
    EXPECT_EQ(m.retryCount, 0u);
}

TEST_F(MachineTest, HoldRequestsKeepTheCpeQuiet)
{
    LogCapture quiet;
    // With holdRequests set, the agent sends an empty POST in place of its own request. Receiving
    // an empty message then ends the session as failed.
    u->holdRequests = 1;
    m.pendingEvents = EV_BOOT | EV_TRANSFER_COMPLETE;
    connected();
    received(MSG_INFORM_RESPONSE);
    EXPECT_EQ(sent(), Sent{"empty"}) << "TransferComplete held: an empty POST instead";
    EXPECT_EQ(m.lastSentType, MSG_EMPTY);
    EXPECT_EQ(m.state.load(), SESSION_CPE_REQUESTS);
    EXPECT_EQ(notify(EV_RECV_EMPTY), -1) << "an empty message while held ends the session as failed";
    EXPECT_EQ(m.retryCount, 1u);
}

// Fault 8005 to the TransferComplete sends it again. Fault 8003 drops it and moves on to an empty
// POST.
TEST_F(MachineTest, FaultsToTheCpesRequests)
{
    LogCapture quiet;
    m.pendingEvents = EV_TRANSFER_COMPLETE;
    connected(SESSION_CPE_REQUESTS);
    cwmpSendTransferComplete(&m);
    EXPECT_EQ(sent(), Sent{"TransferComplete"});
    u->faultCode = 8005;
    notify(EV_RECV_FAULT);
    EXPECT_EQ(sent(), Sent{"TransferComplete"}) << "8005: sent again";
    u->faultCode = 8003;
    notify(EV_RECV_FAULT);
    EXPECT_EQ(m.pendingEvents.load(), 0u) << "8003: the TransferComplete is dropped";
    EXPECT_EQ(sent(), Sent{"empty"});
    EXPECT_EQ(m.state.load(), SESSION_ACS_REQUESTS);

    cwmp_resetMachine(&m);
    // The reset clears userData, so it is linked again before the next session.
    m.userData = u;
    connected(SESSION_INFORMING);
    u->faultCode = 8002;
    notify(EV_RECV_FAULT);
    EXPECT_EQ(m.state.load(), SESSION_IDLE) << "a fault to the Inform ends the session as failed";
    EXPECT_EQ(m.retryCount, 1u);
}

TEST_F(MachineTest, ChallengesToTheInform)
{
    // The machine answers each challenge only while still informing. Row 1 answers Digest, then
    // Basic over TLS, and the third challenge closes the session. Plain HTTP never falls back to
    // Basic, and a challenge it cannot read is answered with Digest.
    struct {
        const char* name;
        std::uint8_t tls;
        std::vector<int> challenges; // the scheme each 401 names
        std::vector<int> answers;    // the scheme of each Inform sent again
        bool closes;
    } rows[] = {
        {"Digest, Digest, then Basic over TLS", 1, {AUTH_DIGEST, AUTH_DIGEST, AUTH_DIGEST}, {AUTH_DIGEST, AUTH_BASIC}, true},
        {"Digest refused over plain HTTP: no Basic", 0, {AUTH_DIGEST, AUTH_DIGEST}, {AUTH_DIGEST}, true},
        {"Basic asked for, then refused", 0, {AUTH_BASIC, AUTH_BASIC}, {AUTH_BASIC}, true},
        {"no challenge understood: Digest", 0, {AUTH_NONE}, {AUTH_DIGEST}, false},
    };
    for (const auto& row : rows) {
        LogCapture quiet;
        cwmp_resetMachine(&m);
        m.userData = u;
        u->tls = row.tls;
        connected();
        m.conn.tls = row.tls;
        std::vector<int> answers;
        for (int scheme : row.challenges) {
            m.conn.authType = scheme;
            notify(EV_AUTH_CHALLENGE);
            if (m.state == SESSION_INFORMING)
                answers.push_back(m.conn.authType);
        }
        EXPECT_EQ(answers, row.answers) << row.name;
        EXPECT_EQ(m.state.load() == SESSION_IDLE, row.closes) << row.name;
        // Informs are counted only in the rows without TLS.
        if (!row.tls) {
            EXPECT_EQ(sent().size(), row.answers.size()) << row.name << ": one Inform for each answer";
        }
        if (m.conn.socketfd >= 0)
            close(m.conn.socketfd);
        m.conn.socketfd = -1;
        close(acs);
        acs = -1;
    }
    u->tls = 0;
}

TEST_F(MachineTest, FailedSessionsBackOff)
{
    // From the table: low = 5 · 2^(count − 1) and high = 2 · low − 1, e.g. count 3 gives 20 to 39.
    // From count 10 on, the range stays 2560 to 5119.
    struct {
        std::uint32_t count;
        std::uint32_t low, high;
    } rows[] = {{1, 5, 9}, {2, 10, 19}, {3, 20, 39}, {9, 1280, 2559}, {10, 2560, 5119}, {11, 2560, 5119}, {50, 2560, 5119}};
    for (const auto& row : rows) {
        std::set<std::uint32_t> seen;
        // 200 draws per row; each must fall inside the row's range.
        for (int i = 0; i < 200; ++i) {
            std::uint32_t w = retryWaitFor(row.count);
            ASSERT_GE(w, row.low) << row.count;
            ASSERT_LE(w, row.high) << row.count;
            seen.insert(w);
        }
        // Devices that boot together must not retry in step: the random part does vary.
        EXPECT_GT(seen.size(), 1u) << row.count;
    }
    // Devices that failed together must not retry in step: every wait of the first range is drawn.
    std::set<std::uint32_t> first;
    for (int i = 0; i < 200; ++i)
        first.insert(retryWaitFor(1));
    EXPECT_EQ(first, (std::set<std::uint32_t>{5, 6, 7, 8, 9}));
    LogCapture quiet;
    // Closing while an event is still pending counts as a failed session: retryCount goes up, and
    // a wait of at least 5 is set.
    connected(SESSION_ACS_REQUESTS);
    m.pendingEvents = EV_PERIODIC;
    notify(EV_CLOSE);
    EXPECT_EQ(m.retryCount, 1u);
    EXPECT_GE(m.retryWait.load(), 5u);
    EXPECT_EQ(m.pendingEvents.load(), EV_PERIODIC) << "events stay for the retry";
}

TEST_F(MachineTest, ConnectionRequestIsReportedOnce)
{
    // connReqFresh marks the connection request as new; the first send clears it and keeps the
    // event. The second send finds it no longer fresh and drops the event.
    m.pendingEvents = EV_CONNECTION_REQUEST | EV_PERIODIC;
    m.connReqFresh = 1;
    m.state = SESSION_ACS_REQUESTS; // past the Inform: only the filter matters here
    notify(EV_SEND_REQUEST);
    EXPECT_EQ(m.pendingEvents.load() & EV_CONNECTION_REQUEST, EV_CONNECTION_REQUEST);
    EXPECT_EQ(m.connReqFresh.load(), 0);
    notify(EV_SEND_REQUEST);
    EXPECT_EQ(m.pendingEvents.load() & EV_CONNECTION_REQUEST, 0u) << "a retried session does not report it again";
}

// The changes an Inform reported are cleared once the ACS answered it, and not before.
TEST_F(MachineTest, InformResponseAcknowledgesReportedChanges)
{
    LogCapture quiet;
    // Sets the value before the session, so one change is marked to be reported.
    ASSERT_EQ(set("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "p1"), 0);
    PathDescriptor root = desc("InternetGatewayDevice.", CFG_REQ_ACS);
    // Counts the parameters that cfg_pathCount reports as marked for CFG_REQ_ACS under the root.
    auto marked = [&] {
        int n = -1;
        EXPECT_EQ(cfg_pathCount(CFG_REQ_ACS, &root, 1, 1, 0, 1, &n), 0);
        return n;
    };
    m.pendingEvents = EV_VALUE_CHANGE;
    connected();
    cwmpSendInform(&m);
    ASSERT_EQ(sent(), Sent{"Inform"});
    ASSERT_EQ(set("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "p2"), 0); // after the Inform was built
    m.pendingEvents.fetch_or(EV_PERIODIC); // raised as the session began, after the Inform was built
    // p1 and p2 belong to one parameter, so only one is marked before the answer.
    EXPECT_EQ(marked(), 1);
    received(MSG_INFORM_RESPONSE);
    EXPECT_EQ(marked(), 1) << "the change made after the Inform stays marked";
    EXPECT_EQ(m.pendingEvents.load(), EV_PERIODIC) << "an event the Inform did not carry stays to be reported";
    // A second session's Inform carries p2, and its answer clears the last mark.
    cwmp_resetMachine(&m);
    m.userData = u;
    connected();
    cwmpSendInform(&m);
    received(MSG_INFORM_RESPONSE);
    EXPECT_EQ(marked(), 0);
}
