// The status file: its text read back as written, written whole by a rename,
// no credentials in it, and its JSON escaped for a real JSON reader.
#include "status_file.h"

#include "inform.h"
#include "machine.h"
#include "status.h"
#include "userdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

template <std::size_t N> void set(char (&dst)[N], const std::string& text)
{
    std::snprintf(dst, N, "%s", text.c_str());
}

// A status with every field used and the longest URL the agent keeps.
AgentStatus sample()
{
    AgentStatus s{};
    s.pid = 4242;
    s.state = STATUS_WAITING_RETRY;
    s.since = 1700000000;
    set(s.pending, "1 BOOT,4 VALUE CHANGE,M Reboot");
    s.retryCount = 3;
    s.retryDue = 1700000040;
    s.periodicDue = 1700000300;
    set(s.acsUrl, "https://acs.example.net:7548/" + std::string(200, 'p') + "?a=1&b=2");
    set(s.connReqUrl, "http://[2001:db8::1]:7547/cr");
    s.sessionCount = 2;
    StatusSession& a = s.sessions[0];
    a.start = 1699999000;
    a.end = 1699999004;
    set(a.events, "0 BOOTSTRAP,1 BOOT");
    a.rpcCount = 2;
    set(a.rpcs[0].method, "GetParameterValues");
    set(a.rpcs[1].method, "SetParameterValues");
    a.rpcs[1].fault = 9003;
    set(a.result, "ok");
    StatusSession& b = s.sessions[1];
    b.start = 1699999990;
    b.end = 1700000000;
    set(b.events, "4 VALUE CHANGE");
    b.rpcCount = STATUS_RPCS_KEPT;
    for (std::uint32_t i = 0; i < STATUS_RPCS_KEPT; ++i)
        set(b.rpcs[i].method, "GetRPCMethods");
    b.rpcsMore = 5;
    set(b.result, "failed http 500");
    return s;
}

