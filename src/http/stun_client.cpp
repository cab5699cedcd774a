// The "cwmpStun" thread: the UDP connection-request socket, the STUN
// Binding transactions that learn and keep its NAT binding, and the UDP
// connection requests that come to it.
#include "stun_client.h"

#include "cfg.h"
#include "log.h"
#include "stun.h"
#include "sys.h"
#include "udp_connreq.h"
#include "url.h"
#include "userdata.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t TEXT_SIZE = 257;   // the STUN parameters are string(256)
constexpr std::size_t ADDR_TEXT_SIZE = 64; // "[IPv6]:port"
constexpr const char* MS = "InternetGatewayDevice.ManagementServer.";

// What the thread reads of ManagementServer.
struct StunSettings {
    bool enable;
    char server[TEXT_SIZE]; // STUNServerAddress, else the ACS URL's host
    std::uint16_t serverPort;
    char username[TEXT_SIZE];
    char password[TEXT_SIZE];
    std::int64_t minKeepAlive;
    std::int64_t maxKeepAlive; // -1: no maximum
    std::int64_t notifyLimit;
    std::uint16_t port;        // the connection-request port, for UDP too
};

struct StunClient {
    StunSettings s;
    bool loaded;
    std::int64_t nextSettingsMs;
    int fd; // -1: no socket
    int family;
    sockaddr_storage server;
    socklen_t serverLen;
    // The Binding transaction in flight.
    bool inFlight;
    std::uint8_t txid[STUN_TXID_SIZE];
    int sent;
    std::int64_t nextSendMs;
    std::int64_t nextBindingMs;
    int authAnswers;
    bool sentCredentials;
    // The long-term mechanism, once a server asked for it with a 401.
    char realm[STUN_TEXT_MAX + 1];
    char nonce[STUN_TEXT_MAX + 1];
    std::uint8_t key[16];
    bool longTerm;
    bool unsignedProbe; // the next request goes without credentials, to draw the long-term challenge
    // The binding.
    bool bindingChange;                 // the next request says the binding changed
    char learned[ADDR_TEXT_SIZE];       // the last mapped address learned
    char toReport[ADDR_TEXT_SIZE];      // waiting for the notification limit
    bool reportPending;
    bool nat;
    std::int64_t reportedMs;
    bool reportedOnce;
    UdpConnReqHistory history;
    // Dropped datagrams, logged at a bounded rate.
    std::int64_t dropLoggedMs;
    unsigned dropped;
    bool dropLogged;
};
StunClient theClient;

int readParam(const char* name, char* buf, std::size_t size)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s%s", MS, name);
    PathDescriptor d;
    buf[0] = '\0';
    if (cfg_pathToDescriptor(path, &d) != 0 || cfg_getParamText(&d, size, buf) != 0) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

std::int64_t readNumber(const char* name, std::int64_t fallback)
{
    char text[24];
    if (readParam(name, text, sizeof text) != 0 || !text[0])
        return fallback;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    return *end ? fallback : v;
}

// The ACS URL's host: the STUN server when STUNServerAddress is empty.
// Split again only when the URL changed: a URL that does not split is
// logged once, not at every look at the settings. The STUN thread alone
// calls it.
void acsHost(char (&out)[TEXT_SIZE])
{
    static char lastUrl[TEXT_SIZE];
    static char lastHost[TEXT_SIZE];
    char url[TEXT_SIZE];
    if (readParam("URL", url, sizeof url) == 0 && std::strcmp(url, lastUrl) != 0) {
        char host[URL_HOST_SIZE];
        char path[TEXT_SIZE];
        std::uint16_t port = 0;
        std::memcpy(lastUrl, url, sizeof lastUrl);
        bool ok = cwmp_parseUrl(url, nullptr, host, &port, path, sizeof path) == 0;
        std::snprintf(lastHost, sizeof lastHost, "%s", ok ? host : "");
    }
    std::memcpy(out, lastHost, sizeof out);
}

