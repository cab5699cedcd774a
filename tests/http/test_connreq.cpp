// The connection-request server's handling of one connection, over a socket
// pair standing for the ACS's connection. The requester's Digest is computed
// with the client's functions, which test_auth checks against RFC 2617 and
// Python; the end-to-end tests do the same with curl.
#include "connreq.h"

#include "auth.h"
#include "machine.h"
#include "options.h"
#include "platform/log_capture.h"
#include "store/store_fixture.h"
#include "userdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* PASSWORD = "s3cret-of-the-acs";
constexpr const char* BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What a requester puts in its Authorization line; the response is computed from these fields.
struct Creds {
    std::string username = "acs";
    std::string password = PASSWORD;
    std::string realm = CONN_REQ_REALM;
    std::string algorithm = "MD5"; // empty: the parameter is left out
    std::string qop = "auth";
    std::string uri = "/cr";
    std::string nc = "00000001";
    std::string cnonce = "0a4f113b";
    std::string nonce;
};

std::string hashed(const Creds& c, const char* method)
{
    char ha1[HEX_DIGEST_SIZE], out[HEX_DIGEST_SIZE];
    const char zeroHash[32] = {};
    cwmp_digestCalcHA1(c.algorithm.c_str(), c.username.c_str(), c.realm.c_str(), c.password.c_str(), c.nonce.c_str(),
                       c.cnonce.c_str(), ha1);
    cwmp_digestCalcResponse(ha1, c.nonce.c_str(), c.nc.c_str(), c.cnonce.c_str(), c.qop.c_str(), method, c.uri.c_str(),
                            zeroHash, out);
    return out;
}

std::string authorization(const Creds& c)
{
    std::string line = "Authorization: Digest username=\"" + c.username + "\", realm=\"" + c.realm + "\", nonce=\"" +
                       c.nonce + "\", uri=\"" + c.uri + "\", ";
    if (!c.algorithm.empty())
        line += "algorithm=" + c.algorithm + ", ";
    return line + "qop=" + c.qop + ", nc=" + c.nc + ", cnonce=\"" + c.cnonce + "\", response=\"" + hashed(c, "GET") +
           "\"\r\n";
}

std::string get(const std::string& headers, const std::string& path = "/cr")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 192.168.1.1:7547\r\n" + headers + "\r\n";
}

std::string header(const std::string& answer, const std::string& name)
{
    std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "<none>";
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

std::string param(const std::string& value, const std::string& name)
{
    std::size_t at = value.find(name + "=");
    if (at == std::string::npos)
        return "<none>";
    at += name.size() + 1;
    if (value[at] == '"')
        return value.substr(at + 1, value.find('"', at + 1) - at - 1);
    return value.substr(at, value.find(',', at) - at);
}

int status(const std::string& answer)
{
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Sends request in packets cut at the given offsets, then ends the sending
// side; the server reads it as it reads a connection and answers it. Returns
// processConnReq's result and what it answered.
std::pair<int, std::string> exchange(CwmpUserData* u, ConnReqNonceTable* nonces, const std::string& request,
                                     std::initializer_list<std::size_t> cuts = {}, const ConnReqPeer& source = {})
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        EXPECT_EQ(write(sv[1], request.data() + from, cut - from), static_cast<ssize_t>(cut - from));
        from = cut;
    }
    if (from < request.size()) {
        EXPECT_EQ(write(sv[1], request.data() + from, request.size() - from),
                  static_cast<ssize_t>(request.size() - from));
    }
    shutdown(sv[1], SHUT_WR);
    ConnReqClient client{};
    client.fd = sv[0];
    client.peer = source;
    bool complete = false;
    for (std::size_t reads = 0; !complete && reads <= request.size(); ++reads) // each read takes a packet at least
        complete = cwmp_readConnReq(&client);
    EXPECT_TRUE(complete) << request;
    int rc = processConnReq(&client, u, nonces);
    close(sv[0]);
    char answer[2048];
    ssize_t n = recv(sv[1], answer, sizeof answer, 0);
    close(sv[1]);
    return {rc, std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0)};
}

class ConnReqTest : public ::testing::Test {
  protected:
    LogCapture log;
    CwmpUserData& u = g_udata;
    CpeMachine& m = cpeClient;
    ConnReqNonceTable nonces{};
    ConnReqPeer from{}; // the requester's address

