// The agent's settings, persisted state and per-session values: one
// process-wide record, g_udata, filled from the configuration store.
#pragma once

#include "cfg.h"
#include "net.h"
#include "records.h"
#include "url.h"

#include <cstddef>
#include <cstdint>

struct CpeMachine;
struct CwmpUserData;
struct HttpConn;
struct TextSpill;

// What the layers below the session engine may ask of the running session,
// filled in by the session engine when it links its machine; all null without one.
struct SessionHooks {
    std::uint32_t (*unreportedEvents)(const CwmpUserData* u); // raised and not yet reported
    bool (*busy)(const CwmpUserData* u);                       // a session runs
    void (*connectionRequested)(CwmpUserData* u);              // raises "6 CONNECTION REQUEST"
    void (*raiseEvents)(CwmpUserData* u, std::uint32_t bits);  // events for the next session
    void (*hold)(CwmpUserData* u, bool on);                    // keeps sessions back (a transfer runs)
};

constexpr std::size_t TRANSFER_TEXT_SIZE = 256;
constexpr std::size_t FILE_TYPE_SIZE = 64;

// The one pending Download or Upload, filled from the ACS's request and read
// by the transfer thread once the session that accepted it has ended.
struct TransferInfo {
    char commandKey[33];
    char fileType[FILE_TYPE_SIZE];
    char url[TRANSFER_TEXT_SIZE];
    char username[TRANSFER_TEXT_SIZE];
    char password[TRANSFER_TEXT_SIZE];
    std::uint32_t fileSize; // a download's FileSize; an upload's DelaySeconds
    char targetFileName[TRANSFER_TEXT_SIZE];
    std::uint32_t delaySeconds;
    char successUrl[TRANSFER_TEXT_SIZE];
    char failureUrl[TRANSFER_TEXT_SIZE];
};

constexpr std::size_t CWMP_ID_SIZE = 64;
constexpr std::size_t COMMAND_KEY_SIZE = 33; // 32 characters and a NUL
constexpr std::size_t ACS_URL_SIZE = 256;
constexpr std::size_t CREDENTIAL_SIZE = 256;
constexpr std::size_t CONN_REQ_PATH_SIZE = 16;
constexpr std::size_t IP_TEXT_SIZE = NET_ADDR_TEXT_SIZE; // an IPv4 or IPv6 address as text
constexpr std::size_t DIGEST_FIELD_SIZE = 64;
constexpr std::size_t ACS_PATH_SIZE = ACS_URL_SIZE + 1; // any path that fits the URL
constexpr std::size_t PASSPHRASE_SIZE = 64;
constexpr std::uint32_t DEFAULT_PERIODIC_INTERVAL = 300;

struct CwmpUserData {
    std::uint32_t nextCwmpId;
    std::uint8_t holdRequests;
    std::uint8_t noMoreRequests;
    std::uint8_t useSoapHeader;
    std::uint32_t maxEnvelopes;
    std::uint32_t acsMaxEnvelopes;
    char currentId[CWMP_ID_SIZE];
    std::int32_t faultCode;
    std::int32_t answeredFault; // the fault code the answer to the ACS's current request carries; 0: none
    std::uint32_t transferState;
    std::uint32_t transferKind;
    char transferCommandKey[COMMAND_KEY_SIZE];
    std::int64_t transferStartTime;    // seconds since 1970; 0 = not known
    std::int64_t transferCompleteTime; // (the record keeps them in 32 unsigned bits)
    std::int32_t transferFaultCode;
    TransferInfo transferInfo;
    std::uint32_t periodicInformInterval;
    std::int64_t periodicInformTime; // seconds since 1970; 0 = none
    std::uint8_t periodicInformEnable;
    std::uint32_t persistedEvents;
    std::uint32_t periodicCountdown;
    std::uint32_t scheduleCountdown;
    char scheduleCommandKey[COMMAND_KEY_SIZE];
    char rebootCommandKey[COMMAND_KEY_SIZE];
    std::int32_t rebootPending;
    std::int32_t factoryResetPending;
    std::uint8_t enable;
    std::uint16_t connReqPort;
    char connReqPath[CONN_REQ_PATH_SIZE];
    char acsUrl[ACS_URL_SIZE];
    char acsUsername[CREDENTIAL_SIZE];
    char acsPassword[CREDENTIAL_SIZE];
    char connReqUsername[CREDENTIAL_SIZE];
    char connReqPassword[CREDENTIAL_SIZE];
    char connReqHost[IP_TEXT_SIZE];
    char connReqRealm[DIGEST_FIELD_SIZE];
    char connReqAlgorithm[DIGEST_FIELD_SIZE];
    char connReqQop[DIGEST_FIELD_SIZE];
    PathDescriptor ipParamPath;
    CpeMachine* machine;  // the session engine's own
    HttpConn* acsConn;    // the session's connection to the ACS
    SessionHooks session;
    std::uint8_t settingsPending; // the settings changed during a session: re-read at its end (atomic_ref)
    TextSpill* spill; // while an answer is written: where it may go out piecewise (null: it must fit)
    char acsHost[URL_HOST_SIZE];
    NetAddrList acsAddrs; // acsHost's addresses, tried in this order
    char acsPath[ACS_PATH_SIZE];
    std::uint16_t acsPort;
    std::uint8_t tls;
    std::uint8_t startDelay;
    std::int32_t bootstrapPending;
    char clientKeyPassphrase[PASSPHRASE_SIZE]; // the client key's pass phrase, from the store
    std::uint32_t informMarkSeq; // the store's value-change marks the last Inform carried
};

