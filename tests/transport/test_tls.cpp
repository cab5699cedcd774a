// The connection to the ACS, plain and over TLS, against OpenSSL's own
// s_server on the loopback and certificates that tools/make-test-certs makes
// for the run.
#include "connect.h"
#include "machine.h"
#include "send.h"
#include "stream.h"
#include "userdata.h"

#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* REQUEST = "GET / HTTP/1.0\r\n\r\n";
constexpr const char* SERVED = "HTTP/1.0 200"; // the first line of s_server's -www page
constexpr const char* PASSPHRASE = "vesper";    // of cpe.key
constexpr int SEND_SECONDS = 5;
constexpr int READ_SECONDS = 5;
constexpr auto SERVER_START_LIMIT = std::chrono::seconds(3); // it listens within some tens of ms

// Starts args[0], looked up in PATH, with standard input from /dev/null and
// both outputs appended to logPath; it is killed should this process die
// first. Its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& logPath)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int in = open("/dev/null", O_RDONLY);
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
        prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// address (IPv4 or IPv6 text) and port as a socket address.
sockaddr_storage endpoint(const char* address, std::uint16_t port)
{
    sockaddr_storage sa{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    } else {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, address, &v4->sin_addr);
    }
    return sa;
}

// The addresses as the resolver would list them, in this order.
NetAddrList addrList(std::initializer_list<const char*> addresses)
{
    NetAddrList list{};
    for (const char* a : addresses)
        list.addr[list.count++] = endpoint(a, 0);
    return list;
}

// A port of address nobody listens on at the moment; 0 when none can be had.
std::uint16_t freePort(const char* address)
{
    sockaddr_storage sa = endpoint(address, 0);
    int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof sa;
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), net_addrLen(&sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool accepts(const char* address, std::uint16_t port)
{
    sockaddr_storage sa = endpoint(address, port);
    int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), net_addrLen(&sa)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

int openFds()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The certificates of the run (CWMP_CERT_DIR) and the servers' logs.
std::string gCertDir;

// What s_server runs with: a certificate of make-test-certs (none: nobody
// listens on the port), another one it picks when the client names
// "localhost" in SNI (or none), whether it requires a client certificate
// signed by ca.crt, the TLS version it is held to (or none), the
// intermediate CAs it sends with its certificate (a file of make-test-certs,
// or none), and whether SNI naming anything but "localhost" ends the handshake.
struct ServerSetup {
    const char* cert;
    const char* sniCert;
    bool requireClientCert;
    const char* version;
    const char* chain;
    bool otherSniFatal = false;
};

// openssl s_server -www on a free port of a loopback address: it answers
// "GET /" with a page. Killed when it goes.
struct TlsServer {
    pid_t pid = -1;
    std::uint16_t port = 0;
    bool ready = false;
    std::string logPath;

    explicit TlsServer(const ServerSetup& setup, const char* address = LOOPBACK)
    {
        port = freePort(address);
        if (!setup.cert) {
            ready = port != 0;
            return;
        }
        logPath = gCertDir + "/s_server-" + std::to_string(port) + ".log";
        std::string dir = gCertDir + "/";
        std::string host = std::strchr(address, ':') ? "[" + std::string(address) + "]" : address;
        std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www",
                                          "-accept", host + ":" + std::to_string(port),
                                          "-cert", dir + setup.cert + ".crt", "-key", dir + setup.cert + ".key"};
        if (setup.sniCert)
            args.insert(args.end(), {"-servername", "localhost", "-cert2", dir + setup.sniCert + ".crt", "-key2",
                                     dir + setup.sniCert + ".key"});
        if (setup.otherSniFatal)
            args.emplace_back("-servername_fatal");
        if (setup.requireClientCert)
            args.insert(args.end(), {"-Verify", "1", "-CAfile", dir + "ca.crt"});
        if (setup.version)
            args.emplace_back(setup.version);
        if (setup.chain)
            args.insert(args.end(), {"-cert_chain", dir + setup.chain + ".crt"});
        pid = spawn(args, logPath);
        auto limit = std::chrono::steady_clock::now() + SERVER_START_LIMIT;
        while (pid > 0 && !ready && std::chrono::steady_clock::now() < limit) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1; // it gave up: its log says why
                break;
            }
            ready = accepts(address, port);
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~TlsServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string log() const { return logPath.empty() ? "" : readFile(logPath); }
};