    void SetUp() override
    {
        std::memset(static_cast<void*>(&u), 0, sizeof u);
        cwmp_resetMachine(&m);
        cwmp_linkMachine(&m, &u);
        std::strcpy(u.connReqPath, "/cr");
        std::strcpy(u.connReqUsername, "acs");
        std::strcpy(u.connReqPassword, PASSWORD);
        std::strcpy(u.connReqRealm, CONN_REQ_REALM);
        std::strcpy(u.connReqAlgorithm, "MD5");
        std::strcpy(u.connReqQop, "auth");
        gDisConReqAuth = 0;
        gReturn503 = 0;
    }

    void TearDown() override
    {
        gDisConReqAuth = 0;
        gReturn503 = 0;
        gLogSoap = 0;
        for (const CapturedRecord& r : log.take())
            EXPECT_EQ(r.text.find(PASSWORD), std::string::npos) << "logged: " << r.text;
    }

    std::pair<int, std::string> serveRaw(const std::string& request, std::initializer_list<std::size_t> cuts = {})
    {
        return exchange(&u, &nonces, request, cuts, from);
    }

    std::string serve(const std::string& request, std::initializer_list<std::size_t> cuts = {})
    {
        auto [rc, answer] = serveRaw(request, cuts);
        EXPECT_EQ(rc, 0) << request;
        return answer;
    }

    // The nonce of a fresh 401 challenge.
    std::string challenge()
    {
        std::string answer = serve(get(""));
        EXPECT_EQ(status(answer), 401) << answer;
        return param(header(answer, "WWW-Authenticate"), "nonce");
    }

    Creds fresh()
    {
        Creds c;
        c.nonce = challenge();
        return c;
    }
};

ConnReqPeer peer(unsigned char last)
{
    ConnReqPeer p{};
    p.addr[10] = p.addr[11] = 0xff; // 127.0.0.last, v4-mapped
    p.addr[12] = 127;
    p.addr[15] = last;
    return p;
}

// The nonce table alone, on a clock of its own.
TEST(ConnReqNonces, AStrangersChallengesLeaveTheAcsNonce)
{
    ConnReqNonceTable t{};
    const ConnReqPeer acs = peer(1), stranger = peer(2);
    std::string mine = cwmp_newConnReqNonce(&t, acs, 1000);
    std::string firstOfTheStranger = cwmp_newConnReqNonce(&t, stranger, 1001);
    for (int i = 0; i < 100; ++i) // a burst: each 401 draws a nonce
        cwmp_newConnReqNonce(&t, stranger, 1002 + i);
    EXPECT_EQ(cwmp_useConnReqNonce(&t, mine.c_str(), 1, 1200), ConnReqNonceCheck::Accepted);
    EXPECT_EQ(cwmp_useConnReqNonce(&t, firstOfTheStranger.c_str(), 1, 1200), ConnReqNonceCheck::Unknown)
        << "one peer's 401s replace its own nonces";
}

TEST(ConnReqNonces, FullTableReplacesTheOldest)
{
    ConnReqNonceTable t{};
    std::string issued[CONN_REQ_NONCES + 1];
    for (std::size_t i = 0; i <= CONN_REQ_NONCES; ++i) // each from a peer of its own
        issued[i] = cwmp_newConnReqNonce(&t, peer(static_cast<unsigned char>(i + 1)), 1000 + static_cast<int>(i));
    EXPECT_EQ(cwmp_useConnReqNonce(&t, issued[0].c_str(), 1, 2000), ConnReqNonceCheck::Unknown);
    for (std::size_t i = 1; i <= CONN_REQ_NONCES; ++i)
        EXPECT_EQ(cwmp_useConnReqNonce(&t, issued[i].c_str(), 1, 2000), ConnReqNonceCheck::Accepted) << i;
}