std::string format(const AgentStatus& s)
{
    static char text[STATUS_TEXT_MAX];
    int n = cwmp_statusFormat(&s, text, sizeof text);
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

TEST(StatusFile, RoundTripKeepsEveryField)
{
    AgentStatus s = sample();
    std::string text = format(s);
    static AgentStatus back;
    ASSERT_EQ(cwmp_statusParse(text.data(), text.size(), &back), 0) << text;
    EXPECT_EQ(back.pid, 4242);
    EXPECT_EQ(back.state, STATUS_WAITING_RETRY);
    EXPECT_EQ(back.since, 1700000000);
    EXPECT_STREQ(back.pending, s.pending);
    EXPECT_EQ(back.retryCount, 3u);
    EXPECT_EQ(back.retryDue, 1700000040);
    EXPECT_EQ(back.periodicDue, 1700000300);
    EXPECT_STREQ(back.acsUrl, s.acsUrl);
    EXPECT_STREQ(back.connReqUrl, s.connReqUrl);
    ASSERT_EQ(back.sessionCount, 2u);
    for (int i = 0; i < 2; ++i) {
        const StatusSession &want = s.sessions[i], &got = back.sessions[i];
        EXPECT_EQ(got.start, want.start);
        EXPECT_EQ(got.end, want.end);
        EXPECT_STREQ(got.events, want.events);
        EXPECT_STREQ(got.result, want.result);
        EXPECT_EQ(got.rpcsMore, want.rpcsMore);
        ASSERT_EQ(got.rpcCount, want.rpcCount);
        for (std::uint32_t k = 0; k < got.rpcCount; ++k) {
            EXPECT_STREQ(got.rpcs[k].method, want.rpcs[k].method);
            EXPECT_EQ(got.rpcs[k].fault, want.rpcs[k].fault);
        }
    }
    // The largest record there is still fits the file's buffer.
    static AgentStatus full;
    full = sample();
    full.sessionCount = STATUS_SESSIONS_KEPT;
    for (StatusSession& x : full.sessions)
        x = s.sessions[1];
    EXPECT_GT(format(full).size(), 0u);
}

// What cwmpctl and scripts read: every line as the format in the README has it, byte for byte.
TEST(StatusFile, TextIsTheDocumentedFormat)
{
    AgentStatus s = sample();
    set(s.sessions[0].rpcs[0].method, "Get ParameterValues"); // a space would move the result
    s.sessions[0].rpcs[1].fault = -7;                              // whatever the number, as printf writes it
    s.sessions[1].start = 0;
    s.sessions[1].result[0] = '\0'; // a session without a result reads as ok
    set(s.sessions[1].events, "x\x7fy\x01");
    std::string want = "cwmpd-status 1\npid 4242\nstate retry\nsince 1700000000\n"
                       "pending 1 BOOT,4 VALUE CHANGE,M Reboot\nretry-count 3\nretry-due 1700000040\n"
                       "periodic-due 1700000300\nacs-url https://acs.example.net:7548/" +
                       std::string(200, 'p') +
                       "?a=1&b=2\nconnreq-url http://[2001:db8::1]:7547/cr\n"
                       "session 1699999000 1699999004 ok\nevents 0 BOOTSTRAP,1 BOOT\n"
                       "rpc Get_ParameterValues ok\nrpc SetParameterValues -7\n"
                       "session 0 1700000000 ok\nevents x?y?\n";
    for (std::uint32_t i = 0; i < STATUS_RPCS_KEPT; ++i)
        want += "rpc GetRPCMethods ok\n";
    want += "rpc-more 5\nend\n";
    EXPECT_EQ(format(s), want);
}

TEST(StatusFile, AValueCannotAddALine)
{
    AgentStatus s = sample();
    set(s.acsUrl, "http://acs/\nstate idle\nend");
    std::string text = format(s);
    static AgentStatus back;
    ASSERT_EQ(cwmp_statusParse(text.data(), text.size(), &back), 0) << text;
    EXPECT_EQ(back.state, STATUS_WAITING_RETRY);
    EXPECT_STREQ(back.acsUrl, "http://acs/?state idle?end");
    EXPECT_EQ(back.sessionCount, 2u);
}

TEST(StatusFile, RefusesWhatIsNotAWholeFile)
{
    std::string good = format(sample());
    struct Case {
        const char* fault;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut before its end line", good.substr(0, good.find("end\n"))},
        {"cut inside a line", good.substr(0, good.size() - 2)},
        {"another format", "cwmpd-status 2\npid 1\nend\n"},
        {"no pid", "cwmpd-status 1\nstate idle\nend\n"},
        {"unknown state", "cwmpd-status 1\npid 1\nstate busy\nend\n"},
        {"pid not a number", "cwmpd-status 1\npid 12x\nend\n"},
        {"retry count out of range", "cwmpd-status 1\npid 1\nretry-count 4294967296\nend\n"},
        {"negative time", "cwmpd-status 1\npid 1\nretry-due -5\nend\n"},
        {"rpc outside a session", "cwmpd-status 1\npid 1\nrpc Reboot ok\nend\n"},
        {"rpc without a result", "cwmpd-status 1\npid 1\nsession 1 2 ok\nrpc Reboot\nend\n"},
        {"session without a result", "cwmpd-status 1\npid 1\nsession 1 2\nend\n"},
        {"unknown key", "cwmpd-status 1\npid 1\ncolour blue\nend\n"},
        {"line too long", "cwmpd-status 1\npid 1\nacs-url " + std::string(2000, 'x') + "\nend\n"},
    };
    static AgentStatus out;
    for (const Case& c : cases)
        EXPECT_EQ(cwmp_statusParse(c.text.data(), c.text.size(), &out), -1) << c.fault;
    std::string extra = "cwmpd-status 1\npid 1\n";
    for (std::size_t i = 0; i <= STATUS_SESSIONS_KEPT; ++i)
        extra += "session 1 2 ok\n";
    extra += "end\n";
    EXPECT_EQ(cwmp_statusParse(extra.data(), extra.size(), &out), -1) << "more sessions than kept";
}

TEST(StatusFile, FormatFailsWholeWhenTooSmall)
{
    AgentStatus s = sample();
    char small[64];
    EXPECT_EQ(cwmp_statusFormat(&s, small, sizeof small), -1);
    static char json[256];
    EXPECT_EQ(cwmp_statusJson(&s, 0, json, sizeof json), -1);
}

TEST(StatusFile, UrlsLoseTheirUserinfo)
{
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://acs.example.net:7547/cwmp", "http://acs.example.net:7547/cwmp"},
        {"http://cpe:s3cret@acs.example.net/cwmp", "http://acs.example.net/cwmp"},
        {"https://user@[2001:db8::1]:7548/", "https://[2001:db8::1]:7548/"},
        {"http://a:b@c@acs/", "http://acs/"},               // the last '@' of the authority ends it
        {"http://acs/path@with/at", "http://acs/path@with/at"}, // an '@' in the path stays
        {"http://acs?x=u@v", "http://acs?x=u@v"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[STATUS_URL_SIZE];
        cwmp_statusStripUserinfo(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.url;
        // Cut to fit any room, never past it.
        std::string shown = c.shown;
        for (std::size_t cap = 1; cap <= shown.size() + 1; ++cap) {
            std::string room(cap + 1, '#');
            cwmp_statusStripUserinfo(c.url, room.data(), cap);
            EXPECT_EQ(std::string(room.c_str()), shown.substr(0, cap - 1)) << c.url << " in " << cap;
            EXPECT_EQ(room[cap], '#') << c.url << " in " << cap;
        }
    }
}

TEST(StatusFile, JsonStringsAreEscaped)
{
    struct Case {
        const char* fault;
        const char* url;
        const char* json;
    } cases[] = {
        {"quotes and backslash", "http://h/\"q\"\\x", R"("http://h/\"q\"\\x")"},
        {"control characters", "a\tb\x01" "c\x7f", R"("a\u0009b\u0001c\u007f")"},
        {"UTF-8 kept", "http://h/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "\"http://h/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
        {"a byte that is not UTF-8", "x\xffy", R"("x?y")"},
        {"a sequence cut short", "x\xe2\x82", R"("x??")"},
        {"an overlong form", "x\xc0\xafy", R"("x??y")"},
    };
    static AgentStatus s;
    static char json[STATUS_JSON_MAX];
    for (const Case& c : cases) {
        s = sample();
        set(s.acsUrl, c.url);
        ASSERT_GT(cwmp_statusJson(&s, 0, json, sizeof json), 0) << c.fault;
        std::string want = std::string("\"acs_url\": ") + c.json + ",";
        EXPECT_NE(std::strstr(json, want.c_str()), nullptr) << c.fault << "\n" << json;
    }
}

TEST(StatusFile, JsonListsEventsRpcsAndWaits)
{
    AgentStatus s = sample();
    static char json[STATUS_JSON_MAX];
    ASSERT_GT(cwmp_statusJson(&s, 1700000010, json, sizeof json), 0);
    const char* pieces[] = {
        R"("state": "retry")",
        R"("pending_events": ["1 BOOT", "4 VALUE CHANGE", "M Reboot"])",
        R"("retry_due": 1700000040, "retry_in": 30)",
        R"("periodic_in": 290)",
        R"("events": ["0 BOOTSTRAP", "1 BOOT"], "result": "ok", "reason": "")",
        R"({"method": "GetParameterValues", "result": "ok"}, {"method": "SetParameterValues", "result": "fault", "fault_code": 9003}])",
        R"("result": "failed", "reason": "http 500")",
        R"("rpcs_not_listed": 5)",
    };
    for (const char* p : pieces)
        EXPECT_NE(std::strstr(json, p), nullptr) << p << "\n" << json;
}

class StatusDir : public ::testing::Test {
protected:
    char dir[64] = "/tmp/cwmp-status-XXXXXX";
    void SetUp() override { ASSERT_NE(mkdtemp(dir), nullptr); }
    void TearDown() override
    {
        unlink((std::string(dir) + "/status").c_str());
        rmdir(dir);
    }
};

// A reader that opened the file before a write still reads the old text whole:
// the new one comes as another file renamed over it, never written in place.
TEST_F(StatusDir, SaveReplacesTheFileByARename)
{
    AgentStatus s = sample();
    ASSERT_EQ(cwmp_statusSave(dir, &s), 0);
    std::string path = std::string(dir) + "/status";
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    s.pid = 777;
    s.state = STATUS_IDLE;
    ASSERT_EQ(cwmp_statusSave(dir, &s), 0);
    static char old[STATUS_TEXT_MAX];
    ssize_t n = read(reader, old, sizeof old);
    close(reader);
    ASSERT_GT(n, 0);
    static AgentStatus back;
    ASSERT_EQ(cwmp_statusParse(old, static_cast<std::size_t>(n), &back), 0);
    EXPECT_EQ(back.pid, 4242);
    ASSERT_EQ(cwmp_statusLoad(dir, &back), 0);
    EXPECT_EQ(back.pid, 777);
    EXPECT_EQ(back.state, STATUS_IDLE);
    EXPECT_NE(access((std::string(dir) + "/status.tmp").c_str(), F_OK), 0) << "the temporary file is left";
}

TEST_F(StatusDir, LoadTellsMissingFromBroken)
{
    static AgentStatus back;
    EXPECT_EQ(cwmp_statusLoad(dir, &back), -1);
    std::string path = std::string(dir) + "/status";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "cwmpd-status 1\npid 5\n", 21), 21);
    close(fd);
    EXPECT_EQ(cwmp_statusLoad(dir, &back), -2);
}

// The agent's own status file, written into the test's directory.
class AgentStatusDir : public StatusDir {
protected:
    std::optional<std::string> saved;
    void SetUp() override
    {
        StatusDir::SetUp();
        if (const char* before = std::getenv("CWMP_RUN_DIR"))
            saved = before;
        setenv("CWMP_RUN_DIR", dir, 1);
    }
    void TearDown() override
    {
        cwmp_statusTestReset();
        if (saved)
            setenv("CWMP_RUN_DIR", saved->c_str(), 1);
        else
            unsetenv("CWMP_RUN_DIR");
        StatusDir::TearDown();
    }
};

ino_t inodeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The agent writes the file when what it shows changes, and only then: a
// call that changes nothing (the settings re-read as they were) leaves the
// file alone. A write is a new file renamed over the old, so an unchanged
// inode means no write.
TEST_F(AgentStatusDir, AgentRewritesTheFileOnlyWhenItsTextChanges)
{
    static CwmpUserData u;
    u = CwmpUserData{};
    set(u.acsUrl, "http://acs.example.net/cwmp");
    std::string path = std::string(dir) + "/status";
    cwmp_statusSettings(&u);
    ino_t first = inodeOf(path);
    ASSERT_NE(first, 0u) << "the first call writes the file";
    for (int again = 0; again < 2; ++again) {
        cwmp_statusSettings(&u);
        EXPECT_EQ(inodeOf(path), first) << "rewritten with the same text"; // the old inode lived: never reused
    }
    // An event the file does not name: the events differ, the text does not.
    static CpeMachine m;
    m.pendingEvents = EVENT_RETRY_CONNECT;
    cwmp_statusEvents(&m);
    EXPECT_EQ(inodeOf(path), first) << "rewritten with the same text";
    set(u.acsUrl, "http://cpe:pw@other.example.net/cwmp");
    cwmp_statusSettings(&u);
    EXPECT_NE(inodeOf(path), first) << "a new URL not written";
    static AgentStatus back;
    ASSERT_EQ(cwmp_statusLoad(dir, &back), 0);
    EXPECT_STREQ(back.acsUrl, "http://other.example.net/cwmp");
    EXPECT_EQ(back.pid, getpid());
}

// The last eight sessions, oldest first, however many came; while one runs it
// is listed last, in place of the oldest.
TEST_F(AgentStatusDir, AgentListsTheLastSessionsInOrder)
{
    static CwmpUserData u;
    u = CwmpUserData{};
    static CpeMachine m; // idle, no events
    cwmp_statusSettings(&u);
    static AgentStatus back;
    for (int n = 1; n <= 11; ++n) {
        cwmp_statusSessionStart(&m);
        ASSERT_EQ(cwmp_statusLoad(dir, &back), 0);
        std::uint32_t ended = n - 1 < 8 ? n - 1 : 7;
        ASSERT_EQ(back.sessionCount, ended + 1) << n;
        EXPECT_STREQ(back.sessions[ended].result, "running") << n;
        cwmp_statusFailed(("reason " + std::to_string(n)).c_str());
        cwmp_statusSessionEnd(&m, true);
        ASSERT_EQ(cwmp_statusLoad(dir, &back), 0);
        std::uint32_t kept = n < 8 ? n : 8;
        ASSERT_EQ(back.sessionCount, kept) << n;
        for (std::uint32_t i = 0; i < kept; ++i)
            EXPECT_EQ(std::string(back.sessions[i].result), "failed reason " + std::to_string(n - kept + 1 + i))
                << "session " << n << ", listed " << i;
    }
}

// The running session is listed with its Inform's events once the Inform is
// built; a call that finds nothing else changed still shows them.
TEST_F(AgentStatusDir, ARunningSessionShowsItsInformsEvents)
{
    static CwmpUserData u;
    u = CwmpUserData{};
    static CpeMachine m;
    u.machine = &m;
    cwmp_statusSettings(&u);
    m.pendingEvents = 0x4; // 2 PERIODIC
    cwmp_statusSessionStart(&m);
    static AgentStatus back;
    ASSERT_EQ(cwmp_statusLoad(dir, &back), 0);
    ASSERT_EQ(back.sessionCount, 1u);
    EXPECT_STREQ(back.sessions[0].events, "2 PERIODIC");
    m.informedEvents = 0x4 | 0x10; // the Inform carried a value change raised meanwhile
    cwmp_statusSettings(&u);
    ASSERT_EQ(cwmp_statusLoad(dir, &back), 0);
    EXPECT_STREQ(back.sessions[0].events, "2 PERIODIC,4 VALUE CHANGE");
    EXPECT_STREQ(back.sessions[0].result, "running");
}

TEST(StatusFile, AliveOnlyWhileItsProcessRuns)
{
    AgentStatus s{};
    s.pid = getpid();
    EXPECT_TRUE(cwmp_statusAgentAlive(&s));
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    s.pid = child; // reaped: no process has the pid now
    EXPECT_FALSE(cwmp_statusAgentAlive(&s));
    s.pid = 0;
    EXPECT_FALSE(cwmp_statusAgentAlive(&s));
}

} // namespace