// Sends GET / and reads the first line of the answer: the line, or "send
// failed", "read failed", "end of stream".
std::string ask(int fd, SSL** ssl, std::uint8_t tls)
{
    timeval tv{READ_SECONDS, 0}; // a bound for a plain read, should a server fall silent
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (cwmp_sockSend(fd, ssl, REQUEST, SEND_SECONDS, std::strlen(REQUEST), tls) != 0)
        return "send failed";
    CwmpStream s;
    cwmp_streamInit(&s);
    char line[256];
    long n = cwmp_readLine(ssl, tls, fd, &s, sizeof line, line);
    return n == STREAM_END ? "end of stream" : n < 0 ? "read failed" : line;
}

std::vector<std::string> texts(LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& r : log.take())
        out.push_back(r.text);
    return out;
}

// Whether want appears in got in this order, other lines allowed between;
// each wanted text is how its line starts (the rest names the file or host).
bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    std::size_t i = 0;
    for (const auto& line : got)
        if (i < want.size() && line.starts_with(want[i]))
            ++i;
    return i == want.size();
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += "  " + l + "\n";
    return out;
}

class TlsConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string dir = (std::filesystem::temp_directory_path() / "cwmp-tls-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            return;
        std::string script = std::string(CWMP_TEST_SOURCE_DIR) + "/tools/make-test-certs";
        pid_t pid = spawn({script, dir}, dir + "/make-test-certs.log");
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "make-test-certs failed:\n%s", readFile(dir + "/make-test-certs.log").c_str());
            std::filesystem::remove_all(dir);
            return;
        }
        gCertDir = dir;
        setenv("CWMP_CERT_DIR", dir.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("CWMP_CERT_DIR");
        if (!gCertDir.empty())
            std::filesystem::remove_all(gCertDir);
        gCertDir.clear();
    }
    void SetUp() override { ASSERT_FALSE(gCertDir.empty()) << "no test certificates"; }
};

constexpr ServerSetup GOOD{"server", nullptr, false, nullptr, nullptr};
constexpr ServerSetup ROGUE{"rogue", nullptr, false, nullptr, nullptr};
constexpr ServerSetup WRONG_NAME{"wrong-name", nullptr, false, nullptr, nullptr};
// The good certificate only when asked for.
constexpr ServerSetup GOOD_BY_SNI{"rogue", "server", false, nullptr, nullptr};
constexpr ServerSetup WANTS_CLIENT{"server", nullptr, true, nullptr, nullptr};
constexpr ServerSetup WANTS_CLIENT_TLS12{"server", nullptr, true, "-tls1_2", nullptr};
constexpr ServerSetup WANTS_CLIENT_TLS13{"server", nullptr, true, "-tls1_3", nullptr};
constexpr ServerSetup NOBODY{nullptr, nullptr, false, nullptr, nullptr};
// Under two intermediate CAs, as real ACS certificates are; under five, one
// more than the agent follows.
constexpr ServerSetup CHAINED{"chained", nullptr, false, nullptr, "chained-chain"};
constexpr ServerSetup TOO_DEEP{"deep", nullptr, false, nullptr, "deep-chain"};
static_assert(TLS_VERIFY_DEPTH < 5, "deep.crt's five intermediates must be more than the agent follows");
constexpr ServerSetup NO_SNI_BUT_LOCALHOST{"server", "server", false, nullptr, nullptr, true};

// The lines every refused TLS connection leaves, after those of its cause.
const std::vector<std::string> REFUSED = {"SSL socket connect failure. ", "init SSL failure.",
                                          "ssl connect failure. "};

std::vector<std::string> refusedBy(std::vector<std::string> cause)
{
    cause.insert(cause.end(), REFUSED.begin(), REFUSED.end());
    return cause;
}

struct AuthCase {
    const char* name;
    ServerSetup server;
    const char* host;
    int useTls;
    const char* passphrase;
    int rc;
    std::uint8_t tlsOut;
    bool served;                  // GET / over the connection gets the page
    int initErr;                  // SSL_INIT_ERR after: a retry will not cure it
    std::vector<std::string> log; // these failure lines in this order; none at all when empty
};

