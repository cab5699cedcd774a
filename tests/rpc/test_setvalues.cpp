// SetParameterValues: values read whole and decoded, every failing parameter
// listed, and a request applied all or not at all.
#include "setvalues.h"

#include "fault.h"
#include "handler_fixture.h"
#include "store_test.h"

#include <map>

namespace {

// LH and MS end in a dot; parameter names are appended to them.
const std::string LH = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.";
const std::string MS = "InternetGatewayDevice.ManagementServer.";

// The type goes into xsi:type as xsd:type, so "string" is declared unless a row names another
// type.
struct Param {
    std::string name, value, type = "string";
};

// A declared value of -1 means "use params.size()". Any other value declares a count that need not
// match, e.g. 2 with one struct.
std::string spv(const std::vector<Param>& params, const std::string& key = "<ParameterKey>k1</ParameterKey>",
                int declared = -1)
{
    std::string text = "<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[" +
                       std::to_string(declared < 0 ? static_cast<int>(params.size()) : declared) + "]\">";
    for (const Param& p : params)
        text += "<ParameterValueStruct><Name>" + p.name + "</Name><Value xsi:type=\"xsd:" + p.type + "\">" + p.value +
                "</Value></ParameterValueStruct>";
    // The key text is pasted after the ParameterList; an empty key string leaves the ParameterKey
    // element out entirely.
    return text + "</ParameterList>" + key + "</cwmp:SetParameterValues>";
}

// Puts cwmp_processSetParameterValues' arguments in the order that run passes them: text, out,
// user data, type.
int setValues(const char* text, char** out, CwmpUserData* u, int* type)
{
    return cwmp_processSetParameterValues(u, text, out, type);
}

} // namespace

// Rows share one store and run in order. After "two objects" sets DomainName to "two", each later
// faulting row expects "two" still there, and the key that "<ParameterKey/>" emptied.
TEST_F(HandlerTest, SetParameterValuesAppliesWhatItReads)
{
    // Only the paths in values are checked. The empty map of "no parameter declared" checks
    // nothing beyond the key.
    struct {
        const char* name;
        std::string request;
        int type;                                  // 17 response, 30 fault
        std::vector<int> codes;                    // of a fault
        std::map<std::string, std::string> values; // the store afterwards
        const char* key;                           // the ParameterKey afterwards
    } rows[] = {
        {"white space around a value is dropped; a name may contain Name",
         spv({{LH + "DomainName", "  home.lan \n"}}), 17, {}, {{LH + "DomainName", "home.lan"}}, "k1"},
        {"references are decoded", spv({{LH + "DomainName", "a&amp;b&#x3C;c"}}, "<ParameterKey>k&amp;2</ParameterKey>"),
         17, {}, {{LH + "DomainName", "a&b<c"}}, "k&2"},
        {"a trailing slash is part of the value", spv({{MS + "URL", "http://acs.example.net/cwmp/"}}), 17, {},
         {{MS + "URL", "http://acs.example.net/cwmp/"}}, "k1"},
        {"two objects, two lines each",
         spv({{LH + "DomainName", "two"}, {MS + "PeriodicInformInterval", "600", "unsignedInt"},
              {LH + "MinAddress", "192.168.1.10"}, {MS + "PeriodicInformEnable", "false", "boolean"}},
             "<ParameterKey>k3</ParameterKey>"),
         17, {}, {{LH + "DomainName", "two"}, {MS + "PeriodicInformInterval", "600"},
                  {LH + "MinAddress", "192.168.1.10"}, {MS + "PeriodicInformEnable", "0"}}, "k3"},
        {"a number declared as a string is left to the value check",
         spv({{LH + "DHCPLeaseTime", "7200"}}, "<ParameterKey/>"), 17, {}, {{LH + "DHCPLeaseTime", "7200"}}, ""},
        {"unsignedInt declared for a string", spv({{LH + "DomainName", "5", "unsignedInt"}}), 30, {9003, 9006},
         {{LH + "DomainName", "two"}}, ""},
        {"a ParameterKey longer than 32 characters is refused, never cut",
         spv({{LH + "DomainName", "long"}}, "<ParameterKey>" + std::string(33, 'k') + "</ParameterKey>"), 30, {9003},
         {{LH + "DomainName", "two"}}, ""},
        {"no ParameterKey", spv({{LH + "DomainName", "nokey"}}, ""), 30, {9814}, {{LH + "DomainName", "two"}}, ""},
        {"no parameter declared", spv({}, "<ParameterKey>k4</ParameterKey>", 0), 30, {9814}, {}, ""},
        {"fewer parameters than declared", spv({{LH + "DomainName", "few"}}, "<ParameterKey>k4</ParameterKey>", 2),
         30, {9003}, {{LH + "DomainName", "two"}}, ""},
    };
    for (const auto& row : rows) {
        HandlerAnswer a = run(setValues, row.request);
        EXPECT_EQ(a.type, row.type) << row.name << "\n" << a.soap;
        if (row.type == 30) {
            EXPECT_EQ(a.faultCodes(), row.codes) << row.name << "\n" << a.soap;
        } else {
            // A success that needs no reboot answers Status 0.
            EXPECT_NE(a.soap.find("<Status>0</Status>"), std::string::npos) << row.name << "\n" << a.soap;
        }
        for (const auto& [path, value] : row.values)
            EXPECT_EQ(get(path.c_str()), value) << row.name << ": " << path;
        // The ParameterKey is checked on every row. A fault keeps the key of the last applied row,
        // and "<ParameterKey/>" stored an empty key.
        EXPECT_EQ(get((MS + "ParameterKey").c_str()), row.key) << row.name;
    }
    // None of these values needs a reboot, so no row may set rebootPending.
    EXPECT_EQ(u.rebootPending, 0);
}