TEST(ConnReqNonces, AnOldNonceExpires)
{
    ConnReqNonceTable t{};
    std::string oldest = cwmp_newConnReqNonce(&t, peer(1), 1000);
    std::string old = cwmp_newConnReqNonce(&t, peer(2), 1001);
    EXPECT_EQ(cwmp_useConnReqNonce(&t, old.c_str(), 1, 1001 + CONN_REQ_NONCE_LIFETIME_MS),
              ConnReqNonceCheck::Accepted);
    EXPECT_EQ(cwmp_useConnReqNonce(&t, oldest.c_str(), 1, 1001 + CONN_REQ_NONCE_LIFETIME_MS),
              ConnReqNonceCheck::Expired);
    std::string fresh = cwmp_newConnReqNonce(&t, peer(3), 1001 + CONN_REQ_NONCE_LIFETIME_MS);
    EXPECT_EQ(cwmp_useConnReqNonce(&t, oldest.c_str(), 2, 1002 + CONN_REQ_NONCE_LIFETIME_MS),
              ConnReqNonceCheck::Unknown)
        << "an expired nonce's slot is taken first";
    EXPECT_EQ(cwmp_useConnReqNonce(&t, old.c_str(), 2, 1002 + CONN_REQ_NONCE_LIFETIME_MS),
              ConnReqNonceCheck::Expired);
}

TEST(ConnReqNonces, EachNonceCountsItsOwnNc)
{
    ConnReqNonceTable t{};
    std::string a = cwmp_newConnReqNonce(&t, peer(1), 1000);
    std::string b = cwmp_newConnReqNonce(&t, peer(1), 1001);
    struct {
        const std::string& nonce;
        std::uint32_t nc;
        ConnReqNonceCheck result;
    } steps[] = {
        {a, 1, ConnReqNonceCheck::Accepted},
        {a, 1, ConnReqNonceCheck::Replayed},
        {b, 1, ConnReqNonceCheck::Accepted}, // a's count is not b's
        {a, 3, ConnReqNonceCheck::Accepted},
        {a, 2, ConnReqNonceCheck::Replayed},
        {b, 2, ConnReqNonceCheck::Accepted},
    };
    for (const auto& step : steps)
        EXPECT_EQ(cwmp_useConnReqNonce(&t, step.nonce.c_str(), step.nc, 1100), step.result)
            << (&step.nonce == &a ? "a" : "b") << " nc " << step.nc;
    EXPECT_EQ(cwmp_useConnReqNonce(&t, "", 1, 1100), ConnReqNonceCheck::Unknown) << "an empty slot is no nonce";
}

TEST(ConnReqLine, GetLineStopsAtTheLineEndTheTextEndOrMax)
{
    struct {
        const char* src;
        std::size_t max;
        const char* line;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: x", 512, "GET / HTTP/1.1"},
        {"bare\nLF", 512, "bare"},
        {"\r\nafter an empty line", 512, ""},
        {"\n", 512, ""},
        {"", 512, ""},
        {"no line end", 512, "no line end"},
        {"longer than max", 6, "longer"},
        {"exactly", 7, "exactly"},
    };
    for (const auto& row : rows) {
        char dst[600];
        std::memset(dst, 'X', sizeof dst);
        std::size_t n = cwmp_getLine(dst, row.max, row.src);
        EXPECT_STREQ(dst, row.line) << row.src;
        EXPECT_EQ(n, std::strlen(row.line)) << row.src;
        EXPECT_EQ(dst[row.max + 1], 'X') << "wrote past max + 1: " << row.src;
    }
}

TEST_F(ConnReqTest, GoodDigestIsAcceptedAndRaisesTheEvent)
{
    Creds c = fresh();
    std::string answer = serve(get(authorization(c)));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "Connection Request OK\n");
    EXPECT_EQ(header(answer, "Content-Length"), "22");
    EXPECT_EQ(header(answer, "Connection"), "close");
    EXPECT_EQ(header(answer, "Server"), "tr069 http server");
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain; charset=ISO-8859-1");
    std::string info = header(answer, "Authentication-Info");
    EXPECT_EQ(param(info, "rspauth"), hashed(c, "")) << "RFC 2617: the response digest of an empty method";
    EXPECT_EQ(param(info, "cnonce"), c.cnonce);
    EXPECT_EQ(param(info, "nc"), c.nc);
    EXPECT_EQ(param(info, "qop"), "auth");
    EXPECT_EQ(m.pendingEvents.load(), EV_CONNECTION_REQUEST);
    EXPECT_EQ(m.connReqFresh.load(), 1);
}

