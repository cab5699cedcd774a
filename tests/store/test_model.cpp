// The data model file: every fault is refused with one line naming the file and line.
#include "store_fixture.h"

namespace {

// One refused model text, with the 1-based line its error must name and a phrase the message must
// contain.
struct BadModel {
    const char* fault;
    const char* text;
    int line;
    const char* says;
};

const BadModel badModels[] = {
    {"unknown keyword", "object A A.\nparm X string(4) w x\n", 2, "expected object or param"},
    {"param before any object", "param X string(4) w x\n", 1, "param before any object"},
    {"parent declared later", "object B A.B.\nobject A A.\n", 1, "parent object not declared before"},
    {"path without dot", "object A A\n", 1, "bad object path"},
    {"duplicate symbol", "object A A.\nobject A A.B.\n", 2, "duplicate object symbol"},
    {"duplicate path", "object A A.\nobject B A.\n", 2, "duplicate object path"},
    {"multi-instance root", "object A A.{i}.\n", 1, "root object cannot be multi-instance"},
    {"dynamic single object", "object A A.\nobject B A.B. dynamic\n", 2, "need a multi-instance path"},
    {"init above max", "object A A.\nobject B A.B.{i}. init=3 max=2\n", 2, "init= is above max="},
    {"unknown object option", "object A A.\nobject B A.B. sticky\n", 2, "unknown object option"},
    {"unknown type", "object A A.\nparam X float w 1\n", 2, "unknown type"},
    {"string without size", "object A A.\nparam X string w x\n", 2, "unknown type"},
    {"unknown flag", "object A A.\nparam X boolean wz true\n", 2, "unknown parameter flag"},
    {"default of wrong type", "object A A.\nparam X boolean w maybe\n", 2, "default value does not fit"},
    {"default too long", "object A A.\nparam X string(2) w abc\n", 2, "default value does not fit"},
    {"default out of range", "object A A.\nparam X uint8 w 7 range=1..5\n", 2, "default value does not fit"},
    {"default outside enum", "object A A.\nparam X string(8) w c enum=a|b\n", 2, "default value does not fit"},
    {"bad range", "object A A.\nparam X int w 1 range=5..1\n", 2, "bad range"},
    {"duplicate parameter", "object A A.\nparam X int w 1\nparam X int w 2\n", 3, "duplicate parameter"},
    {"writable computed value", "object A A.\nparam X unsignedInt w @uptime\n", 2, "cannot be writable"},
    {"count of no table", "object A A.\nparam N unsignedInt - @count:Rows\n", 2, "@count names no table"},
    {"unterminated quote", "object A A.\nparam X string(8) w \"abc\n", 2, "unterminated quote"},
    {"name with a dot", "object A A.\nparam X.Y int w 1\n", 2, "bad parameter name"},
};

// SetUp does nothing, so no model is attached before a test and each test loads the model it
// needs.
class ModelTest : public StoreTest {
protected:
    void SetUp() override {}
};

} // namespace

TEST_F(ModelTest, EveryFaultNamesTheFileAndLine)
{
    for (const BadModel& row : badModels) {
        LogCapture log;
        // Builds a working store and directory. The model file is then overwritten with the faulty
        // text, and the detach and attach reload from it.
        attachWith("object Z Z.\n"); // a good model first, so each row starts fresh
        writeText(dir + "/test.model", row.text);
        cfg_detach();
        EXPECT_NE(cfg_attach(0), 0) << row.fault;
        auto records = log.take();
        // Exactly one record: loading stops at the first fault.
        ASSERT_EQ(records.size(), 1u) << row.fault;
        std::string expected = dir + "/test.model:" + std::to_string(row.line) + ": ";
        EXPECT_NE(records[0].text.find(expected), std::string::npos) << row.fault << ": " << records[0].text;
        EXPECT_NE(records[0].text.find(row.says), std::string::npos) << row.fault << ": " << records[0].text;
        // Called by hand so the next row's attachWith starts from nothing. Google Test calls it
        // once more after the test.
        TearDown();
    }
}

