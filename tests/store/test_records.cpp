// The records the agent reads whole, over the default model.
#include "store_fixture.h"

#include "records.h"

#include <cstring>

class RecordTest : public StoreTest {
protected:
    // Each test starts attached to the default model, so the InternetGatewayDevice paths used
    // below exist without any setup of their own.
    void SetUp() override { attachWith(nullptr); }
};

TEST_F(RecordTest, ManagementServerRecordFollowsItsParameters)
{
    ASSERT_EQ(set("InternetGatewayDevice.ManagementServer.PeriodicInformInterval", "77"), 0);
    ASSERT_EQ(set("InternetGatewayDevice.ManagementServer.OptionFlags", "272"), 0); // 0x110
    ASSERT_EQ(set("InternetGatewayDevice.ManagementServer.ConnectionRequestPort", "30005"), 0);
    ManagementServerRecord r{};
    InstanceStack zero{};
    // The record size goes in with the call, so the store can check it against the record layout;
    // one byte short is refused with CFG_ERR_INTERNAL rather than read partly.
    ASSERT_EQ(cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof r, &r), 0);
    // enable and connReqPath are never set in this test, so these two checks read the default
    // model's own values.
    EXPECT_EQ(r.enable, 1);
    // The URL is compared with what the path reads, so the test does not depend on the default
    // URL.
    EXPECT_STREQ(r.url, get("InternetGatewayDevice.ManagementServer.URL").c_str());
    EXPECT_EQ(r.periodicInformInterval, 77u);
    // 272 written as text on the path arrives in the record as the number 0x110.
    EXPECT_EQ(r.optionFlags, 0x110u);
    EXPECT_EQ(r.connReqPort, 30005);
    EXPECT_STREQ(r.connReqPath, "/");
    EXPECT_EQ(cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof r - 1, &r), CFG_ERR_INTERNAL); // wrong size

    // A ParameterKey of 32 characters fills its 32-byte field and comes back whole.
    const char* key = "0123456789abcdef0123456789ABCDEF";
    // memcpy rather than strcpy, since a terminator would not fit; the write is expected to take
    // the field's full width, not stop at a NUL.
    std::memcpy(r.parameterKey, key, 32);
    std::strcpy(r.username, "cpe");
    // r still carries what the first read returned, apart from the key and the username, so only
    // those two paths are expected to change.
    ASSERT_EQ(cfg_setObj("MANAGEMENT_SERVER", &zero, &r, CFG_REQ_ACS), 0);
    EXPECT_EQ(get("InternetGatewayDevice.ManagementServer.ParameterKey"), key);
    EXPECT_EQ(get("InternetGatewayDevice.ManagementServer.Username"), "cpe");
    ManagementServerRecord back{};
    ASSERT_EQ(cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof back, &back), 0);
    // The comparison is memcmp over the 32 bytes, because the field read back holds no terminator.
    EXPECT_EQ(std::memcmp(back.parameterKey, key, 32), 0);
}

TEST_F(RecordTest, SetObjIsAllOrNothing)
{
    ManagementServerRecord r{};
    InstanceStack zero{};
    ASSERT_EQ(cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof r, &r), 0);
    std::strcpy(r.username, "changed");
    r.periodicInformInterval = 0; // below the parameter's range
    LogCapture log;
    EXPECT_EQ(cfg_setObj("MANAGEMENT_SERVER", &zero, &r, CFG_REQ_ACS), CFG_ERR_VALUE);
    // Username still reads as before the call, although "changed" was itself valid: one
    // out-of-range field refuses the whole record.
    EXPECT_EQ(get("InternetGatewayDevice.ManagementServer.Username"), "");
}

TEST_F(RecordTest, EveryRecordReadsAndInstancesWalk)
{
    CwmpCfgRecord cfg{};
    DeviceInfoRecord info{};
    InstanceStack zero{};
    ASSERT_EQ(cfg_getObj("CWMP_CFG", &zero, sizeof cfg, &cfg), 0);
    ASSERT_EQ(cfg_getObj("IGD_DEV_INFO", &zero, sizeof info, &info), 0);
    EXPECT_STREQ(info.manufacturerOui, get("InternetGatewayDevice.DeviceInfo.ManufacturerOUI").c_str());
    EXPECT_STREQ(info.serialNumber, get("InternetGatewayDevice.DeviceInfo.SerialNumber").c_str());
    // reattach() comes between the write and the read, so the values checked come from what the
    // store kept across attaching, not from its memory.
    cfg.persistedEvents = 0x402;
    std::strcpy(cfg.rebootCommandKey, "rk");
    ASSERT_EQ(cfg_setObj("CWMP_CFG", &zero, &cfg, CFG_REQ_ACS), 0);
    reattach();
    CwmpCfgRecord back{};
    ASSERT_EQ(cfg_getObj("CWMP_CFG", &zero, sizeof back, &back), 0);
    EXPECT_EQ(back.persistedEvents, 0x402u);
    EXPECT_STREQ(back.rebootCommandKey, "rk");

    // Each table object is paired with its record size and the offset of its address string, so
    // one loop checks all three record layouts.
    struct {
        const char* object;
        std::size_t size;
        std::size_t addressOffset;
    } tables[] = {{"LAN_IP_INTF", sizeof(LanIpIntfRecord), offsetof(LanIpIntfRecord, ipAddress)},
                  {"WAN_IP_CONN", sizeof(WanIpConnRecord), offsetof(WanIpConnRecord, externalIpAddress)},
                  {"WAN_PPP_CONN", sizeof(WanPppConnRecord), offsetof(WanPppConnRecord, externalIpAddress)}};
    for (const auto& t : tables) {
        std::vector<char> rec(t.size);
        // The walk starts from an empty stack; cfg_getNextObj fills it with the first instance,
        // and a depth above zero shows it went into the table.
        InstanceStack at{};
        ASSERT_EQ(cfg_getNextObj(t.object, &at, t.size, rec.data()), 0) << t.object;
        EXPECT_GT(at.depth, 0) << t.object;
        EXPECT_NE(rec[t.addressOffset], '\0') << t.object; // an address is there
        // A second step finding nothing shows the default model holds one instance of each table.
        EXPECT_EQ(cfg_getNextObj(t.object, &at, t.size, rec.data()), CFG_NO_MORE_INSTANCES) << t.object;
    }
}