TEST_F(ConnReqTest, ChallengeHasAFreshRandomNonceAndDomainSlash)
{
    std::string answer = serve(get(""));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Authorization Required");
    EXPECT_EQ(header(answer, "Content-Length"), "0");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
    std::string offer = header(answer, "WWW-Authenticate");
    EXPECT_EQ(offer.substr(0, 7), "Digest ");
    EXPECT_EQ(param(offer, "realm"), CONN_REQ_REALM);
    EXPECT_EQ(param(offer, "algorithm"), "MD5");
    EXPECT_EQ(param(offer, "domain"), "/");
    EXPECT_EQ(param(offer, "qop"), "auth");
    std::string nonce = param(offer, "nonce");
    EXPECT_EQ(nonce.size(), CONN_REQ_NONCE_LENGTH);
    EXPECT_EQ(nonce.find_first_not_of(BASE64_ALPHABET), std::string::npos) << nonce;
    EXPECT_NE(challenge(), nonce) << "every 401 brings a new nonce";
    EXPECT_EQ(m.pendingEvents.load(), 0u);
}

// Each row changes one thing of a good request; each is refused with a new challenge.
TEST_F(ConnReqTest, WrongCredentialsAreRefusedWithANewChallenge)
{
    struct {
        const char* name;
        void (*change)(Creds&);
    } rows[] = {
        {"wrong password", [](Creds& c) { c.password = "guess"; }},
        {"wrong user", [](Creds& c) { c.username = "admin"; }},
        {"no algorithm", [](Creds& c) { c.algorithm = ""; }},
        {"MD5-sess", [](Creds& c) { c.algorithm = "MD5-sess"; }},
        {"lower-case md5", [](Creds& c) { c.algorithm = "md5"; }},
        {"another realm", [](Creds& c) { c.realm = "acs"; }},
        {"qop auth-int", [](Creds& c) { c.qop = "auth-int"; }},
        {"a nonce never issued", [](Creds& c) { c.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }},
        {"nc of zero", [](Creds& c) { c.nc = "00000000"; }},
        {"nc not hexadecimal", [](Creds& c) { c.nc = "0000000g"; }},
        {"nc too short", [](Creds& c) { c.nc = "1"; }},
    };
    for (const auto& row : rows) {
        Creds c = fresh();
        row.change(c);
        std::string answer = serve(get(authorization(c)));
        EXPECT_EQ(status(answer), 401) << row.name;
        std::string nonce = param(header(answer, "WWW-Authenticate"), "nonce");
        EXPECT_EQ(nonce.size(), CONN_REQ_NONCE_LENGTH) << row.name;
        EXPECT_NE(nonce, c.nonce) << row.name;
    }
    EXPECT_EQ(m.pendingEvents.load(), 0u);
}

TEST_F(ConnReqTest, EmptyCredentialsAuthenticateNobody)
{
    u.connReqUsername[0] = '\0';
    u.connReqPassword[0] = '\0';
    Creds c = fresh();
    c.username = ""; // Digest computed with the empty user name and password
    c.password = "";
    EXPECT_EQ(status(serve(get(authorization(c)))), 401);
    EXPECT_EQ(m.pendingEvents.load(), 0u);
    gDisConReqAuth = 1; // unless authentication is switched off
    EXPECT_EQ(status(serve(get(""))), 200);
}

// Another client's 401 between an ACS's challenge and its answer must not
// take the ACS's nonce away; a refused answer does not either.
TEST_F(ConnReqTest, AnEarlierNonceStillCounts)
{
    from = peer(1);
    Creds earlier = fresh();
    from = peer(2); // a stranger, twice
    challenge();
    Creds wrong = earlier;
    wrong.password = "guess";
    EXPECT_EQ(status(serve(get(authorization(wrong)))), 401);
    from = peer(1);
    EXPECT_EQ(status(serve(get(authorization(earlier)))), 200);
    earlier.nc = "00000002";
    EXPECT_EQ(status(serve(get(authorization(earlier)))), 200) << "an accepted nonce stays good for a higher nc";
}