TEST_F(ModelTest, EveryParameterIsFoundByItsName)
{
    // Names out of order, one name in two objects, an enumeration, a last line without its newline.
    attachWith("object A A.\n"
               "param Zeta string(8) w z enum=x|y|z\n"
               "param Alpha int w -1\n"
               "param Mid boolean w true\n"
               "object B A.B.\n"
               "param Alpha string(4) w b");
    EXPECT_EQ(get("A.Zeta"), "z");
    EXPECT_EQ(get("A.Alpha"), "-1");
    // A boolean default written as true reads back as 1.
    EXPECT_EQ(get("A.Mid"), "1");
    // The parameter named Alpha under A.B. is found apart from A.Alpha, so a name is looked up
    // within its own object.
    EXPECT_EQ(get("A.B.Alpha"), "b");
    PathDescriptor d{};
    EXPECT_NE(cfg_pathToDescriptor("A.Beta", &d), 0);
    // Zeta exists in the model, but only under A, so it is not found under A.B.
    EXPECT_NE(cfg_pathToDescriptor("A.B.Zeta", &d), 0);
    EXPECT_EQ(set("A.Zeta", "y"), 0);
    EXPECT_NE(set("A.Zeta", "w"), 0);
    // A value is checked as one whole member of the enumeration, so a text joining two members is
    // refused. Both failed sets leave y in place.
    EXPECT_NE(set("A.Zeta", "x|y"), 0);
    EXPECT_EQ(get("A.Zeta"), "y");
}

TEST_F(ModelTest, OverlongLineIsRefused)
{
    LogCapture log;
    attachWith("object Z Z.\n");
    writeText(dir + "/test.model", "object A A.\n# " + std::string(5000, 'x') + "\n");
    cfg_detach();
    EXPECT_NE(cfg_attach(0), 0);
    auto records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("test.model:2: line too long"), std::string::npos) << records[0].text;
}

TEST_F(ModelTest, ObjectOfMoreParametersThanItsIndexHoldsIsRefused)
{
    LogCapture log;
    attachWith("object Z Z.\n");
    std::string text = "object A A.\n";
    for (int i = 0; i <= 65535; ++i)
        text += "param P" + std::to_string(i) + " boolean - 0\n";
    writeText(dir + "/test.model", text);
    cfg_detach();
    EXPECT_NE(cfg_attach(0), 0);
    auto records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("test.model:65537: too many parameters in one object"), std::string::npos)
        << records[0].text;
}

TEST_F(ModelTest, MissingModelFileIsNamed)
{
    LogCapture log;
    attachWith("object Z Z.\n");
    // Points the model path at a file that does not exist. The attach fails and its one record
    // names that path.
    setenv("CWMP_MODEL", "/nonexistent/igd.model", 1);
    cfg_detach();
    EXPECT_NE(cfg_attach(0), 0);
    auto records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("/nonexistent/igd.model"), std::string::npos);
}

TEST_F(ModelTest, DefaultModelLoadsAndHoldsAGateway)
{
    attachWith(nullptr);
    PathDescriptor root = desc("InternetGatewayDevice.", CFG_REQ_ACS);
    int params = 0;
    // Counts the parameters under the root as the ACS request sees them. A count above 150 shows
    // the full default model has loaded.
    ASSERT_EQ(cfg_pathCount(CFG_REQ_ACS, &root, 1, 1, 0, 0, &params), 0);
    EXPECT_GT(params, 150);
    // The DeviceId the agent sends must satisfy the CWMP schema.
    std::string oui = get("InternetGatewayDevice.DeviceInfo.ManufacturerOUI");
    EXPECT_EQ(oui.size(), 6u);
    // The OUI must be exactly six uppercase hexadecimal digits.
    EXPECT_EQ(oui.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    for (const char* p : {"Manufacturer", "ProductClass", "SerialNumber"}) {
        std::string path = std::string("InternetGatewayDevice.DeviceInfo.") + p;
        std::string v = get(path.c_str());
        EXPECT_FALSE(v.empty()) << p;
        EXPECT_LE(v.size(), 64u) << p;
    }
    // Passwords are hidden from the ACS.
    for (const char* p : {"InternetGatewayDevice.ManagementServer.Password",
                          "InternetGatewayDevice.ManagementServer.ConnectionRequestPassword"}) {
        PathDescriptor d = desc(p, CFG_REQ_ACS);
        std::uint8_t hidden = 0;
        // Only the hidden flag is asked for; the other outputs are passed null. Both password
        // parameters must report it as 1.
        ASSERT_EQ(cfg_getParamInfo(&d, nullptr, &hidden, nullptr, nullptr), 0);
        EXPECT_EQ(hidden, 1) << p;
    }
}