const AuthCase authCases[] = {
    {"server certificate names the host", GOOD, "localhost", 1, PASSPHRASE, 0, 1, true, 0, {}},
    {"server certificate carries the address", GOOD, LOOPBACK, 1, PASSPHRASE, 0, 1, true, 0, {}},
    {"SNI names the host", GOOD_BY_SNI, "localhost", 1, PASSPHRASE, 0, 1, true, 0, {}},
    {"certificate of another CA", ROGUE, "localhost", 1, PASSPHRASE, -1, 0, false, 1,
     refusedBy({"in verify callback", "err 20:unable to get local issuer certificate"})},
    {"certificate of another CA reached by address", ROGUE, LOOPBACK, 1, PASSPHRASE, -1, 0, false, 1,
     refusedBy({"in verify callback", "err 20:unable to get local issuer certificate"})},
    {"certificate names another host", WRONG_NAME, "localhost", 1, PASSPHRASE, -1, 0, false, 1,
     refusedBy({"in verify callback", "err 62:hostname mismatch"})},
    {"certificate lacks the address", WRONG_NAME, LOOPBACK, 1, PASSPHRASE, -1, 0, false, 1,
     refusedBy({"in verify callback", "err 64:IP address mismatch"})},
    {"two intermediates between server and CA", CHAINED, "localhost", 1, PASSPHRASE, 0, 1, true, 0, {}},
    {"more intermediates than the verify depth", TOO_DEEP, "localhost", 1, PASSPHRASE, -1, 0, false, 1,
     refusedBy({"in verify callback", "err 22:certificate chain too long"})},
    {"the other host's certificate is good for it", WRONG_NAME, "acs.example.net", 1, PASSPHRASE, 0, 1, true, 0, {}},
    {"good certificate reached under another name", GOOD, "acs.example.net", 1, PASSPHRASE, -1, 0, false, 1,
     refusedBy({"in verify callback", "err 62:hostname mismatch"})},
    {"client certificate presented", WANTS_CLIENT, "localhost", 1, PASSPHRASE, 0, 1, true, 0, {}},
    // Without a client certificate a server that requires one ends the
    // handshake; under TLS 1.3 the client learns it only at its first read.
    {"client key locked, TLS 1.2", WANTS_CLIENT_TLS12, "localhost", 1, "wrong", -1, 0, false, 0,
     refusedBy({"loding client key file failure. "})},
    {"client key locked, TLS 1.3", WANTS_CLIENT_TLS13, "localhost", 1, "wrong", 0, 1, false, 0,
     {"loding client key file failure."}},
    {"client key without a pass phrase", WANTS_CLIENT_TLS12, "localhost", 1, nullptr, -1, 0, false, 0,
     refusedBy({"loding client key file failure. "})},
    {"plain TCP when TLS is off", GOOD, "localhost", 0, PASSPHRASE, 0, 0, false, 0, {}},
    {"nobody listening, TLS", NOBODY, "localhost", 1, PASSPHRASE, -1, 0, false, 0,
     {"init SSL failure.", "ssl connect failure. localhost port "}},
    // The reason's text is not checked: qemu-user hands SO_ERROR's number over untranslated, and MIPS
    // numbers ECONNREFUSED otherwise.
    {"nobody listening, plain", NOBODY, "localhost", 0, PASSPHRASE, -1, 0, false, 0, {"getsockopt error: "}},
};

TEST_F(TlsConnect, ConnectAuthChecksTheServer)
{
    for (const auto& c : authCases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.server);
        ASSERT_TRUE(server.ready) << server.log();
        bool failedBefore = HasFailure();
        int fdsBefore = openFds();
        {
            TlsFiles files;
            ASSERT_EQ(cwmp_tlsFiles(c.passphrase, &files), 0);
            LogCapture log;
            int fd = 99;
            SSL* ssl = nullptr;
            SSL_CTX* ctx = nullptr;
            std::uint8_t tlsOut = 0xff;
            SSL_INIT_ERR = 0;
            NetAddrList addrs = addrList({LOOPBACK});
            int rc =
                cwmp_connectAuth(&addrs, server.port, c.host, &fd, &ssl, &ctx, &files, c.useTls, &tlsOut);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(tlsOut, c.tlsOut);
            EXPECT_EQ(SSL_INIT_ERR, c.initErr);
            EXPECT_EQ(fd >= 0, rc == 0) << "a failed connect leaves no socket";
            bool running = rc == 0 && tlsOut == 1;
            EXPECT_EQ(ssl != nullptr, running) << "a failed connection keeps no TLS object";
            EXPECT_EQ(ctx != nullptr, running);
            if (rc == 0) {
                std::string line = ask(fd, &ssl, tlsOut);
                EXPECT_EQ(line.starts_with(SERVED), c.served) << "first line: " << line;
            }
            std::vector<std::string> got = texts(log);
            if (c.log.empty())
                EXPECT_TRUE(got.empty()) << "logged:\n" << joined(got);
            else
                EXPECT_TRUE(inOrder(got, c.log)) << "logged:\n" << joined(got) << "expected in order:\n"
                                                 << joined(c.log);
            cwmp_destroySslRes(&ssl, &ctx);
            if (fd >= 0)
                close(fd);
        }
        EXPECT_EQ(openFds(), fdsBefore) << "a descriptor was left open";
        if (HasFailure() && !failedBefore)
            std::fprintf(stderr, "s_server said:\n%s", server.log().c_str());
    }
}

