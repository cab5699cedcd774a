// Names, descriptors and walks.
#include "store_fixture.h"

#include <set>
#include <vector>

namespace {

std::vector<std::string> walk(const char* base, int requester, int leavesOnly, int nextLevel, int changedOnly = 0)
{
    PathDescriptor b{};
    EXPECT_EQ(cfg_pathToDescriptorAs(requester, base, &b), 0) << base;
    PathDescriptor cursor{};
    std::vector<std::string> out;
    int rc;
    while ((rc = cfg_nextPath(requester, leavesOnly, nextLevel, changedOnly, &b, &cursor)) == 0) {
        char path[CFG_PATH_SIZE];
        EXPECT_EQ(cfg_descriptorToPath(&cursor, sizeof path, path), 0);
        out.push_back(path);
    }
    EXPECT_EQ(rc, CFG_END_OF_WALK);
    return out;
}

int count(const char* base, int requester, int leavesOnly, int nextLevel, int changedOnly = 0)
{
    PathDescriptor b{};
    EXPECT_EQ(cfg_pathToDescriptorAs(requester, base, &b), 0) << base;
    int n = -1;
    EXPECT_EQ(cfg_pathCount(requester, &b, 1, leavesOnly, nextLevel, changedOnly, &n), 0);
    return n;
}

} // namespace

TEST_F(StoreTest, PathsResolveAndFormatBack)
{
    ASSERT_EQ(set("Root.Name", "x"), 0);
    ASSERT_EQ(add("Root.Item."), 1u);
    ASSERT_EQ(add("Root.Item.1.Sub."), 1u);
    struct {
        const char* path;
        int rc; // for the ACS
    } rows[] = {
        {"Root.", 0},
        {"Root.Name", 0},
        {"Root.Settings.", 0},
        {"Root.Item.", 0},            // a table
        {"Root.Item.1.", 0},          // an instance
        {"Root.Item.1.Label", 0},
        {"Root.Item.1.Sub.1.Value", 0},
        {"Root.Fixed.2.On", 0},
        {"Root.Item.2.", CFG_ERR_NAME},       // no such instance
        {"Root.Item.01.", CFG_ERR_NAME},      // not how an instance number is written
        {"Root.Item.0.", CFG_ERR_NAME},
        {"Root.Item.65536.", CFG_ERR_NAME},
        {"Root.Item.Label", CFG_ERR_NAME},    // a table has no parameters
        {"Root.Nope", CFG_ERR_NAME},
        {"Root.Name.", CFG_ERR_NAME},
        {"Root..Name", CFG_ERR_NAME},
        {"", CFG_ERR_NAME},
        {"Root.Settings.Device", CFG_ERR_NAME}, // internal parameter
        {"Private.", CFG_ERR_NAME},             // internal object
        {"Private.Note", CFG_ERR_NAME},
    };
    for (const auto& row : rows) {
        PathDescriptor d{};
        EXPECT_EQ(cfg_pathToDescriptor(row.path, &d), row.rc) << row.path;
        if (row.rc)
            continue;
        char back[CFG_PATH_SIZE];
        ASSERT_EQ(cfg_descriptorToPath(&d, sizeof back, back), 0);
        EXPECT_STREQ(back, row.path);
    }
    // The device sees its own parameters.
    PathDescriptor d{};
    EXPECT_EQ(cfg_pathToDescriptorAs(CFG_REQ_DEVICE, "Private.Note", &d), 0);
    EXPECT_EQ(cfg_pathToDescriptorAs(CFG_REQ_DEVICE, "Root.Settings.Device", &d), 0);
    // A name that does not fit the caller's buffer is refused, not cut.
    PathDescriptor label = desc("Root.Item.1.Label");
    char small[10];
    EXPECT_EQ(cfg_descriptorToPath(&label, sizeof small, small), CFG_ERR_RESOURCES);
}