TEST_F(ConnReqTest, ReplayedOrSmallerNonceCountIsRefused)
{
    Creds c = fresh();
    c.nc = "00000005";
    EXPECT_EQ(status(serve(get(authorization(c)))), 200);
    std::string replayed = serve(get(authorization(c)));
    EXPECT_EQ(status(replayed), 401) << "the same request again";
    c.nonce = param(header(replayed, "WWW-Authenticate"), "nonce");
    EXPECT_EQ(status(serve(get(authorization(c)))), 200) << "the new nonce counts afresh";
    c.nc = "00000004";
    EXPECT_EQ(status(serve(get(authorization(c)))), 401) << "a smaller nc";
}

TEST_F(ConnReqTest, NoNonceIsAnsweredBeforeTheFirstChallenge)
{
    Creds c; // the server nonce is still empty
    EXPECT_EQ(status(serve(get(authorization(c)))), 401);
}

TEST_F(ConnReqTest, RequestLineAndHeaderVariants)
{
    struct {
        const char* name;
        std::string request; // {AUTH} stands for a good Authorization line
        int status;
    } rows[] = {
        {"POST", "POST /cr HTTP/1.1\r\n{AUTH}Content-Length: 3\r\n\r\nabc", 404},
        {"another path", get("{AUTH}", "/other"), 404},
        {"a longer path", get("{AUTH}", "/cr/"), 404},
        {"a query", get("{AUTH}", "/cr?x=1"), 404},
        {"path over 31 characters", get("{AUTH}", "/cr" + std::string(60, 'a')), 404},
        {"no version", "GET /cr\r\n{AUTH}\r\n", 404},
        {"request line over 512 characters", "GET /cr HTTP/1.1" + std::string(600, '1') + "\r\n{AUTH}\r\n", 404},
        {"lower-case header name", "GET /cr HTTP/1.1\r\nauthorization: {AUTHVALUE}\r\n", 200},
        {"bare line feeds", "GET /cr HTTP/1.1\n{AUTHLF}\n", 200},
        {"no blank line before the end", "GET /cr HTTP/1.1\r\n{AUTH}", 200},
        {"Authorization after the head's end", "GET /cr HTTP/1.1\r\n\r\n{AUTH}", 401},
        {"Basic", get("Authorization: Basic YWNzOnMzY3JldC1vZi10aGUtYWNz\r\n"), 401},
        {"lower-case digest", "GET /cr HTTP/1.1\r\nAuthorization: digest{AUTHPARAMS}\r\n", 401},
        {"value without its closing quote", get("Authorization: Digest username=\"acs\r\n"), 401},
        {"parameter name of 100 characters", get("Authorization: Digest " + std::string(100, 'n') + "=1\r\n"), 401},
        {"value of 100 characters", get("Authorization: Digest cnonce=\"" + std::string(100, 'c') + "\"\r\n"), 401},
        {"Authorization line over 512 characters",
         get("Authorization: Digest opaque=\"" + std::string(90, 'o') + "\", " + std::string(450, ' ') +
             "{AUTHPARAMS}\r\n"),
         401},
        {"head over 1023 bytes, Authorization beyond", get("X-Pad: " + std::string(1100, 'p') + "\r\n{AUTH}"), 401},
    };
    for (const auto& row : rows) {
        Creds c = fresh();
        std::string auth = authorization(c);
        std::string value = auth.substr(15, auth.size() - 17); // "Digest ...", no line end
        std::string request = row.request;
        for (auto [key, text] : {std::pair<std::string, std::string>{"{AUTH}", auth},
                                 {"{AUTHLF}", auth.substr(0, auth.size() - 2)},
                                 {"{AUTHVALUE}", value},
                                 {"{AUTHPARAMS}", value.substr(6)}})
            if (std::size_t at = request.find(key); at != std::string::npos)
                request.replace(at, key.size(), text);
        std::string answer = serve(request);
        EXPECT_EQ(status(answer), row.status) << row.name << "\n" << answer;
        if (row.status == 404) {
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "File not found\n") << row.name;
        }
    }
}

TEST_F(ConnReqTest, FieldsUpToTheirSizeFit)
{
    Creds c = fresh();
    c.username = std::string(CONN_REQ_PARAM_SIZE - 1, 'u');
    c.cnonce = std::string(CONN_REQ_PARAM_SIZE - 1, 'c');
    std::strcpy(u.connReqUsername, c.username.c_str());
    EXPECT_EQ(status(serve(get(authorization(c)))), 200);
}