void readSettings(const CwmpUserData* u, StunSettings* s)
{
    *s = StunSettings{};
    char flag[8];
    readParam("STUNEnable", flag, sizeof flag);
    s->enable = std::strcmp(flag, "true") == 0 || std::strcmp(flag, "1") == 0;
    readParam("STUNServerAddress", s->server, sizeof s->server);
    if (!s->server[0] && s->enable)
        acsHost(s->server);
    s->serverPort = static_cast<std::uint16_t>(readNumber("STUNServerPort", 3478));
    readParam("STUNUsername", s->username, sizeof s->username);
    readParam("STUNPassword", s->password, sizeof s->password);
    s->minKeepAlive = readNumber("STUNMinimumKeepAlivePeriod", 30);
    s->maxKeepAlive = readNumber("STUNMaximumKeepAlivePeriod", -1);
    s->notifyLimit = readNumber("UDPConnectionRequestAddressNotificationLimit", 0);
    ConnReqSettings cr;
    cwmp_getConnReqSettings(u, &cr);
    OPENSSL_cleanse(cr.password, sizeof cr.password);
    s->port = cr.port;
}

// What needs a new socket or a new transaction when it changes (the
// keep-alive periods and the notification limit apply as they are).
bool sameEndpoint(const StunSettings& a, const StunSettings& b)
{
    return a.enable == b.enable && a.serverPort == b.serverPort && a.port == b.port &&
           std::strcmp(a.server, b.server) == 0 && std::strcmp(a.username, b.username) == 0 &&
           std::strcmp(a.password, b.password) == 0;
}

// The wait between Binding transactions: the minimum keep-alive period
// keeps the NAT's mapping alive, unless a maximum below it is set.
std::int64_t keepAliveMs(const StunSettings& s)
{
    std::int64_t period = s.minKeepAlive;
    if (s.maxKeepAlive > 0 && s.maxKeepAlive < period)
        period = s.maxKeepAlive;
    return (period < 1 ? 1 : period) * 1000;
}

void closeSocket(StunClient* c)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    c->inFlight = false;
}

// The UDP socket on the connection-request port of every local address:
// IPv6 taking IPv4 too where the host has IPv6, else IPv4. -1 after one log line.
int openSocket(std::uint16_t port, int* family)
{
    int off = 0;
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
            bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
            *family = AF_INET6;
            return fd;
        }
        close(fd);
    }
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        LOG_FAIL("UDP connection-request socket: port %u: %s", port, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *family = AF_INET;
    return fd;
}

// The STUN server's address, as the socket's family sends to it (IPv4 as
// v4-mapped on an IPv6 socket). false after one log line.
bool resolveServer(StunClient* c)
{
    if (!c->s.server[0]) {
        LOG_FAIL("STUN: no server (STUNServerAddress and the ACS URL give no host)");
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = c->family == AF_INET6 ? AF_INET6 : AF_INET;
    hints.ai_flags = c->family == AF_INET6 ? (AI_V4MAPPED | AI_ALL) : 0;
    char port[8];
    std::snprintf(port, sizeof port, "%u", c->s.serverPort);
    addrinfo* res = nullptr;
    int rc = getaddrinfo(c->s.server, port, &hints, &res);
    if (rc != 0 || !res) {
        LOG_FAIL("STUN: server %s: %s", c->s.server, gai_strerror(rc));
        return false;
    }
    std::memcpy(&c->server, res->ai_addr, res->ai_addrlen);
    c->serverLen = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// Applies the settings read: a new socket and a transaction at once when
// what they talk to changed.
void applySettings(StunClient* c, const StunSettings& s, std::int64_t now)
{
    bool same = c->loaded && sameEndpoint(c->s, s);
    bool wasOn = c->loaded && c->s.enable;
    c->s = s;
    c->loaded = true;
    if (same)
        return;
    closeSocket(c);
    c->longTerm = false;
    c->unsignedProbe = false;
    if (!s.enable) {
        if (wasOn)
            LOG_NOTE("STUN off: no UDP connection-request socket");
        return;
    }
    c->fd = openSocket(s.port, &c->family);
    if (c->fd < 0)
        return;
    LOG_NOTE("STUN on: server %s port %u, UDP connection requests on port %u", s.server, s.serverPort, s.port);
    c->nextBindingMs = now;
}

// A text parameter's value as "Name=value\n" appended to line.
void addLine(char* line, std::size_t size, const char* name, const char* value)
{
    std::size_t used = std::strlen(line);
    std::snprintf(line + used, size - used, "%s=%s\n", name, value);
}

// Writes UDPConnectionRequestAddress (and NATDetected) as the device: the
// store marks the change and, its notification being active, tells the
// agent, whose next Inform carries "4 VALUE CHANGE".
void report(StunClient* c, std::int64_t now)
{
    char line[2 * ADDR_TEXT_SIZE + 96] = "";
    addLine(line, sizeof line, "UDPConnectionRequestAddress", c->toReport);
    addLine(line, sizeof line, "NATDetected", c->nat ? "true" : "false");
    InstanceStack zero{};
    int rc = cfg_setInstance(CFG_REQ_DEVICE, "MANAGEMENT_SERVER", &zero, line, 2);
    if (rc != 0 && rc != CFG_REBOOT_NEEDED) {
        LOG_FAIL("STUN: storing the binding %s failed (code %d)", c->toReport, rc);
        return;
    }
    LOG_NOTE("STUN: UDP connection-request address %s (NAT %s)", c->toReport, c->nat ? "detected" : "not detected");
    c->reportPending = false;
    c->reportedOnce = true;
    c->reportedMs = now;
}

// When the pending report may go out: UDPConnectionRequestAddressNotificationLimit
// seconds after the last one.
std::int64_t reportDueMs(const StunClient* c)
{
    return c->reportedOnce ? c->reportedMs + c->s.notifyLimit * 1000 : 0;
}

// The socket's own address towards the server: a connected socket of the
// same family tells it without sending anything.
bool localAddress(const StunClient* c, StunAddress* out)
{
    int fd = socket(c->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&c->server), c->serverLen) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok)
        return false;
    *out = StunAddress{};
    out->port = c->s.port;
    if (local.ss_family == AF_INET) {
        out->family = AF_INET;
        std::memcpy(out->addr, &reinterpret_cast<const sockaddr_in&>(local).sin_addr, 4);
        return true;
    }
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        out->family = AF_INET;
        std::memcpy(out->addr, a6.s6_addr + 12, 4);
    } else {
        out->family = AF_INET6;
        std::memcpy(out->addr, a6.s6_addr, 16);
    }
    return true;
}

