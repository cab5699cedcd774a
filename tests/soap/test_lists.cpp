// The Inform and the parameter list answers, over the default data model.
#include "inform.h"
#include "machine.h"
#include "params.h"
#include "shm.h"
#include "request.h"
#include "soap_check.h"
#include "store/store_fixture.h"
#include "url.h"
#include "userdata.h"

#include <cstring>
#include <ctime>
#include <regex>

namespace {

// A value-initialised instance stack, passed to cfg_getObj as the instance stack when reading the
// MANAGEMENT_SERVER object.
const InstanceStack ZERO{};
// One 256 KiB buffer shared by every package built in this file; each call overwrites it, and the
// package is read back as a C string, so reading stops at the first NUL.
std::vector<char> sendBuffer(256 * 1024);

// Attaches the default model (attachWith with null) instead of the fixture model, because the
// Inform and the lists below name InternetGatewayDevice parameters.
class ListTest : public StoreTest {
protected:
    CwmpUserData* u = nullptr;

    // The order matters: the store is attached before cfg_getObj reads MANAGEMENT_SERVER, the
    // machine is reset before it is linked to the new user data, and the ACS path, host and
    // current ID are filled in before cwmp_initInformArgu runs, so each test starts from the same
    // fixed values.
    void SetUp() override
    {
        attachWith(nullptr);
        cwmp_resetMachine(&cpeClient);
        // Static, so the address handed to cwmp_init_userdata stays valid after SetUp returns,
        // whatever the user data keeps of the record.
        static ManagementServerRecord r;
        ASSERT_EQ(cfg_getObj("MANAGEMENT_SERVER", &ZERO, sizeof r, &r), 0);
        u = cwmp_init_userdata(&r);
        cwmp_linkMachine(&cpeClient, u);
        std::strcpy(u->acsPath, "/acs");
        std::strcpy(u->acsHost, "acs");
        std::strcpy(u->currentId, "req-7");
        ASSERT_EQ(cwmp_initInformArgu(u), 0);
    }

    // Builds a whole HTTP package into sendBuffer and returns only the SOAP body after the first
    // blank line; a1 and a2 go to the writer unchanged. If no blank line is found, the result is
    // an empty string, so the callers' finds fail instead of reading past the header.
    std::string package(int type, ArgumentWriter w, std::uintptr_t a1, std::uintptr_t a2)
    {
        int n = cwmp_genHttpPkg(u, type, w, a1, a2, static_cast<std::uint32_t>(sendBuffer.size()), sendBuffer.data());
        EXPECT_GT(n, 0);
        std::string pkg(sendBuffer.data());
        std::size_t at = pkg.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : pkg.substr(at + 4);
    }