// One request per row, with the key "bad". Every failing parameter is named in the fault, and
// nothing is written.
TEST_F(HandlerTest, SetParameterValuesFaultListsEveryFailingParameter)
{
    // 22 characters of prefix plus 235 gives the 257 characters the row is named for.
    std::string longName = "InternetGatewayDevice." + std::string(235, 'x');
    // Each row expects one more code than names. The first code is 9003 in every row, then one
    // code per listed name, in the same order. In the first row, the valid DomainName is not
    // listed.
    struct {
        const char* name;
        std::vector<Param> params;
        std::vector<std::string> names; // as the fault lists them
        std::vector<int> codes;
    } rows[] = {
        {"three failures, listed newest first",
         {{"InternetGatewayDevice.NoSuch", "1"},
          {"InternetGatewayDevice.DeviceInfo.ModelName", "m"},
          {LH + "DomainName", "fine"},
          {LH + "DHCPLeaseTime", "soon", "int"}},
         {LH + "DHCPLeaseTime", "InternetGatewayDevice.DeviceInfo.ModelName", "InternetGatewayDevice.NoSuch"},
         {9003, 9007, 9008, 9005}},
        {"a partial path", {{"InternetGatewayDevice.DeviceInfo.", "x"}}, {"InternetGatewayDevice.DeviceInfo."},
         {9003, 9005}},
        {"the same parameter twice", {{LH + "DomainName", "one"}, {LH + "DomainName", "two"}}, {LH + "DomainName"},
         {9003, 9005}},
        {"a name of 257 characters", {{longName, "x"}, {LH + "DomainName", "after"}}, {longName}, {9003, 9005}},
        {"twice, after a longer name that ends in it",
         {{MS + "STUNUsername", "a"}, {MS + "Username", "b"}, {MS + "Username", "c"}}, {MS + "Username"}, {9003, 9005}},
    };
    for (const auto& row : rows) {
        HandlerAnswer a = run(setValues, spv(row.params, "<ParameterKey>bad</ParameterKey>"));
        EXPECT_EQ(a.type, 30) << row.name;
        EXPECT_EQ(a.faultNames(), row.names) << row.name << "\n" << a.soap;
        EXPECT_EQ(a.faultCodes(), row.codes) << row.name << "\n" << a.soap;
        // DomainName keeps the value it had before the test, even where the request also held a
        // valid value like "fine" or "after".
        EXPECT_EQ(get((LH + "DomainName").c_str()), "lan") << row.name << ": nothing is written";
        EXPECT_EQ(get((MS + "ParameterKey").c_str()), "") << row.name;
        // No parameter error list is left behind once the fault is answered.
        EXPECT_EQ(g_pParamError, nullptr) << row.name;
    }
}