// A mapped address learned: NATDetected, the report (now, or once the
// notification limit allows), and BINDING-CHANGE on the next request when
// it differs from the last binding.
void learned(StunClient* c, const StunAddress& mapped, std::int64_t now)
{
    char text[ADDR_TEXT_SIZE];
    if (cwmp_stunAddressText(mapped, text, sizeof text) < 0)
        return;
    StunAddress local;
    bool nat = !localAddress(c, &local) || local.family != mapped.family || local.port != mapped.port ||
               std::memcmp(local.addr, mapped.addr, mapped.family == AF_INET ? 4 : 16) != 0;
    bool changed = std::strcmp(text, c->learned) != 0 || nat != c->nat;
    if (std::strcmp(text, c->learned) != 0 && c->learned[0]) {
        c->bindingChange = true; // tell the server at once, with the new binding's request
        c->nextBindingMs = now;
    }
    std::snprintf(c->learned, sizeof c->learned, "%s", text);
    c->nat = nat;
    if (!changed)
        return;
    std::snprintf(c->toReport, sizeof c->toReport, "%s", text);
    c->reportPending = true;
}

void newTxid(StunClient* c)
{
    if (RAND_bytes(c->txid, sizeof c->txid) != 1)
        for (std::uint8_t& b : c->txid) // a transaction ID need not be secret, only unlikely to repeat
            b = static_cast<std::uint8_t>(std::rand());
}

// Sends the transaction's request (again). false when it could not be written.
bool sendRequest(StunClient* c)
{
    StunBindingRequest req{};
    std::memcpy(req.txid, c->txid, sizeof req.txid);
    req.bindingChange = c->bindingChange;
    c->sentCredentials = c->s.username[0] != '\0' && !c->unsignedProbe;
    if (c->sentCredentials) {
        req.username = c->s.username;
        if (c->longTerm) {
            req.realm = c->realm;
            req.nonce = c->nonce;
            req.key = c->key;
            req.keyLen = sizeof c->key;
        } else {
            req.key = reinterpret_cast<const std::uint8_t*>(c->s.password);
            req.keyLen = std::strlen(c->s.password);
        }
    }
    std::uint8_t msg[STUN_MESSAGE_MAX];
    int len = cwmp_stunWriteBindingRequest(req, msg, sizeof msg);
    if (len < 0) {
        LOG_FAIL("STUN: the Binding Request does not fit %zu bytes (username too long?)", sizeof msg);
        return false;
    }
    // A failed send (no route yet) is retried like a lost datagram.
    sendto(c->fd, msg, static_cast<std::size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&c->server),
           c->serverLen);
    return true;
}

// Ends the transaction; the next starts a keep-alive period after this one started.
void endTransaction(StunClient* c)
{
    c->inFlight = false;
}

