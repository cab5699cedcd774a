// SetParameterAttributes: each struct's attributes, its checks, and all
// structs written or none.
#include "setattrs.h"

#include "handler_fixture.h"

namespace {

// DI and LH end in a dot, so a parameter path is built by appending a name, and LH or DI alone is
// the partial path that the all-or-none rows pass.
const std::string DI = "InternetGatewayDevice.DeviceInfo.";
const std::string LH = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.";

// A row that gives only a name, NotificationChange and Notification leaves AccessListChange at "0"
// and the AccessList empty, with a declared size of 0.
struct Attr {
    std::string name;
    std::string notificationChange = "1", notification = "1";
    std::string accessListChange = "0", accessList = "<AccessList soapenc:arrayType=\"xsd:string[0]\"></AccessList>";
};

// The declared array size is always structs.size(), so the count never disagrees with the structs.
// The AccessList text is pasted in raw, so a row can pass markup that is not a well-formed list.
std::string spa(const std::vector<Attr>& structs)
{
    std::string text = "<cwmp:SetParameterAttributes><ParameterList soapenc:arrayType=\"cwmp:SetParameterAttributesStruct[" +
                       std::to_string(structs.size()) + "]\">";
    for (const Attr& s : structs)
        text += "<SetParameterAttributesStruct><Name>" + s.name + "</Name><NotificationChange>" + s.notificationChange +
                "</NotificationChange><Notification>" + s.notification + "</Notification><AccessListChange>" +
                s.accessListChange + "</AccessListChange>" + s.accessList + "</SetParameterAttributesStruct>";
    return text + "</ParameterList></cwmp:SetParameterAttributes>";
}

// The declared xsd:string size follows the number of entries. An empty vector gives xsd:string[0]
// with no string elements, like Attr's default.
std::string accessList(std::vector<std::string> entries)
{
    std::string text = "<AccessList soapenc:arrayType=\"xsd:string[" + std::to_string(entries.size()) + "]\">";
    for (const std::string& e : entries)
        text += "<string>" + e + "</string>";
    return text + "</AccessList>";
}

} // namespace

// Each row sends one struct to parseSetParameterAttributes directly, with no store write, and
// compares the one packed attribute byte that comes back.
TEST_F(HandlerTest, SetParameterAttributesPacksEachStruct)
{
    std::string subscriber = accessList({"Subscriber"});
    // Worked values: 0xc0 | 4 << 1 is 0xc8, and NotificationChange "false" turns it into 0x48.
    // Only a list holding exactly one whole "Subscriber" entry gets 7 << 1 (0x10 | 0x0e = 0x1e). A
    // duplicate entry, "Subscribers", and a string outside the AccessList element all keep 4 << 1
    // (0x18).
    struct {
        const char* name;
        Attr request;
        std::uint8_t attributes;
    } rows[] = {
        {"active notification", {DI + "ProvisioningCode", "1", "2"}, 0xc0 | 4 << 1},
        {"no notification change", {DI + "ProvisioningCode", "false", "2"}, 0x40 | 4 << 1},
        {"the subscriber in the access list", {DI + "ProvisioningCode", "0", "0", "true", subscriber}, 0x10 | 7 << 1},
        {"an empty access list", {DI + "ProvisioningCode", "0", "0", "1"}, 0x10 | 4 << 1},
        {"two entries", {DI + "ProvisioningCode", "0", "0", "1", accessList({"Subscriber", "Subscriber"})},
         0x10 | 4 << 1},
        {"only the whole word counts", {DI + "ProvisioningCode", "0", "0", "1", accessList({"Subscribers"})},
         0x10 | 4 << 1},
        {"the entry is looked for in its own list",
         {DI + "ProvisioningCode", "0", "0", "1",
          "<AccessList></AccessList><string>Subscriber</string>"},
         0x10 | 4 << 1},
    };
    for (const auto& row : rows) {
        std::string text = acsRequest(spa({row.request}));
        SET_PARAM_ATTRIBUTE* records = nullptr;
        int count = 0;
        LogCapture quiet;
        // The parse succeeds for every row, odd lists included; only the packed byte tells the
        // rows apart.
        EXPECT_EQ(parseSetParameterAttributes(text.c_str(), &count, &records), 0) << row.name;
        // The byte is read only when exactly one record came back, so a short result cannot be
        // read past its end.
        if (count == 1 && records) {
            EXPECT_EQ(records[0].attributes, row.attributes) << row.name;
        }
        // The parser allocates the records, so they are freed here on every row; free(nullptr)
        // does nothing when none came back.
        std::free(records);
    }
}