// An address change answers Status 1 and marks a reboot pending, yet its value is written at once.
TEST_F(HandlerTest, SetParameterValuesNeedingARebootAnswersStatusOne)
{
    std::string address = LH + "IPInterface.1.IPInterfaceIPAddress";
    HandlerAnswer a = run(setValues, spv({{address, "192.168.7.1"}, {LH + "DomainName", "r"}}));
    EXPECT_EQ(a.type, 17);
    EXPECT_NE(a.soap.find("<Status>1</Status>"), std::string::npos) << a.soap;
    EXPECT_EQ(u.rebootPending, 1);
    EXPECT_EQ(get(address.c_str()), "192.168.7.1");
}

// Whatever step of writing the state fails, a request is applied whole or not
// at all: both objects and the ParameterKey, or none of them.
TEST_F(HandlerTest, SetParameterValuesIsAllOrNothingWhenTheStoreFails)
{
    // Each step arms a failure at a later store write. sawFault and sawSuccess prove that the six
    // steps reached both a failing write and a step past the last write.
    bool sawFault = false, sawSuccess = false;
    for (int step = 1; step <= 6; ++step) {
        // Each step uses fresh values, so a value left by the step before cannot pass as applied.
        std::string key = "k" + std::to_string(step), domain = "d" + std::to_string(step);
        // Old values are read before every step, because a successful step changes what the next
        // must compare with.
        std::string oldKey = get((MS + "ParameterKey").c_str()), oldDomain = get((LH + "DomainName").c_str());
        std::string oldInterval = get((MS + "PeriodicInformInterval").c_str());
        // Intervals run 101 to 106, never the value the step before wrote.
        std::string interval = std::to_string(100 + step);
        // Disarmed with 0 right after the request, so the reads and the reattach below do not fail
        // too.
        store_testFailIo(step);
        HandlerAnswer a = run(setValues, spv({{LH + "DomainName", domain}, {MS + "PeriodicInformInterval", interval}},
                                             "<ParameterKey>" + key + "</ParameterKey>"));
        store_testFailIo(0);
        bool applied = a.type == 17;
        sawFault = sawFault || !applied;
        sawSuccess = sawSuccess || applied;
        EXPECT_EQ(get((LH + "DomainName").c_str()), applied ? domain : oldDomain) << "step " << step;
        EXPECT_EQ(get((MS + "PeriodicInformInterval").c_str()), applied ? interval : oldInterval) << "step " << step;
        EXPECT_EQ(get((MS + "ParameterKey").c_str()), applied ? key : oldKey) << "step " << step;
        if (!applied) { // the store's write failed: an internal error, no parameter to blame
            EXPECT_EQ(a.faultCodes(), std::vector<int>{9002}) << "step " << step;
            EXPECT_TRUE(a.faultNames().empty()) << "step " << step;
        }
        // Only DomainName is read again from the reattached store.
        reattach(); // what a restarted agent would find
        EXPECT_EQ(get((LH + "DomainName").c_str()), applied ? domain : oldDomain) << "step " << step;
    }
    EXPECT_TRUE(sawFault && sawSuccess);
}
