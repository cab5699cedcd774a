// The records the agent reads and writes whole (cfg_getObj, cfg_setObj).
//
// Each is a plain struct whose fields sit at the byte offsets the agent
// expects; every field is filled from one parameter of the object (see
// records.cpp for which). Text fields are NUL-terminated, except that a text
// as long as its field fills it whole (ParameterKey holds 32 characters in 32
// bytes): read them with a bound. Numbers are in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct ManagementServerRecord { // MANAGEMENT_SERVER, 1520 bytes
    std::uint8_t reserved0[2];
    std::uint8_t enable;                    // 2   Enable
    char url[256];                          // 3   URL
    char username[256];                     // 259 Username
    char password[256];                     // 515 Password
    std::uint8_t periodicInformEnable;      // 771 PeriodicInformEnable
    std::uint32_t periodicInformInterval;   // 772 PeriodicInformInterval
    char periodicInformTime[32];            // 776 PeriodicInformTime
    char parameterKey[32];                  // 808 ParameterKey
    std::uint16_t connReqPort;              // 840 ConnectionRequestPort (internal)
    char connReqPath[16];                   // 842 ConnectionRequestPath (internal)
    char connReqUrl[64];                    // 858 ConnectionRequestURL
    char connReqUsername[256];              // 922 ConnectionRequestUsername
    char connReqPassword[256];              // 1178 ConnectionRequestPassword
    char clientKeyPassphrase[64];           // 1434 ClientKeyPassphrase (internal)
    std::uint8_t reserved1[2];
    std::uint32_t optionFlags;              // 1500 OptionFlags (internal)
    std::uint8_t reserved2[16];
};

struct CwmpCfgRecord { // CWMP_CFG, 120 bytes
    std::uint8_t reserved0[2];
    char rebootCommandKey[33];              // 2   RebootCommandKey
    char scheduleCommandKey[33];            // 35  ScheduleCommandKey
    char transferCommandKey[33];            // 68  TransferCommandKey
    std::uint8_t reserved1[3];
    std::uint32_t transferStartTime;        // 104 TransferStartTime
    std::uint32_t transferCompleteTime;     // 108 TransferCompleteTime
    std::uint32_t transferFaultCode;        // 112 TransferFaultCode
    std::uint32_t persistedEvents;          // 116 PersistedEvents
};

struct DeviceInfoRecord { // IGD_DEV_INFO, 2100 bytes
    std::uint8_t reserved0[2];
    char manufacturer[64];                  // 2   Manufacturer
    char manufacturerOui[7];                // 66  ManufacturerOUI
    char modelName[64];                     // 73  ModelName
    char description[256];                  // 137 Description
    char productClass[64];                  // 393 ProductClass
    char serialNumber[64];                  // 457 SerialNumber
    char hardwareVersion[64];               // 521 HardwareVersion
    char softwareVersion[64];               // 585 SoftwareVersion
    char specVersion[16];                   // 649 SpecVersion
    char provisioningCode[64];              // 665 ProvisioningCode
    std::uint8_t reserved1[3];
    std::uint32_t upTime;                   // 732 UpTime
    std::uint8_t reserved2[2100 - 736];
};

struct LanIpIntfRecord { // LAN_IP_INTF, 76 bytes
    std::uint8_t reserved0[2];
    std::uint8_t enable;                    // 2   Enable
    char ipAddress[16];                     // 3   IPInterfaceIPAddress
    char subnetMask[16];                    // 19  IPInterfaceSubnetMask
    char addressingType[16];                // 35  IPInterfaceAddressingType
    std::uint8_t reserved1[76 - 51];
};

struct WanIpConnRecord { // WAN_IP_CONN, 420 bytes
    std::uint8_t reserved0[2];
    std::uint8_t enable;                    // 2   Enable
    char connectionStatus[32];              // 3   ConnectionStatus
    char connectionType[32];                // 35  ConnectionType
    char name[64];                          // 67  Name
    char addressingType[16];                // 131 AddressingType
    std::uint8_t natEnabled;                // 147 NATEnabled
    std::uint32_t uptime;                   // 148 Uptime
    char lastConnectionError[32];           // 152 LastConnectionError
    std::uint8_t reserved1[10];
    char externalIpAddress[16];             // 194 ExternalIPAddress
    char subnetMask[16];                    // 210 SubnetMask
    char defaultGateway[16];                // 226 DefaultGateway
    std::uint8_t dnsEnabled;                // 242 DNSEnabled
    std::uint8_t dnsOverrideAllowed;        // 243 DNSOverrideAllowed
    std::uint8_t reserved2[17];
    char dnsServers[64];                    // 261 DNSServers
    char macAddress[18];                    // 325 MACAddress
    std::uint8_t reserved3[420 - 343];
};