// The ParameterList and AccessList are accepted with no soapenc:arrayType, so the count comes from
// the structs themselves.
TEST_F(HandlerTest, SetParameterAttributesListsWithoutArrayType)
{
    std::string request = spa({{DI + "ProvisioningCode", "1", "2"}});
    // The length is the distance from the tag's start to its first '>' plus one, so the whole
    // opening tag with its attribute becomes a bare <ParameterList>.
    request.replace(request.find("<ParameterList soapenc:"), request.find('>', request.find("<ParameterList")) -
                                                                  request.find("<ParameterList soapenc:") + 1,
                    "<ParameterList>");
    request.replace(request.find("<AccessList soapenc:arrayType=\"xsd:string[0]\">"), 44, "<AccessList>");
    HandlerAnswer a = run(cwmp_setParameterAttributes, request);
    EXPECT_EQ(a.type, 19) << a.soap;
    // Notification "2" is stored as notify 2, and the empty access list as access 4.
    EXPECT_EQ(attrs((DI + "ProvisioningCode").c_str()), "notify 2 access 4");
}

// Rows run in order against one store. A failing row must leave both parameters exactly as the
// last successful row wrote them.
TEST_F(HandlerTest, SetParameterAttributesWritesAllOrNone)
{
    std::string code = DI + "ProvisioningCode", domain = LH + "DomainName";
    // The afterwards columns carry state forward. "notify 1 access 4" and "notify 2 access 7" come
    // from "two structs", and they stay through every fault. The first partial path sets every
    // parameter under LH to notify 1, and the refused partial path changes nothing after that.
    struct {
        const char* name;
        std::vector<Attr> structs;
        int type;
        std::vector<int> codes;
        std::string codeAttrs, domainAttrs; // afterwards
    } rows[] = {
        {"two structs", {{code, "1", "1"}, {domain, "1", "2", "1", accessList({"Subscriber"})}}, 19, {},
         "notify 1 access 4", "notify 2 access 7"},
        {"active notification refused for the second", {{code, "1", "0"}, {DI + "UpTime", "1", "2"}}, 30, {9009},
         "notify 1 access 4", "notify 2 access 7"},
        {"an unknown second parameter", {{code, "1", "0"}, {"InternetGatewayDevice.NoSuch", "1", "0"}}, 30, {9005},
         "notify 1 access 4", "notify 2 access 7"},
        {"notification 3", {{code, "1", "3"}}, 30, {9802}, "notify 1 access 4", "notify 2 access 7"},
        {"notification 256 is no notification either", {{code, "1", "256"}}, 30, {9802}, "notify 1 access 4",
         "notify 2 access 7"},
        {"an empty name", {{"", "1", "0"}}, 30, {9005}, "notify 1 access 4", "notify 2 access 7"},
        {"a name of 257 characters", {{std::string(257, 'a'), "1", "0"}}, 30, {9005}, "notify 1 access 4",
         "notify 2 access 7"},
        {"no Notification", {{code, "1", "0"}}, 30, {9814}, "notify 1 access 4", "notify 2 access 7"},
        {"a partial path: every parameter under it", {{LH, "1", "1"}}, 19, {}, "notify 1 access 4",
         "notify 1 access 7"},
        {"a partial path over a parameter that refuses active notification", {{DI, "1", "2"}}, 30, {9009},
         "notify 1 access 4", "notify 1 access 7"},
    };
    for (auto& row : rows) {
        std::string request = spa(row.structs);
        // 30 is the length of "<Notification>0</Notification>" (14 + 1 + 15), so that row's struct
        // loses its Notification element whole.
        if (std::string(row.name) == "no Notification")
            request.erase(request.find("<Notification>0</Notification>"), 30);
        HandlerAnswer a = run(cwmp_setParameterAttributes, request);
        EXPECT_EQ(a.type, row.type) << row.name << "\n" << a.soap;
        // Fault codes are compared only for faulting rows; a success has none.
        if (row.type == 30) {
            EXPECT_EQ(a.faultCodes(), row.codes) << row.name << "\n" << a.soap;
        }
        // Both parameters are checked after every row. When the second struct fails, the first
        // parameter's unchanged attributes show that nothing of the request was written.
        EXPECT_EQ(attrs(code.c_str()), row.codeAttrs) << row.name;
        EXPECT_EQ(attrs(domain.c_str()), row.domainAttrs) << row.name;
    }
}