extern CwmpUserData g_udata;
// The two DNS servers of the connection-request interface (network byte order).
extern std::uint32_t g_dnsServer1, g_dnsServer2;

// The realm of the connection-request server's Digest challenge.
constexpr const char* CONN_REQ_REALM = "vg100.gateway";

// What a connection request is checked against. The client loop rewrites
// these settings when the configuration changes while the server thread
// checks a request: the server takes this copy instead of reading them.
struct ConnReqSettings {
    std::uint16_t port;
    char path[CONN_REQ_PATH_SIZE];
    char username[CREDENTIAL_SIZE];
    char password[CREDENTIAL_SIZE];
    char realm[DIGEST_FIELD_SIZE];
    char algorithm[DIGEST_FIELD_SIZE];
    char qop[DIGEST_FIELD_SIZE];
};

// Copies the connection-request settings of u at one instant. The caller
// clears out->password after use.
void cwmp_getConnReqSettings(const CwmpUserData* u, ConnReqSettings* out);

// Held by the transaction thread from the start of a session to its end:
// what a session uses (the ACS's URL and credentials, the client key's pass
// phrase, the connection-request address the Inform reports) is re-read only
// between sessions. A re-read during a session is left for its end.
void cwmp_beginSessionSettings();
void cwmp_endSessionSettings();

// Fills g_udata from the MANAGEMENT_SERVER record and CWMP_CFG; returns it.
CwmpUserData* cwmp_init_userdata(const ManagementServerRecord* record);
// 0, or -1 when CWMP_CFG cannot be read (defaults only then).
int cwmp_port_initUserdata(const ManagementServerRecord* record, CwmpUserData* u);
// Re-reads MANAGEMENT_SERVER (on IPC 2070/2072 and after a session that saw a change). Always 0.
int cwmp_port_updateUserdate(CwmpUserData* u);
// A change of the settings during a session, re-read once it ends.
void cwmp_markSettingsChanged(CwmpUserData* u);
// Whether settings changed since the last call (and clears the mark).
bool cwmp_takeSettingsChanged(CwmpUserData* u);
// Splits the ACS URL into host (an IPv6 address in brackets kept without
// them), port, path and TLS, and resolves the host into acsAddrs. 0 or -1.
int cwmp_parseAcsInfo(CwmpUserData* u);
// Points this session (not the stored URL) at a redirect's Location: an
// absolute http or https URL, or a path on the same server. 0 or -1.
int cwmp_redirectAcs(CwmpUserData* u, const char* location);
// The IPv6 and IPv4 addresses of host into *out; their number, or 0.
std::uint32_t cwmp_getHostByName(const char* host, NetAddrList* out);
// Where the connection-request address lives in the data model, and its DNS servers. 0 or -1.
int buildPathDescFromIpAddr(const char* ip, PathDescriptor* d);
// Keeps the two DNS servers of a "first,second" list. 0 or -1.
int updateDnsServers(const char* list);
// Stores the ParameterKey; the store's result, or CFG_ERR_VALUE for a key longer than 32 characters.
int cwmp_port_setParamKey(const char* key);
// The device booted without the agent restarting (IPC 2072: the platform's
// factory reset among others): "1 BOOT", with "0 BOOTSTRAP" when the saved
// state asks for it (a factory reset restores it); that one is kept in the
// user data too when no session holds it.
std::uint32_t cwmp_port_bootEvents(CwmpUserData* u);
// Writes CWMP_CFG from the user data; with reboot set, reboots the device and ends the process.
int cwmp_port_saveReboot(CwmpUserData* u, int reboot);
// Keeps the session's lasting events (periodic, scheduled, transfer, the M events) in persistedEvents
// and writes CWMP_CFG; with reboot set, reboots the device.
int cwmp_saveReboot(CwmpUserData* u, int reboot);
// Factory defaults, then a reboot; ends the process.
[[noreturn]] void cwmp_port_factoryresetReboot();
// Draws a new start delay of 1 to 30 seconds into the user data.
void cwmpinit_delayStart(CwmpUserData* u);