void startTransaction(StunClient* c, std::int64_t now)
{
    c->nextBindingMs = now + keepAliveMs(c->s);
    if (!resolveServer(c))
        return;
    newTxid(c);
    c->sent = 0;
    c->authAnswers = 0;
    c->inFlight = true;
    c->nextSendMs = now;
}

// The retransmission of RFC 5389 7.2.1: waits of RTO, 2 RTO, 4 RTO... for
// STUN_REQUESTS requests, the last waited for STUN_LAST_WAIT_RTO * RTO.
void retransmit(StunClient* c, std::int64_t now)
{
    if (c->sent == STUN_REQUESTS) {
        LOG_FAIL("STUN: no answer from %s port %u to %d Binding Requests", c->s.server, c->s.serverPort, c->sent);
        c->inFlight = false;
        return;
    }
    if (!sendRequest(c)) {
        c->inFlight = false;
        return;
    }
    ++c->sent;
    c->nextSendMs = now + (c->sent == STUN_REQUESTS ? STUN_LAST_WAIT_RTO * STUN_RTO_MS : STUN_RTO_MS << (c->sent - 1));
}

// A 401 or 438 error answer: the credentials again, the long-term way when
// the server gave a realm and a nonce (RFC 5389 10.2.3). true when the
// transaction goes on.
bool answerChallenge(StunClient* c, const StunMessage& m, std::int64_t now)
{
    if (!c->s.username[0]) {
        LOG_FAIL("STUN: server %s wants credentials and STUNUsername is empty", c->s.server);
        return false;
    }
    if (++c->authAnswers > STUN_AUTH_RETRIES || !m.realm[0] || !m.nonce[0]) {
        LOG_FAIL("STUN: server %s refused the credentials of %s (error %d)", c->s.server, c->s.username, m.errorCode);
        return false;
    }
    std::snprintf(c->realm, sizeof c->realm, "%s", m.realm);
    std::snprintf(c->nonce, sizeof c->nonce, "%s", m.nonce);
    if (cwmp_stunLongTermKey(c->s.username, c->realm, c->s.password, c->key) != 0) {
        LOG_FAIL("STUN: no MD5 for the long-term key");
        return false;
    }
    c->longTerm = true;
    c->unsignedProbe = false;
    newTxid(c); // a new request: a new transaction
    c->sent = 0;
    c->nextSendMs = now;
    return true;
}

// A server of the long-term mechanism refuses USERNAME without REALM and
// NONCE with a 400 (RFC 5389 10.2.2): ask once without credentials, and
// answer the 401 that draws.
void drawChallenge(StunClient* c, std::int64_t now)
{
    c->unsignedProbe = true;
    newTxid(c);
    c->sent = 0;
    c->nextSendMs = now;
}

// An answer to the transaction in flight (any other is stale and ignored).
void onAnswer(StunClient* c, const std::uint8_t* data, std::size_t len, std::int64_t now)
{
    const std::uint8_t* key = nullptr;
    std::size_t keyLen = 0;
    if (c->sentCredentials) {
        key = c->longTerm ? c->key : reinterpret_cast<const std::uint8_t*>(c->s.password);
        keyLen = c->longTerm ? sizeof c->key : std::strlen(c->s.password);
    }
    StunMessage m;
    if (cwmp_stunParse(data, len, key, keyLen, &m) != StunParse::Ok || !c->inFlight ||
        std::memcmp(m.txid, c->txid, sizeof c->txid) != 0)
        return;
    if (m.type == STUN_BINDING_ERROR && (m.errorCode == 401 || m.errorCode == 438)) {
        if (!answerChallenge(c, m, now))
            endTransaction(c);
        return;
    }
    if (m.type == STUN_BINDING_ERROR && m.errorCode == 400 && c->sentCredentials && !c->longTerm &&
        !c->unsignedProbe) {
        drawChallenge(c, now);
        return;
    }
    // RFC 5389 10.1.3/10.2.3: an answer to a signed request must be signed alike.
    if (c->sentCredentials && m.type != STUN_BINDING_ERROR && !(m.hasIntegrity && m.integrityOk)) {
        LOG_FAIL("STUN: answer from %s without a valid MESSAGE-INTEGRITY: dropped", c->s.server);
        return;
    }
    if (m.type != STUN_BINDING_SUCCESS || m.mapped.family == 0) {
        LOG_FAIL("STUN: server %s answered error %d without a mapped address", c->s.server, m.errorCode);
        endTransaction(c);
        return;
    }
    bool announced = c->bindingChange;
    endTransaction(c);
    if (announced)
        c->bindingChange = false;
    learned(c, m.mapped, now);
}