TEST_F(ConnReqTest, RequestSplitAnywhereIsReadWhole)
{
    Creds c = fresh();
    for (std::size_t cut = 1; cut < get(authorization(c)).size(); ++cut) {
        c.nc = std::to_string(10000000 + cut); // a higher nc each time
        std::string request = get(authorization(c));
        EXPECT_EQ(status(serve(request, {cut})), 200) << "cut at " << cut;
    }
    c.nc = "20000000";
    EXPECT_EQ(status(serve(get(authorization(c)), {5, 40, 41, 200})), 200) << "in several pieces";
}

TEST_F(ConnReqTest, NothingIsAnsweredToNothingOrAnEmptyFirstLine)
{
    for (const char* request : {"", "\r\nGET /cr HTTP/1.1\r\n\r\n"}) {
        auto [rc, answer] = serveRaw(request);
        EXPECT_EQ(rc, -1) << request;
        EXPECT_EQ(answer, "") << request;
    }
}

TEST_F(ConnReqTest, Return503WhileASessionRuns)
{
    gReturn503 = 1;
    m.state = SESSION_INFORMING;
    Creds c = fresh();
    std::string answer = serve(get(authorization(c)));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Server Unavailable");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "Server Unavailable\n");
    EXPECT_EQ(m.pendingEvents.load() | m.deferredEvents.load(), 0u) << "no event";
    EXPECT_EQ(m.connReqFresh.load(), 0);
    m.state = SESSION_IDLE;
    c.nc = "00000002";
    EXPECT_EQ(status(serve(get(authorization(c)))), 200);
    EXPECT_EQ(m.pendingEvents.load(), EV_CONNECTION_REQUEST);
}

TEST_F(ConnReqTest, WithoutReturn503ARequestDuringASessionIsKeptForTheNext)
{
    m.state = SESSION_ACS_REQUESTS;
    Creds c = fresh();
    EXPECT_EQ(status(serve(get(authorization(c)))), 200);
    EXPECT_EQ(m.deferredEvents.load(), EV_CONNECTION_REQUEST);
    EXPECT_EQ(m.connReqFresh.load(), 1);
}

TEST_F(ConnReqTest, NoAuthenticationWhenSwitchedOff)
{
    gDisConReqAuth = 1;
    std::string answer = serve(get(""));
    EXPECT_EQ(status(answer), 200);
    EXPECT_EQ(header(answer, "Authentication-Info"), "<none>");
    EXPECT_EQ(m.pendingEvents.load(), EV_CONNECTION_REQUEST);
    EXPECT_EQ(status(serve(get("", "/other"))), 404) << "the path still counts";
}

TEST_F(ConnReqTest, PrintedRequestShowsNoBasicCredentials)
{
    gLogSoap = 1;
    testing::internal::CaptureStdout();
    serve(get("Authorization: Basic YWNzOnMzY3JldC1vZi10aGUtYWNz\r\n")); // acs and the password
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("server recv:\nGET /cr HTTP/1.1\r\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("server send:\nHTTP/1.1 401"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("YWNzOnMzY3JldC1vZi10aGUtYWNz"), std::string::npos) << printed;
}

// The client loop reloads the settings on a configuration change while the
// server thread checks a request (the thread sanitizer watches this one).
class ConnReqReloadTest : public StoreTest {};

TEST_F(ConnReqReloadTest, SettingsReloadedWhileRequestsAreServed)
{
    attachWith(nullptr);
    static ManagementServerRecord r;
    const InstanceStack zero{};
    ASSERT_EQ(cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof r, &r), 0);
    CwmpUserData* user = cwmp_init_userdata(&r);
    cwmp_resetMachine(&cpeClient);
    cwmp_linkMachine(&cpeClient, user);
    LogCapture quiet;
    std::thread clientLoop([&] {
        for (int i = 0; i < 100; ++i)
            cwmp_port_updateUserdate(user);
    });
    ConnReqNonceTable nonces{};
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(status(exchange(user, &nonces, "GET / HTTP/1.1\r\n\r\n").second), 401);
    clientLoop.join();
}

} // namespace