// Without cpe.crt the agent offers no certificate: a debug line says so,
// nothing is logged as a failure, and a server that wants one refuses.
TEST_F(TlsConnect, NoClientCertificateIsNoFailure)
{
    std::filesystem::path dir = std::filesystem::path(gCertDir) / "no-client-cert";
    std::filesystem::create_directory(dir);
    std::filesystem::copy_file(std::filesystem::path(gCertDir) / "ca.crt", dir / "ca.crt",
                               std::filesystem::copy_options::overwrite_existing);
    setenv("CWMP_CERT_DIR", dir.c_str(), 1);
    struct Case {
        const char* name;
        ServerSetup server;
        int rc;
    } cases[] = {{"a server that asks for none", GOOD, 0}, {"a server that wants one", WANTS_CLIENT_TLS12, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.server);
        ASSERT_TRUE(server.ready) << server.log();
        TlsFiles files;
        ASSERT_EQ(cwmp_tlsFiles(PASSPHRASE, &files), 0);
        LogCapture log;
        int fd = -1;
        SSL* ssl = nullptr;
        SSL_CTX* ctx = nullptr;
        std::uint8_t tlsOut = 0;
        NetAddrList addrs = addrList({LOOPBACK});
        EXPECT_EQ(cwmp_connectAuth(&addrs, server.port, "localhost", &fd, &ssl, &ctx, &files, 1, &tlsOut), c.rc);
        std::vector<std::string> named, failures;
        for (const auto& r : log.take()) {
            if (r.text.starts_with("no client certificate " + (dir / "cpe.crt").string()))
                named.push_back(r.text);
            if (r.level == LOG_LEVEL_FAIL && r.text.starts_with("loding client"))
                failures.push_back(r.text);
        }
        EXPECT_EQ(named.size(), 1u) << "the debug line names the file it looked for";
        EXPECT_TRUE(failures.empty()) << joined(failures);
        cwmp_destroySslRes(&ssl, &ctx);
        if (fd >= 0)
            close(fd);
    }
    setenv("CWMP_CERT_DIR", gCertDir.c_str(), 1);
}

// Whether this host has the IPv6 loopback to listen on.
bool haveIpv6Loopback()
{
    return freePort("::1") != 0;
}

std::string withPort(std::string text, std::uint16_t port)
{
    auto at = text.find("PORT");
    return at == std::string::npos ? text : text.replace(at, 4, std::to_string(port));
}

struct AddressCase {
    const char* name;
    ServerSetup server;
    const char* listenOn;
    NetAddrList addrs;
    const char* host;
    int useTls;
    int rc;
    std::vector<std::string> log; // PORT stands for the server's port; none at all when empty
};

const AddressCase addressCases[] = {
    {"server certificate carries the IPv6 address", GOOD, "::1", addrList({"::1"}), "::1", 1, 0, {}},
    {"an address is no SNI name", NO_SNI_BUT_LOCALHOST, "::1", addrList({"::1"}), "::1", 1, 0, {}},
    {"a name is SNI", NO_SNI_BUT_LOCALHOST, "::1", addrList({"::1"}), "localhost", 1, 0, {}},
    {"certificate lacks the IPv6 address", WRONG_NAME, "::1", addrList({"::1"}), "::1", 1, -1,
     refusedBy({"in verify callback", "err 64:IP address mismatch"})},
    {"an IPv6 address the certificate does not carry", GOOD, "::1", addrList({"::1"}), "::2", 1, -1,
     refusedBy({"in verify callback", "err 64:IP address mismatch"})},
    {"the first address answers", GOOD, "::1", addrList({"::1", LOOPBACK}), "localhost", 1, 0, {}},
    {"the first address refuses, the second answers", GOOD, LOOPBACK, addrList({"::1", LOOPBACK}),
     "localhost", 1, 0, {"no connection to ::1 port PORT; trying the next address"}},
    {"the first address refuses, the second answers, plain", GOOD, LOOPBACK, addrList({"::1", LOOPBACK}),
     "localhost", 0, 0, {"no connection to ::1 port PORT; trying the next address"}},
    {"no address answers", NOBODY, LOOPBACK, addrList({"::1", LOOPBACK}), "localhost", 0, -1,
     {"no connection to ::1 port PORT; trying the next address", "no connection to 127.0.0.1 port PORT"}},
};