struct WanPppConnRecord { // WAN_PPP_CONN, 580 bytes
    std::uint8_t reserved0[2];
    std::uint8_t enable;                    // 2   Enable
    char connectionStatus[32];              // 3   ConnectionStatus
    char connectionType[32];                // 35  ConnectionType
    char name[64];                          // 67  Name
    char username[64];                      // 131 Username
    char password[64];                      // 195 Password
    std::uint8_t natEnabled;                // 259 NATEnabled
    std::uint32_t uptime;                   // 260 Uptime
    char lastConnectionError[32];           // 264 LastConnectionError
    char transportType[16];                 // 296 TransportType
    std::uint8_t reserved1[21];
    char externalIpAddress[16];             // 333 ExternalIPAddress
    char remoteIpAddress[16];               // 349 RemoteIPAddress
    std::uint8_t reserved2[13];
    char dnsServers[64];                    // 378 DNSServers
    char macAddress[18];                    // 442 MACAddress
    std::uint8_t reserved3[580 - 460];
};

#pragma pack(pop)

static_assert(sizeof(ManagementServerRecord) == 1520);
static_assert(offsetof(ManagementServerRecord, enable) == 2);
static_assert(offsetof(ManagementServerRecord, url) == 3);
static_assert(offsetof(ManagementServerRecord, username) == 259);
static_assert(offsetof(ManagementServerRecord, password) == 515);
static_assert(offsetof(ManagementServerRecord, periodicInformEnable) == 771);
static_assert(offsetof(ManagementServerRecord, periodicInformInterval) == 772);
static_assert(offsetof(ManagementServerRecord, periodicInformTime) == 776);
static_assert(offsetof(ManagementServerRecord, parameterKey) == 808);
static_assert(offsetof(ManagementServerRecord, connReqPort) == 840);
static_assert(offsetof(ManagementServerRecord, connReqPath) == 842);
static_assert(offsetof(ManagementServerRecord, connReqUrl) == 858);
static_assert(offsetof(ManagementServerRecord, connReqUsername) == 922);
static_assert(offsetof(ManagementServerRecord, connReqPassword) == 1178);
static_assert(offsetof(ManagementServerRecord, optionFlags) == 1500);

static_assert(sizeof(CwmpCfgRecord) == 120);
static_assert(offsetof(CwmpCfgRecord, rebootCommandKey) == 2);
static_assert(offsetof(CwmpCfgRecord, scheduleCommandKey) == 35);
static_assert(offsetof(CwmpCfgRecord, transferCommandKey) == 68);
static_assert(offsetof(CwmpCfgRecord, transferStartTime) == 104);
static_assert(offsetof(CwmpCfgRecord, transferCompleteTime) == 108);
static_assert(offsetof(CwmpCfgRecord, transferFaultCode) == 112);
static_assert(offsetof(CwmpCfgRecord, persistedEvents) == 116);

static_assert(sizeof(DeviceInfoRecord) == 2100);
static_assert(offsetof(DeviceInfoRecord, manufacturer) == 2);
static_assert(offsetof(DeviceInfoRecord, manufacturerOui) == 66);
static_assert(offsetof(DeviceInfoRecord, productClass) == 393);
static_assert(offsetof(DeviceInfoRecord, serialNumber) == 457);

static_assert(sizeof(LanIpIntfRecord) == 76);
static_assert(offsetof(LanIpIntfRecord, ipAddress) == 3);

static_assert(sizeof(WanIpConnRecord) == 420);
static_assert(offsetof(WanIpConnRecord, externalIpAddress) == 194);
static_assert(offsetof(WanIpConnRecord, dnsServers) == 261);

static_assert(sizeof(WanPppConnRecord) == 580);
static_assert(offsetof(WanPppConnRecord, externalIpAddress) == 333);
static_assert(offsetof(WanPppConnRecord, dnsServers) == 378);
