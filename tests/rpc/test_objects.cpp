// AddObject and DeleteObject against the default data model.
#include "objects.h"

#include "handler_fixture.h"
#include "store_test.h"

namespace {

// Exercises AddObject and DeleteObject on the Forwarding table and checks the answer type, the
// fault code or instance number, and the ParameterKey left behind. The rows run in order, so
// instance numbers and the stored key follow from earlier rows. A second test adds until the table
// refuses. A third makes each of the first four store writes fail in turn, to show that an added
// instance and its key change land together or not at all.
const std::string FWD = "InternetGatewayDevice.Layer3Forwarding.Forwarding.";
const std::string MS = "InternetGatewayDevice.ManagementServer.";

// key is either a whole element or empty, so a row can leave ParameterKey out altogether.
std::string request(const char* method, const std::string& object, const std::string& key)
{
    return std::string("<cwmp:") + method + "><ObjectName>" + object + "</ObjectName>" + key + "</cwmp:" + method + ">";
}

std::string key(const std::string& k)
{
    return "<ParameterKey>" + k + "</ParameterKey>";
}

// A path exists when it resolves to a descriptor.
bool exists(const std::string& path)
{
    PathDescriptor d{};
    return cfg_pathToDescriptor(path.c_str(), &d) == 0;
}

} // namespace

TEST_F(HandlerTest, ObjectsAreAddedAndDeleted)
{
    // Adds yield instances 1, 2 and 3; the third is added even though its 40-character key is
    // stored empty. Deleting 2 then leaves 1 and 3, and refused rows keep the key the last
    // accepted row set.
    struct {
        const char* name;
        const char* method;
        std::string object, key;
        int type;
        int code;            // fault code, or the instance number added
        const char* paramKey; // afterwards
    } rows[] = {
        {"add", "AddObject", FWD, key("a1"), 20, 1, "a1"},
        {"add another", "AddObject", FWD, key("a2"), 20, 2, "a2"},
        {"a key of 40 characters is stored empty", "AddObject", FWD, key(std::string(40, 'k')), 20, 3, ""},
        {"an object name without its dot", "AddObject", "InternetGatewayDevice.Layer3Forwarding.Forwarding",
         key("x"), 30, 9005, ""},
        {"an object the ACS may not add to", "AddObject", "InternetGatewayDevice.LANDevice.", key("x"), 30, 9001, ""},
        {"no ParameterKey", "AddObject", FWD, "", 30, 9814, ""},
        {"an object name of 257 characters", "AddObject", FWD + std::string(257 - FWD.size(), 'x'), key("x"), 30,
         9005, ""},
        {"delete", "DeleteObject", FWD + "2.", key("d1"), 21, 0, "d1"},
        {"delete it again", "DeleteObject", FWD + "2.", key("d2"), 30, 9005, "d1"},
        {"delete a table", "DeleteObject", FWD, key("d3"), 30, 9005, "d1"},
        {"delete an object the ACS may not delete", "DeleteObject", "InternetGatewayDevice.LANDevice.1.", key("d4"),
         30, 9001, "d1"},
    };
    for (const auto& row : rows) {
        // The method name picks the handler.
        HandlerAnswer a = run(std::string(row.method) == "AddObject" ? cwmp_addObject : cwmp_deleteObject,
                              request(row.method, row.object, row.key));
        EXPECT_EQ(a.type, row.type) << row.name << "\n" << a.soap;
        if (row.type == 30) {
            EXPECT_EQ(a.faultCodes(), std::vector<int>{row.code}) << row.name;
        } else {
            std::string instance = "<InstanceNumber>" + std::to_string(row.code) + "</InstanceNumber>";
            if (row.type == 20) {
                EXPECT_NE(a.soap.find(instance), std::string::npos) << row.name << "\n" << a.soap;
            }
            // Both kinds of accepted answer report Status 0.
            EXPECT_NE(a.soap.find("<Status>0</Status>"), std::string::npos) << row.name;
        }
        EXPECT_EQ(get((MS + "ParameterKey").c_str()), row.paramKey) << row.name;
    }
    // Instance 2 is gone while 1 and 3 remain, so deleting one instance leaves the others.
    EXPECT_TRUE(exists(FWD + "1.Enable"));
    EXPECT_FALSE(exists(FWD + "2.Enable"));
    EXPECT_TRUE(exists(FWD + "3.Enable"));
}

TEST_F(HandlerTest, AddObjectToAFullTableIsDenied)
{
    int added = 0;
    HandlerAnswer a;
    // Capped at 20 tries, so a table without a limit fails the count instead of looping on.
    for (; added < 20; ++added) {
        a = run(cwmp_addObject, request("AddObject", FWD, key("full")));
        // The first answer that is not an add ends the loop, and a keeps it for the fault check.
        if (a.type != 20)
            break;
    }
    EXPECT_EQ(added, 16); // the model's limit for this table
    EXPECT_EQ(a.faultCodes(), std::vector<int>{9001});
}

// Whatever step of writing the state fails, the instance and the ParameterKey change together or not at all.
TEST_F(HandlerTest, ObjectChangesAreAllOrNothingWhenTheStoreFails)
{
    const std::string count = "InternetGatewayDevice.Layer3Forwarding.ForwardNumberOfEntries";
    bool sawFault = false, sawSuccess = false;
    // Steps 1 to 4 each make a different store write fail; passing 0 turns failing off before
    // anything is read back.
    for (int step = 1; step <= 4; ++step) {
        std::string oldKey = get((MS + "ParameterKey").c_str()), k = "add-" + std::to_string(step);
        // The instance count is read through the table's NumberOfEntries parameter.
        int instances = std::stoi(get(count.c_str()));
        store_testFailIo(step);
        HandlerAnswer a = run(cwmp_addObject, request("AddObject", FWD, key(k)));
        store_testFailIo(0);
        bool applied = a.type == 20;
        sawFault = sawFault || !applied;
        sawSuccess = sawSuccess || applied;
        // A fault must leave the old key and count; a success must show both the new key and one
        // more entry.
        EXPECT_EQ(get((MS + "ParameterKey").c_str()), applied ? k : oldKey) << "step " << step;
        EXPECT_EQ(std::stoi(get(count.c_str())), instances + (applied ? 1 : 0)) << "step " << step;
    }
    // At least one step must fail and at least one must succeed, so both paths are covered.
    EXPECT_TRUE(sawFault && sawSuccess);
}