TEST_F(TlsConnect, AddressesTriedInOrderIpv6Included)
{
    if (!haveIpv6Loopback())
        GTEST_SKIP() << "this host has no IPv6 loopback address (::1) to listen on";
    for (const auto& c : addressCases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.server, c.listenOn);
        ASSERT_TRUE(server.ready) << server.log();
        int fdsBefore = openFds();
        {
            TlsFiles files;
            ASSERT_EQ(cwmp_tlsFiles(PASSPHRASE, &files), 0);
            LogCapture log;
            int fd = 99;
            SSL* ssl = nullptr;
            SSL_CTX* ctx = nullptr;
            std::uint8_t tlsOut = 0xff;
            int rc =
                cwmp_connectAuth(&c.addrs, server.port, c.host, &fd, &ssl, &ctx, &files, c.useTls, &tlsOut);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(fd >= 0, rc == 0) << "a failed connect leaves no socket";
            if (rc == 0) {
                std::string line = ask(fd, &ssl, tlsOut);
                EXPECT_EQ(line.starts_with(SERVED), c.useTls == 1) << "first line: " << line;
            }
            std::vector<std::string> want;
            for (const auto& l : c.log)
                want.push_back(withPort(l, server.port));
            std::vector<std::string> got = texts(log);
            if (want.empty())
                EXPECT_TRUE(got.empty()) << "logged:\n" << joined(got);
            else
                EXPECT_TRUE(inOrder(got, want)) << "logged:\n"
                                                << joined(got) << "expected in order:\n"
                                                << joined(want);
            cwmp_destroySslRes(&ssl, &ctx);
            if (fd >= 0)
                close(fd);
        }
        EXPECT_EQ(openFds(), fdsBefore) << "a descriptor was left open";
    }
}

struct StartCase {
    const char* name;
    ServerSetup server;
    std::uint8_t tls; // as the ACS URL's scheme sets it
    int rc;
    std::uint8_t tlsAfter;
    bool served;
};

const StartCase startCases[] = {
    {"https on a port other than 443", GOOD, 1, 0, 1, true},
    {"http to a TLS port stays plain", GOOD, 0, 0, 0, false},
    {"https to a server of another CA", ROGUE, 1, -1, 0, false},
    {"nobody listening, https", NOBODY, 1, -1, 0, false},
    {"nobody listening, http", NOBODY, 0, -1, 0, false},
};

TEST_F(TlsConnect, StartConnectFollowsTheUserData)
{
    CpeMachine machine;
    for (const auto& c : startCases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.server);
        ASSERT_TRUE(server.ready) << server.log();
        bool failedBefore = HasFailure();
        int fdsBefore = openFds();
        {
            LogCapture log;
            cwmp_resetMachine(&machine);
            CwmpUserData u{};
            cwmp_linkMachine(&machine, &u);
            u.acsAddrs = addrList({LOOPBACK});
            std::strcpy(u.acsHost, "localhost");
            u.acsPort = server.port;
            u.tls = c.tls;
            std::strcpy(u.clientKeyPassphrase, PASSPHRASE);
            int rc = cwmp_startConnect(&u);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(u.tls, c.tlsAfter);
            HttpConn& conn = machine.conn;
            EXPECT_EQ(conn.socketfd >= 0, rc == 0);
            if (rc != 0) {
                EXPECT_EQ(conn.socketfd, -1);
            }
            EXPECT_EQ(conn.ssl != nullptr, rc == 0 && c.tlsAfter == 1);
            EXPECT_EQ(conn.sslCtx != nullptr, rc == 0 && c.tlsAfter == 1);
            if (rc == 0) {
                // Reads wait, with the receive time-out: the connection is blocking, before a send and after.
                EXPECT_EQ(fcntl(conn.socketfd, F_GETFL) & O_NONBLOCK, 0);
                std::string line = ask(conn.socketfd, &conn.ssl, u.tls);
                EXPECT_EQ(line.starts_with(SERVED), c.served) << "first line: " << line;
                EXPECT_EQ(fcntl(conn.socketfd, F_GETFL) & O_NONBLOCK, 0);
            }
            http_closeSocket(&conn);
        }
        EXPECT_EQ(openFds(), fdsBefore) << "a descriptor was left open";
        if (HasFailure() && !failedBefore)
            std::fprintf(stderr, "s_server said:\n%s", server.log().c_str());
    }
}

TEST_F(TlsConnect, StartConnectRefusesWithoutAddress)
{
    LogCapture log;
    CpeMachine machine;
    cwmp_resetMachine(&machine);
    CwmpUserData u{};
    cwmp_linkMachine(&machine, &u);
    u.tls = 1;
    EXPECT_EQ(cwmp_startConnect(&u), -1);
    EXPECT_EQ(machine.conn.socketfd, -1);
    EXPECT_EQ(cwmp_startConnect(nullptr), -1);
}

} // namespace
