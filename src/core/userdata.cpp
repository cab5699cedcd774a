#include "userdata.h"

#include "log.h"
#include "sys.h"
#include "net.h"
#include "events.h"
#include "options.h"
#include "timer.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <unistd.h>

CwmpUserData g_udata;
std::uint32_t g_dnsServer1 = 0, g_dnsServer2 = 0;

namespace {

constexpr int RESOLVE_TRIES = 3;
constexpr int START_DELAY_MAX = 30;
const InstanceStack ZERO_STACK{};
// Held while the connection-request settings are written or copied: the
// server thread reads them while the client loop may reload them.
std::mutex connReqLock;
// Held by the transaction thread for a whole session (see cwmp_beginSessionSettings).
std::mutex sessionLock;

// Copies a record's text field into dst. The store keeps these texts shorter
// than their fields; one that is not is refused whole, never cut.
template <std::size_t N, std::size_t M> void copyField(char (&dst)[N], const char (&src)[M])
{
    static_assert(N >= M);
    std::size_t len = strnlen(src, M);
    if (len >= N) {
        LOG_FAIL("a %zu-character setting does not fit its %zu-byte field", len, N);
        len = 0;
    }
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

template <std::size_t N, std::size_t M> bool fieldDiffers(const char (&have)[N], const char (&field)[M])
{
    std::size_t len = strnlen(field, M);
    return std::strlen(have) != len || std::memcmp(have, field, len) != 0;
}

// Step 5 of filling the user data: the connection-request address, port and path.
void loadConnReq(const ManagementServerRecord* r, CwmpUserData* u)
{
    char url[sizeof r->connReqUrl + 1];
    copyField(url, r->connReqUrl);
    char host[URL_HOST_SIZE] = "";
    std::uint16_t port = 0;
    char path[CONN_REQ_PATH_SIZE] = "";
    std::memset(&u->ipParamPath, 0, sizeof u->ipParamPath);
    u->connReqHost[0] = '\0';
    bool parsed = url[0] && cwmp_parseUrl(url, nullptr, host, &port, path, sizeof path) == 0 &&
                  std::strlen(host) < sizeof u->connReqHost;
    u->connReqPort = parsed && port ? port : r->connReqPort;
    if (parsed && path[0])
        std::strcpy(u->connReqPath, path);
    else
        copyField(u->connReqPath, r->connReqPath);
    if (!parsed)
        return;
    std::strcpy(u->connReqHost, host);
    buildPathDescFromIpAddr(u->connReqHost, &u->ipParamPath);
}

template <std::size_t N> void copyIfSet(char (&dst)[N], const char* src)
{
    if (src[0])
        std::snprintf(dst, N, "%s", src);
}

// A time for a record field of 32 unsigned bits (1970 to 2106). One that does
// not fit is kept as 0, "not known", which the TransferComplete reports as the
// unknown time: a wrapped time would report a wrong one.
std::uint32_t recordTime(std::int64_t seconds, const char* field)
{
    if (seconds < 0 || seconds > UINT32_MAX) {
        LOG_FAIL("%s %lld does not fit its record: kept as not known", field,
                 static_cast<long long>(seconds));
        return 0;
    }
    return static_cast<std::uint32_t>(seconds);
}

} // namespace

int cwmp_port_initUserdata(const ManagementServerRecord* r, CwmpUserData* u)
{
    if (!u)
        return 0;
    std::memset(static_cast<void*>(u), 0, sizeof *u);
    u->nextCwmpId = 1000;
    u->noMoreRequests = 1;
    u->useSoapHeader = 1;
    u->maxEnvelopes = 1;
    u->acsMaxEnvelopes = 1;
    CwmpCfgRecord cfg{};
    int ret = cfg_getObj("CWMP_CFG", &ZERO_STACK, sizeof cfg, &cfg);
    if (ret != 0) {
        LOG_FAIL("CWMP get CWMP_CFG objectt config failed, ret = %d", ret);
        return -1;
    }
    copyField(u->rebootCommandKey, cfg.rebootCommandKey);
    copyField(u->scheduleCommandKey, cfg.scheduleCommandKey);
    copyField(u->transferCommandKey, cfg.transferCommandKey);
    u->transferStartTime = cfg.transferStartTime;
    u->transferCompleteTime = cfg.transferCompleteTime;
    u->transferFaultCode = static_cast<std::int32_t>(cfg.transferFaultCode);
    u->persistedEvents = cfg.persistedEvents;

    u->enable = r->enable;
    copyField(u->acsUrl, r->url);
    copyField(u->acsUsername, r->username);
    copyField(u->acsPassword, r->password);
    {
        std::lock_guard<std::mutex> hold(connReqLock);
        loadConnReq(r, u);
        copyField(u->connReqUsername, r->connReqUsername);
        copyField(u->connReqPassword, r->connReqPassword);
        copyIfSet(u->connReqRealm, CONN_REQ_REALM);
        std::strcpy(u->connReqAlgorithm, "MD5");
        std::strcpy(u->connReqQop, "auth");
    }
    copyField(u->clientKeyPassphrase, r->clientKeyPassphrase);
    u->periodicInformEnable = r->periodicInformEnable;
    u->periodicInformInterval = r->periodicInformInterval;
    u->periodicInformTime = periodicReference(r->periodicInformTime);

    u->bootstrapPending = 0;
    return 0;
}

void cwmp_getConnReqSettings(const CwmpUserData* u, ConnReqSettings* out)
{
    std::lock_guard<std::mutex> hold(connReqLock);
    out->port = u->connReqPort;
    std::memcpy(out->path, u->connReqPath, sizeof out->path);
    std::memcpy(out->username, u->connReqUsername, sizeof out->username);
    std::memcpy(out->password, u->connReqPassword, sizeof out->password);
    std::memcpy(out->realm, u->connReqRealm, sizeof out->realm);
    std::memcpy(out->algorithm, u->connReqAlgorithm, sizeof out->algorithm);
    std::memcpy(out->qop, u->connReqQop, sizeof out->qop);
}

void cwmp_beginSessionSettings()
{
    sessionLock.lock();
}

void cwmp_endSessionSettings()
{
    sessionLock.unlock();
}

CwmpUserData* cwmp_init_userdata(const ManagementServerRecord* record)
{
    cwmp_port_initUserdata(record, &g_udata);
    cwmp_rememberUserData(&g_udata);
    return &g_udata;
}

void cwmp_markSettingsChanged(CwmpUserData* u)
{
    std::atomic_ref<std::uint8_t>(u->settingsPending).store(1);
}

bool cwmp_takeSettingsChanged(CwmpUserData* u)
{
    return std::atomic_ref<std::uint8_t>(u->settingsPending).exchange(0) == 1;
}

int cwmp_port_updateUserdate(CwmpUserData* u)
{
    static ManagementServerRecord r;
    if (!u || cfg_getObj("MANAGEMENT_SERVER", &ZERO_STACK, sizeof r, &r) != 0)
        return 0;
    u->enable = r.enable;
    // What a session uses changes only between sessions: during one (the
    // session lock held), the re-read is left for its end. Marked first: a
    // session that ended between the try and the mark would miss it; marked
    // before, either the session's end sees the mark, or the session has let
    // go of the lock and the try succeeds.
    cwmp_markSettingsChanged(u);
    std::unique_lock<std::mutex> session(sessionLock, std::try_to_lock);
    if (session.owns_lock()) {
        cwmp_takeSettingsChanged(u);
        {
            std::lock_guard<std::mutex> hold(connReqLock);
            if (fieldDiffers(u->connReqUsername, r.connReqUsername))
                copyField(u->connReqUsername, r.connReqUsername);
            if (fieldDiffers(u->connReqPassword, r.connReqPassword))
                copyField(u->connReqPassword, r.connReqPassword);
            loadConnReq(&r, u);
        }
        copyField(u->clientKeyPassphrase, r.clientKeyPassphrase);
        if (fieldDiffers(u->acsUrl, r.url) || !u->acsUrl[0]) {
            copyField(u->acsUrl, r.url);
            u->bootstrapPending = 1;
            // Kept at once: a restart before the next session must not lose it.
            u->persistedEvents |= EV_BOOTSTRAP;
            cwmp_port_saveReboot(u, 0);
        }
        if (fieldDiffers(u->acsUsername, r.username))
            copyField(u->acsUsername, r.username);
        if (fieldDiffers(u->acsPassword, r.password))
            copyField(u->acsPassword, r.password);
    }
    std::int64_t time = periodicReference(r.periodicInformTime);
    if (r.periodicInformEnable != u->periodicInformEnable || r.periodicInformInterval != u->periodicInformInterval ||
        time != u->periodicInformTime) {
        u->periodicInformEnable = r.periodicInformEnable;
        u->periodicInformInterval = r.periodicInformInterval;
        u->periodicInformTime = time;
        cwmp_mgmtSrvInformInterval(&r);
    }
    cwmpinit_logSoap(r.optionFlags & OPT_LOG_SOAP);
    cwmpinit_disConReqAuth(r.optionFlags & OPT_DIS_CONN_REQ_AUTH);
    cwmpinit_sendGetRPC(r.optionFlags & OPT_SEND_GET_RPC);
    return 0;
}

namespace {

void clearAcsTarget(CwmpUserData* u)
{
    std::strcpy(u->acsPath, "/");
    u->acsPort = 80;
    u->acsHost[0] = '\0';
    u->acsAddrs.count = 0; // no connection to the last target when the new one fails
    u->tls = 0;
}

// The debug line naming the ACS target, when it differs from the one logged
// last: every session sets the target again, nearly always to the same one,
// and a line a session would be a write for nothing.
void logAcsTarget(const CwmpUserData* u)
{
    static std::mutex lock;
    static char last[URL_HOST_SIZE + ACS_PATH_SIZE + 48];
    char line[sizeof last];
    std::snprintf(line, sizeof line, "ACS host %s, port %u, path %s%s", u->acsHost, u->acsPort, u->acsPath,
                  u->tls ? ", TLS" : "");
    std::lock_guard<std::mutex> hold(lock);
    if (std::strcmp(line, last) == 0)
        return;
    std::memcpy(last, line, sizeof last);
    LOG_DEBUG("%s", line);
}

// Points the session at url: host, port, path and TLS, the host resolved. 0 or -1.
int setAcsTarget(CwmpUserData* u, const char* url)
{
    clearAcsTarget(u);
    if (strncasecmp(url, "https:", 6) == 0) { // schemes are compared without case
        u->acsPort = 443;
        u->tls = 1; // an https URL speaks TLS on any port
    }
    const char* sep = std::strstr(url, "://");
    const char* host = nullptr;
    const char* rest = nullptr;
    long found = cwmp_urlHost(sep ? sep + 3 : url, ":/?", &host, &rest);
    if (found < 0) {
        LOG_FAIL("bad IPv6 address in ACS URL %s", url);
        return -1;
    }
    std::size_t hostLen = static_cast<std::size_t>(found);
    if (hostLen >= sizeof u->acsHost) {
        // A cut host would reach another server.
        LOG_FAIL("ACS host of %zu characters is longer than %zu: %.*s", hostLen, sizeof u->acsHost - 1,
                 static_cast<int>(hostLen), host);
        return -1;
    }
    // An IPv6 address is kept without its brackets: it is resolved, checked
    // against the certificate and used for cookies as an address; the Host
    // header puts the brackets back.
    std::memcpy(u->acsHost, host, hostLen);
    u->acsHost[hostLen] = '\0';
    if (*rest == ':') {
        // A port that wrapped or defaulted would reach another server: refused instead.
        char* end = nullptr;
        long port = std::strtol(rest + 1, &end, 10);
        if (end == rest + 1 || (*end && *end != '/' && *end != '?') || port < 1 || port > UINT16_MAX) {
            LOG_FAIL("bad ACS port in URL %s", url);
            return -1;
        }
        u->acsPort = static_cast<std::uint16_t>(port);
        rest = end;
    }
    if (*rest == '?')
        std::snprintf(u->acsPath, sizeof u->acsPath, "/%s", rest);
    else if (*rest && std::snprintf(u->acsPath, sizeof u->acsPath, "%s", rest) >= static_cast<int>(sizeof u->acsPath)) {
        LOG_FAIL("ACS path longer than %zu characters: %s", sizeof u->acsPath - 1, url);
        return -1;
    }
    if (cwmp_getHostByName(u->acsHost, &u->acsAddrs) == 0) {
        LOG_FAIL("hostGetByName \"%s\" unsuccessfully.", u->acsHost);
        return -1;
    }
    logAcsTarget(u);
    return 0;
}

} // namespace

int cwmp_parseAcsInfo(CwmpUserData* u)
{
    if (!u) {
        LOG_FAIL("user data is NULL! return!!!");
        return -1;
    }
    if (!u->acsUrl[0]) {
        clearAcsTarget(u);
        LOG_FAIL("empty ACS URL! return!!!");
        return -1;
    }
    return setAcsTarget(u, u->acsUrl);
}

int cwmp_redirectAcs(CwmpUserData* u, const char* location)
{
    if (location[0] == '/' && location[1] != '/') { // a path on the same server
        if (std::strlen(location) >= sizeof u->acsPath) {
            LOG_FAIL("redirect path too long: %s", location);
            return -1;
        }
        std::strcpy(u->acsPath, location);
        return 0;
    }
    if (strncasecmp(location, "http://", 7) != 0 && strncasecmp(location, "https://", 8) != 0) {
        LOG_FAIL("redirect to \"%s\" not followed: not an http or https URL", location);
        return -1;
    }
    return setAcsTarget(u, location);
}

std::uint32_t cwmp_getHostByName(const char* host, NetAddrList* out)
{
    out->count = 0;
    if (!host) {
        LOG_FAIL("NULL pHostName in cwmp_getHostByName");
        return 0;
    }
    std::uint32_t count = net_resolveHost(host, g_dnsServer1, RESOLVE_TRIES, out);
    return count ? count : net_resolveHost(host, g_dnsServer2, RESOLVE_TRIES, out);
}

namespace {

// Finds the first instance of a record object whose address field equals ip.
template <class Record, std::size_t N>
bool findInstance(const char* object, const char* ip, char (Record::*address)[N], Record* out, InstanceStack* at)
{
    *at = InstanceStack{};
    while (cfg_getNextObj(object, at, sizeof(Record), out) == 0)
        if (!ip || (strnlen(out->*address, N) == std::strlen(ip) && std::strncmp(out->*address, ip, N) == 0))
            return true;
    return false;
}

void setDescriptor(PathDescriptor* d, const char* object, const InstanceStack& at, const char* param)
{
    d->oid = cfg_oidFromString(object);
    d->stack = at;
    std::snprintf(d->name, sizeof d->name, "%s", param);
}

} // namespace

int buildPathDescFromIpAddr(const char* ip, PathDescriptor* d)
{
    std::memset(d, 0, sizeof *d);
    static LanIpIntfRecord lan;
    static WanIpConnRecord wanIp;
    static WanPppConnRecord wanPpp;
    InstanceStack at{};
    char dns[sizeof wanIp.dnsServers + 1];
    if (std::strcmp(ip, "127.0.0.1") == 0 && findInstance("LAN_IP_INTF", nullptr, &LanIpIntfRecord::ipAddress, &lan, &at)) {
        setDescriptor(d, "LAN_IP_INTF", at, "IPInterfaceIPAddress");
        return updateDnsServers("0.0.0.0,0.0.0.0");
    }
    if (findInstance("WAN_IP_CONN", ip, &WanIpConnRecord::externalIpAddress, &wanIp, &at)) {
        setDescriptor(d, "WAN_IP_CONN", at, "ExternalIPAddress");
        copyField(dns, wanIp.dnsServers);
        return updateDnsServers(dns);
    }
    if (findInstance("WAN_PPP_CONN", ip, &WanPppConnRecord::externalIpAddress, &wanPpp, &at)) {
        setDescriptor(d, "WAN_PPP_CONN", at, "ExternalIPAddress");
        copyField(dns, wanPpp.dnsServers);
        return updateDnsServers(dns);
    }
    if (findInstance("LAN_IP_INTF", ip, &LanIpIntfRecord::ipAddress, &lan, &at)) {
        setDescriptor(d, "LAN_IP_INTF", at, "IPInterfaceIPAddress");
        return updateDnsServers("192.168.1.1,0.0.0.0");
    }
    LOG_FAIL("could not find fullpath for %s", ip);
    return -1;
}

int updateDnsServers(const char* list)
{
    if (!list)
        return -1;
    std::uint32_t first = 0, second = 0;
    if (net_parseDnsList(list, &first, &second) != 0) {
        LOG_FAIL("parse dns %s failed.", list);
        return -1;
    }
    g_dnsServer1 = first;
    g_dnsServer2 = second;
    return 0;
}

int cwmp_port_setParamKey(const char* key)
{
    if (!key)
        return 0;
    static ManagementServerRecord r;
    int ret = cfg_getObj("MANAGEMENT_SERVER", &ZERO_STACK, sizeof r, &r);
    if (ret != 0)
        return ret;
    std::size_t len = std::strlen(key);
    if (len > sizeof r.parameterKey) { // never cut: a cut key names another configuration
        LOG_FAIL("ParameterKey of %zu characters is longer than %zu", len, sizeof r.parameterKey);
        return CFG_ERR_VALUE;
    }
    std::memset(r.parameterKey, 0, sizeof r.parameterKey);
    std::memcpy(r.parameterKey, key, len);
    return cfg_setObj("MANAGEMENT_SERVER", &ZERO_STACK, &r, CFG_REQ_ACS);
}

std::uint32_t cwmp_port_bootEvents(CwmpUserData* u)
{
    CwmpCfgRecord cfg{};
    if (cfg_getObj("CWMP_CFG", &ZERO_STACK, sizeof cfg, &cfg) != 0)
        return EV_BOOT;
    std::uint32_t events = EV_BOOT | (cfg.persistedEvents & EV_BOOTSTRAP);
    std::unique_lock<std::mutex> session(sessionLock, std::try_to_lock);
    if ((events & EV_BOOTSTRAP) && session.owns_lock())
        u->persistedEvents |= EV_BOOTSTRAP;
    return events;
}

int cwmp_port_saveReboot(CwmpUserData* u, int reboot)
{
    if (!u)
        return 0;
    CwmpCfgRecord cfg{};
    int ret = cfg_getObj("CWMP_CFG", &ZERO_STACK, sizeof cfg, &cfg);
    if (ret != 0) {
        LOG_FAIL("Get CWMP APP config failed, ret = %d", ret);
    } else {
        std::memcpy(cfg.rebootCommandKey, u->rebootCommandKey, sizeof cfg.rebootCommandKey);
        std::memcpy(cfg.scheduleCommandKey, u->scheduleCommandKey, sizeof cfg.scheduleCommandKey);
        std::memcpy(cfg.transferCommandKey, u->transferCommandKey, sizeof cfg.transferCommandKey);
        cfg.transferStartTime = recordTime(u->transferStartTime, "TransferStartTime");
        cfg.transferCompleteTime = recordTime(u->transferCompleteTime, "TransferCompleteTime");
        cfg.transferFaultCode = static_cast<std::uint32_t>(u->transferFaultCode);
        cfg.persistedEvents = u->persistedEvents;
        ret = cfg_setObj("CWMP_CFG", &ZERO_STACK, &cfg, CFG_REQ_ACS);
        if (ret != 0)
            LOG_FAIL("Set CWMP APP config failed, ret = %d", ret);
    }
    // A reboot the ACS was told of happens, saved state or not.
    if (reboot) {
        cfg_action("ACT_REBOOT", &ZERO_STACK);
        std::exit(0);
    }
    return ret;
}

int cwmp_saveReboot(CwmpUserData* u, int reboot)
{
    if (!u)
        return 0;
    constexpr std::uint32_t LASTING_EVENTS = 0x3c8c; // 2 PERIODIC, 3 SCHEDULED, 7 TRANSFER COMPLETE, M events
    if (u->session.unreportedEvents)
        u->persistedEvents |= u->session.unreportedEvents(u) & LASTING_EVENTS;
    return cwmp_port_saveReboot(u, reboot);
}

void cwmp_port_factoryresetReboot()
{
    cfg_action("ACT_FACTORY_RESET", &ZERO_STACK);
    cfg_action("ACT_REBOOT", &ZERO_STACK);
    std::exit(0);
}

void cwmpinit_delayStart(CwmpUserData* u)
{
    // The delay spreads the first sessions of many devices that start together, so it is drawn from
    // the kernel: a seed of the clock and the process id is the same on devices that boot alike.
    int delay = static_cast<int>(sys_random32() % START_DELAY_MAX);
    // Read by the client loop's tick: one atomic byte.
    std::atomic_ref<std::uint8_t>(u->startDelay).store(static_cast<std::uint8_t>(delay ? delay : START_DELAY_MAX));
}