TEST_F(StoreTest, WalksFollowModelOrder)
{
    ASSERT_EQ(add("Root.Item."), 1u);
    ASSERT_EQ(add("Root.Item."), 2u);
    EXPECT_EQ(walk("Root.", CFG_REQ_ACS, 0, 1),
              (std::vector<std::string>{"Root.Name", "Root.ItemCount", "Root.Settings.", "Root.Item.", "Root.Fixed."}));
    EXPECT_EQ(walk("Root.Item.", CFG_REQ_ACS, 0, 1), (std::vector<std::string>{"Root.Item.1.", "Root.Item.2."}));
    EXPECT_EQ(walk("Root.Item.", CFG_REQ_ACS, 0, 0),
              (std::vector<std::string>{"Root.Item.", "Root.Item.1.", "Root.Item.1.Label", "Root.Item.1.Sub.",
                                        "Root.Item.2.", "Root.Item.2.Label", "Root.Item.2.Sub."}));
    EXPECT_EQ(walk("Root.Item.", CFG_REQ_ACS, 1, 0),
              (std::vector<std::string>{"Root.Item.1.Label", "Root.Item.2.Label"}));
    EXPECT_EQ(get("Root.ItemCount"), "2");
    // The ACS never meets the device's own parameters; the device does.
    auto acs = walk("Root.Settings.", CFG_REQ_ACS, 1, 0);
    auto device = walk("Root.Settings.", CFG_REQ_DEVICE, 1, 0);
    EXPECT_EQ(std::count(acs.begin(), acs.end(), "Root.Settings.Device"), 0);
    EXPECT_EQ(std::count(device.begin(), device.end(), "Root.Settings.Device"), 1);
    EXPECT_EQ(device.size(), acs.size() + 1);
    // A parameter as the base yields itself.
    EXPECT_EQ(walk("Root.Name", CFG_REQ_ACS, 1, 0), (std::vector<std::string>{"Root.Name"}));
}

// For every object of the default model and every mode, the count agrees
// with the walk, and a whole-tree walk meets every path once.
TEST_F(StoreTest, CountsAgreeWithWalksOnTheDefaultModel)
{
    attachWith(nullptr);
    LogCapture quiet;                                                             // no agent to tell
    ASSERT_EQ(set("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "abc"), 0); // marked for notification
    auto everything = walk("InternetGatewayDevice.", CFG_REQ_ACS, 0, 0);
    EXPECT_EQ(std::set<std::string>(everything.begin(), everything.end()).size(), everything.size());
    int objects = 0;
    for (const std::string& path : everything) {
        if (path.back() != '.')
            continue;
        ++objects;
        for (int requester : {CFG_REQ_ACS, CFG_REQ_DEVICE})
            for (int leaves = 0; leaves < 2; ++leaves)
                for (int next = 0; next < 2; ++next)
                    for (int changed = 0; changed < 2; ++changed)
                        EXPECT_EQ(count(path.c_str(), requester, leaves, next, changed),
                                  static_cast<int>(walk(path.c_str(), requester, leaves, next, changed).size()))
                            << path << " requester " << requester << " leaves " << leaves << " next " << next
                            << " changed " << changed;
    }
    EXPECT_GT(objects, 20);
    // Several descriptors add up.
    PathDescriptor two[2] = {desc("InternetGatewayDevice.DeviceInfo."), desc("InternetGatewayDevice.ManagementServer.URL")};
    int n = 0;
    ASSERT_EQ(cfg_pathCount(CFG_REQ_ACS, two, 2, 1, 0, 0, &n), 0);
    EXPECT_EQ(n, count("InternetGatewayDevice.DeviceInfo.", CFG_REQ_ACS, 1, 0) + 1);
}

TEST_F(StoreTest, WalkRefusesAForeignCursor)
{
    PathDescriptor base = desc("Root.Settings."), cursor = desc("Root.Name");
    LogCapture log;
    EXPECT_EQ(cfg_nextPath(CFG_REQ_ACS, 1, 0, 0, &base, &cursor), CFG_ERR_INTERNAL);
}