    // Passes the machine's pending event mask and retry count as the writer's two arguments, and
    // checks the body against the schema before any test inspects it.
    std::string inform()
    {
        std::string soap = package(MSG_INFORM, cwmp_genInformArgu, cpeClient.pendingEvents.load(), cpeClient.retryCount);
        expectValidSoap(soap, "Inform");
        return soap;
    }
};

// Collects capture group 1 of each match, in document order; for example all("<a>x</a><a>y</a>",
// "<a>([^<]*)</a>") gives {"x", "y"}.
std::vector<std::string> all(const std::string& text, const std::string& pattern)
{
    std::vector<std::string> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

} // namespace

TEST_F(ListTest, InformEventsAndCommandKeys)
{
    // Each row gives a pending event mask and the exact EventCode and CommandKey lists expected,
    // in order; only the M Reboot and M Download events carry a stored key, and every other event
    // has an empty CommandKey.
    struct {
        const char* name;
        std::uint32_t events;
        std::vector<std::string> codes;
        std::vector<std::string> keys;
    } rows[] = {
        {"bootstrap and connection request", 0x1 | 0x40, {"0 BOOTSTRAP", "6 CONNECTION REQUEST"}, {"", ""}},
        {"retry connect is never reported", 0x10000 | 0x2, {"1 BOOT"}, {""}},
        {"reboot carries its key", 0x2 | 0x400, {"1 BOOT", "M Reboot"}, {"", "rk&amp;1"}},
        {"transfer complete and its method", 0x80 | 0x1000, {"7 TRANSFER COMPLETE", "M Download"}, {"", "tk&lt;2&gt;"}},
        {"no events", 0, {}, {}},
    };
    // Both keys hold XML markup characters, so the rows also check escaping: "rk&1" must come out
    // as "rk&amp;1" and "tk<2>" as "tk&lt;2&gt;".
    std::strcpy(u->rebootCommandKey, "rk&1");
    std::strcpy(u->transferCommandKey, "tk<2>");
    for (const auto& row : rows) {
        cpeClient.pendingEvents = row.events;
        std::string soap = inform();
        // The array's declared length must equal the number of codes, down to EventStruct[0] for
        // the row with no events.
        EXPECT_NE(soap.find("cwmp:EventStruct[" + std::to_string(row.codes.size()) + "]"), std::string::npos) << row.name;
        EXPECT_EQ(all(soap, "<EventCode>([^<]*)</EventCode>"), row.codes) << row.name;
        EXPECT_EQ(all(soap, "<CommandKey>([^<]*)</CommandKey>"), row.keys) << row.name;
    }
    // Taken before the call, so the next Inform must carry exactly this value as its ID.
    std::string id = std::to_string(u->nextCwmpId);
    EXPECT_NE(inform().find(">" + id + "</cwmp:ID>"), std::string::npos) << "each Inform takes the next ID";
}

TEST_F(ListTest, InformParameters)
{
    // One event and a retry count of 3, which the Inform must echo back as RetryCount.
    cpeClient.pendingEvents = 0x2;
    cpeClient.retryCount = 3;
    // before and after bracket the call in whole seconds, so the CurrentTime parsed back by
    // cwmp_strtimeToSec must fall between them.
    std::int64_t before = std::time(nullptr);
    std::string soap = inform();
    std::int64_t after = std::time(nullptr);
    // Eight fixed parameters, listed in the exact order checked below.
    EXPECT_NE(soap.find("cwmp:ParameterValueStruct[8]"), std::string::npos);
    EXPECT_NE(soap.find("<RetryCount>3</RetryCount>"), std::string::npos);
    // The current time in UTC, its zone written.
    std::vector<std::string> now =
        all(soap, "<CurrentTime>(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)</CurrentTime>");
    ASSERT_EQ(now.size(), 1u) << soap;
    EXPECT_GE(cwmp_strtimeToSec(now[0].c_str()), before);
    EXPECT_LE(cwmp_strtimeToSec(now[0].c_str()), after);
    EXPECT_EQ(all(soap, "<Name>([^<]*)</Name>"),
              (std::vector<std::string>{
                  "InternetGatewayDevice.DeviceSummary", "InternetGatewayDevice.DeviceInfo.SpecVersion",
                  "InternetGatewayDevice.DeviceInfo.HardwareVersion", "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
                  "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
                  "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
                  "InternetGatewayDevice.ManagementServer.ParameterKey",
                  "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress"}));

    // Marked changes follow, each parameter once; a value with markup is escaped.
    LogCapture quiet;
    // Both parameters are set as the device, which marks them as changed, and both are already
    // among the eight fixed parameters, so the list must still hold eight entries.
    ASSERT_EQ(set("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "a<b&c"), 0);
    ASSERT_EQ(set("InternetGatewayDevice.ManagementServer.ConnectionRequestURL", "http://127.0.0.1:7547/x"), 0);
    soap = inform();
    EXPECT_NE(soap.find("cwmp:ParameterValueStruct[8]"), std::string::npos);
    // The provisioning code "a<b&c" must appear escaped inside its string Value.
    EXPECT_NE(soap.find("<Value xsi:type=\"xsd:string\">a&lt;b&amp;c</Value>"), std::string::npos);
    EXPECT_EQ(all(soap, "<Name>([^<]*)</Name>").size(), 8u) << "the marked fixed parameters are not listed twice";

    // A parameter that cannot be read is left out; the Inform still goes.
    PathDescriptor kept = u->ipParamPath;
    // The last instance number of the IP address path is replaced, and the original descriptor is
    // put back afterwards so the user data is left as SetUp made it.
    u->ipParamPath.stack.inst[u->ipParamPath.stack.depth - 1] = 99; // an instance that is not there
    soap = inform();
    expectValidSoap(soap, "Inform without the unreadable parameter");
    // Seven entries: the unreadable parameter is dropped and the count follows the list.
    EXPECT_NE(soap.find("cwmp:ParameterValueStruct[7]"), std::string::npos);
    EXPECT_EQ(soap.find("IPInterfaceIPAddress"), std::string::npos);
    u->ipParamPath = kept;
}

TEST_F(ListTest, ParameterValuesAndAttributes)
{
    LogCapture quiet;
    // A password is given a real value, so the response must show that it is written out empty.
    ASSERT_EQ(set("InternetGatewayDevice.ManagementServer.Password", "secret"), 0);
    // A partial path (trailing dot) and a single leaf, both resolved as the ACS.
    PathDescriptor d[2] = {desc("InternetGatewayDevice.ManagementServer.", CFG_REQ_ACS),
                           desc("InternetGatewayDevice.DeviceInfo.UpTime", CFG_REQ_ACS)};
    int count = 0;
    // The count the store reports for the same two descriptors is the number of entries the
    // response must hold.
    ASSERT_EQ(cfg_pathCount(CFG_REQ_ACS, d, 2, 1, 0, 0, &count), 0);
    // a1 is the address of the descriptor array and a2 its length.
    std::string soap = package(16, cwmp_genGetParameterValuesResponse, reinterpret_cast<std::uintptr_t>(d), 2);
    expectValidSoap(soap, "GetParameterValuesResponse");
    EXPECT_NE(soap.find("cwmp:ParameterValueStruct[" + std::to_string(count) + "]"), std::string::npos);
    EXPECT_EQ(all(soap, "<Name>([^<]*)</Name>").size(), static_cast<std::size_t>(count));
    // The Name and an empty string Value follow each other on adjacent lines, without the stored
    // secret.
    EXPECT_NE(soap.find("<Name>InternetGatewayDevice.ManagementServer.Password</Name>\n<Value xsi:type=\"xsd:string\"></Value>"),
              std::string::npos)
        << "a password reads as empty";
    EXPECT_EQ(soap.find("OptionFlags"), std::string::npos) << "the device's own settings stay hidden";
    EXPECT_NE(soap.find("<Value xsi:type=\"xsd:boolean\">1</Value>"), std::string::npos);
    // A response repeats the ID of the request from currentId ("req-7") and does not take a new
    // one.
    EXPECT_NE(soap.find(">req-7</cwmp:ID>"), std::string::npos);

    PathDescriptor url = desc("InternetGatewayDevice.ManagementServer.URL", CFG_REQ_ACS);
    // Attribute byte as in the store tests: 0x80 and 0x10 are the change bits, notification 2 and
    // access bits 7, which the response below lists as Notification 2 with one Subscriber entry.
    ASSERT_EQ(cfg_setParamAttrs(&url, 0x80 | 2 << 5 | 0x10 | 7 << 1, 0), 0);
    PathDescriptor attrs[2] = {url, desc("InternetGatewayDevice.ManagementServer.Username", CFG_REQ_ACS)};
    soap = package(18, cwmp_genGetParameterAttributesResponse, reinterpret_cast<std::uintptr_t>(attrs), 2);
    expectValidSoap(soap, "GetParameterAttributesResponse");
    EXPECT_NE(soap.find("<Notification>2</Notification>\n<AccessList "
                        "SOAP-ENC:arrayType=\"xsd:string[1]\">\n<string>Subscriber</string>\n</AccessList>"),
              std::string::npos);
    // Username's attributes were never changed, so it reads Notification 0 with an empty
    // AccessList of declared length 0.
    EXPECT_NE(soap.find("<Notification>0</Notification>\n<AccessList "
                        "SOAP-ENC:arrayType=\"xsd:string[0]\"></AccessList>"),
              std::string::npos);
}

TEST_F(ListTest, ParameterNames)
{
    // A null path stands for an empty ParameterPath. With nextLevel 1 the answer is the root
    // alone, with 0 it is the whole tree, and a leaf with 0 returns just itself.
    struct {
        const char* path; // null: an empty ParameterPath
        std::uint8_t nextLevel;
        std::size_t atLeast;
        const char* first;
    } rows[] = {
        {nullptr, 1, 1, "InternetGatewayDevice."},
        {nullptr, 0, 100, "InternetGatewayDevice."},
        {"InternetGatewayDevice.", 1, 5, "InternetGatewayDevice.DeviceSummary"},
        {"InternetGatewayDevice.LANDevice.", 1, 1, "InternetGatewayDevice.LANDevice.1."},
        {"InternetGatewayDevice.DeviceInfo.SerialNumber", 0, 1, "InternetGatewayDevice.DeviceInfo.SerialNumber"},
    };
    for (const auto& row : rows) {
        // A zero-initialised descriptor is what the writer gets for the empty path.
        PathDescriptor d{};
        if (row.path)
            d = desc(row.path, CFG_REQ_ACS);
        std::uint8_t next = row.nextLevel;
        // Here a1 is the descriptor's address and a2 the address of the nextLevel byte, not the
        // value itself.
        std::string soap = package(15, cwmp_genGetParameterNamesResponse, reinterpret_cast<std::uintptr_t>(&d),
                                   reinterpret_cast<std::uintptr_t>(&next));
        expectValidSoap(soap, "GetParameterNamesResponse");
        auto names = all(soap, "<Name>([^<]*)</Name>");
        ASSERT_GE(names.size(), row.atLeast) << (row.path ? row.path : "(empty)");
        // names[0] exists because every row asks for at least one name and the ASSERT above stops
        // the test otherwise.
        EXPECT_EQ(names[0], row.first);
        EXPECT_NE(soap.find("cwmp:ParameterInfoStruct[" + std::to_string(names.size()) + "]"), std::string::npos)
            << "the count agrees with the list";
        if (!row.path && row.nextLevel) {
            EXPECT_EQ(names.size(), 1u);
        }
    }
}

TEST_F(ListTest, InformHeadIsExactly)
{
    cpeClient.pendingEvents = 0x2;
    int n = cwmp_genHttpPkg(u, MSG_INFORM, cwmp_genInformArgu, 0x2, 0, static_cast<std::uint32_t>(sendBuffer.size()),
                            sendBuffer.data());
    ASSERT_GT(n, 0);
    std::string pkg(sendBuffer.data());
    std::size_t bodyAt = pkg.find("\r\n\r\n") + 4;
    // The header is compared byte for byte: the request line from acsPath, Host from acsHost,
    // Content-Length equal to the body's byte count, and an empty SOAPAction, all in this order.
    EXPECT_EQ(pkg.substr(0, bodyAt), "POST /acs HTTP/1.1\r\nHost: acs\r\nUser-Agent: TR069_AGENT/1.0\r\nContent-Length: " +
                                         std::to_string(pkg.size() - bodyAt) +
                                         "\r\nConnection: keep-alive\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                         "SOAPAction:\r\n\r\n");
}

TEST_F(ListTest, ChangedPasswordIsReportedEmpty)
{
    LogCapture quiet;
    PathDescriptor pw = desc("InternetGatewayDevice.ManagementServer.ConnectionRequestPassword", CFG_REQ_ACS);
    // Turning notification on for the password makes the change below a marked one.
    ASSERT_EQ(cfg_setParamAttrs(&pw, 0x80 | 1 << 5, 0), 0); // passive notification
    ASSERT_EQ(set("InternetGatewayDevice.ManagementServer.ConnectionRequestPassword", "n3w-s3cret"), 0);
    std::string soap = inform();
    // Nine entries: the eight fixed parameters plus the changed password, which is not among them.
    EXPECT_NE(soap.find("cwmp:ParameterValueStruct[9]"), std::string::npos);
    EXPECT_NE(soap.find("<Name>InternetGatewayDevice.ManagementServer.ConnectionRequestPassword</Name>\n"
                        "<Value xsi:type=\"xsd:string\"></Value>"),
              std::string::npos);
    // The new secret must appear nowhere in the Inform, not only outside its Value.
    EXPECT_EQ(soap.find("n3w-s3cret"), std::string::npos);
}

// The send buffers hold the answer for the whole default model.
TEST_F(ListTest, WholeModelFitsOneSendBuffer)
{
    // The answer for the whole tree from the root, written into a buffer of SHM_BUFFER_SIZE bytes.
    PathDescriptor root = desc("InternetGatewayDevice.", CFG_REQ_ACS);
    std::vector<char> buf(SHM_BUFFER_SIZE);
    int n = cwmp_genHttpPkg(u, 16, cwmp_genGetParameterValuesResponse, reinterpret_cast<std::uintptr_t>(&root), 1,
                            static_cast<std::uint32_t>(buf.size()), buf.data());
    ASSERT_GT(n, 0);
    std::string soap(std::strstr(buf.data(), "\r\n\r\n") + 4);
    expectValidSoap(soap, "GetParameterValuesResponse of the whole model");
    // And a buffer too small fails whole, writing nothing past its end.
    LogCapture log;
    // The vector is 4096 bytes of '#', but the writer is told only 2048; byte 2048 is the first
    // one past that space, and it must still be '#' after the call fails with a negative result.
    std::vector<char> small(4096, '#');
    EXPECT_LT(cwmp_genHttpPkg(u, 16, cwmp_genGetParameterValuesResponse, reinterpret_cast<std::uintptr_t>(&root), 1,
                              2048, small.data()),
              0);
    EXPECT_EQ(small[2048], '#');
}