// Counts a dropped datagram, with one log line at most every
// STUN_DROP_LOG_INTERVAL_MS however many come.
void noteDropped(StunClient* c, const char* why, std::int64_t now)
{
    ++c->dropped;
    if (c->dropLogged && now - c->dropLoggedMs < STUN_DROP_LOG_INTERVAL_MS)
        return;
    LOG_FAIL("UDP connection request dropped: %s (%u in all since the last such line)", why, c->dropped);
    c->dropLogged = true;
    c->dropLoggedMs = now;
    c->dropped = 0;
}

void onRequest(StunClient* c, CwmpUserData* u, const char* data, std::size_t len, std::int64_t now)
{
    ConnReqSettings cr;
    cwmp_getConnReqSettings(u, &cr);
    UdpConnReqVerdict v = cwmp_judgeUdpConnReq(data, len, cr.username, cr.password, &c->history);
    OPENSSL_cleanse(cr.password, sizeof cr.password);
    if (v != UdpConnReqVerdict::Accepted) {
        noteDropped(c, cwmp_udpConnReqVerdictName(v), now);
        return;
    }
    LOG_NOTE("UDP connection request accepted (id %s)", c->history.id);
    // The TCP server's way to the session loop: the event, coalesced with
    // any not yet reported.
    if (u->session.connectionRequested)
        u->session.connectionRequested(u);
}

// Reads every datagram waiting: STUN answers and connection requests.
void readWaiting(StunClient* c, CwmpUserData* u, std::int64_t now)
{
    for (;;) {
        char buf[UDP_CONN_REQ_MAX + 1];
        ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        std::size_t len = static_cast<std::size_t>(n); // the datagram's whole length (MSG_TRUNC)
        if (len > UDP_CONN_REQ_MAX) {
            noteDropped(c, "oversize", now);
            continue;
        }
        StunMessage probe;
        auto bytes = reinterpret_cast<const std::uint8_t*>(buf);
        if (cwmp_stunParse(bytes, len, nullptr, 0, &probe) != StunParse::NotStun)
            onAnswer(c, bytes, len, now);
        else
            onRequest(c, u, buf, len, now);
        OPENSSL_cleanse(buf, sizeof buf);
    }
}

// Milliseconds until the next thing to do.
int waitMs(const StunClient* c, std::int64_t now)
{
    std::int64_t next = c->nextSettingsMs;
    if (c->fd >= 0) {
        std::int64_t due = c->inFlight ? c->nextSendMs : c->nextBindingMs;
        next = due < next ? due : next;
        if (c->reportPending && reportDueMs(c) < next)
            next = reportDueMs(c);
    }
    return next > now ? static_cast<int>(next - now) : 0;
}

void stunRound(StunClient* c, CwmpUserData* u)
{
    std::int64_t now = sys_nowMs();
    // What the ACS set takes effect after its session, as the other
    // ManagementServer settings do.
    if (now >= c->nextSettingsMs) {
        c->nextSettingsMs = now + STUN_SETTINGS_POLL_MS;
        if (!c->loaded || !u->session.busy || !u->session.busy(u)) {
            StunSettings s;
            readSettings(u, &s);
            applySettings(c, s, now);
            OPENSSL_cleanse(&s, sizeof s);
        }
    }
    if (c->fd >= 0) {
        if (!c->inFlight && now >= c->nextBindingMs)
            startTransaction(c, now);
        if (c->inFlight && now >= c->nextSendMs)
            retransmit(c, now);
        if (c->reportPending && now >= reportDueMs(c))
            report(c, now);
    }
    pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, c->fd >= 0 ? 1 : 0, waitMs(c, sys_nowMs())) > 0 && (p.revents & POLLIN))
        readWaiting(c, u, sys_nowMs());
}

} // namespace

void* cwmp_stunClient(void* userData)
{
    auto* u = static_cast<CwmpUserData*>(userData);
    StunClient* c = &theClient;
    c->fd = -1;
    // The binding reported before a restart: a new one is a change.
    readParam("UDPConnectionRequestAddress", c->learned, sizeof c->learned);
    char flag[8];
    readParam("NATDetected", flag, sizeof flag);
    c->nat = std::strcmp(flag, "true") == 0 || std::strcmp(flag, "1") == 0;
    for (;;)
        stunRound(c, u);
}
