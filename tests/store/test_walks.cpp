// Names, descriptors and walks.
#include "store_fixture.h"

#include <cstring>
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

namespace {

// A value walk written out as "name=value type writable" lines.
std::vector<std::string> valueWalk(const char* base, int requester, int leavesOnly, int nextLevel,
                                   std::uint32_t valueMax = CFG_WALK_VALUE_MAX)
{
    PathDescriptor b{};
    EXPECT_EQ(cfg_pathToDescriptorAs(requester, base, &b), 0) << base;
    static CfgWalk w;
    CfgWalkItem it{};
    std::vector<std::string> out;
    int rc = cfg_walkBegin(&w, requester, &b, leavesOnly, nextLevel, valueMax);
    while (rc == 0 && (rc = cfg_walkNext(&w, &it)) == 0) {
        EXPECT_EQ(std::strlen(it.name), it.nameLen);
        EXPECT_EQ(std::strlen(it.value), it.valueLen);
        out.push_back(std::string(it.name) + "=" + it.value + " " + it.type + " " + (it.writable ? "w" : "-"));
    }
    EXPECT_EQ(rc, CFG_END_OF_WALK) << base;
    return out;
}

// The lines with the values read from the clock (uptime, local time) left out: two walks a second apart
// (a slow build) read them differently.
std::vector<std::string> clockMasked(std::vector<std::string> lines)
{
    for (std::string& line : lines) {
        std::size_t eq = line.find('='), space = line.rfind(' ', line.rfind(' ') - 1);
        std::string name = line.substr(0, eq);
        if (name.ends_with(".UpTime") || name.ends_with(".CurrentLocalTime"))
            line = name + "=(clock)" + line.substr(space);
    }
    return lines;
}

// The same lines from the path walk and a look-up of each path.
std::vector<std::string> lookedUp(const char* base, int requester, int leavesOnly, int nextLevel)
{
    std::vector<std::string> out;
    for (const std::string& path : walk(base, requester, leavesOnly, nextLevel)) {
        PathDescriptor d{};
        EXPECT_EQ(cfg_pathToDescriptorAs(requester, path.c_str(), &d), 0);
        std::uint8_t writable = 0, hidden = 0;
        char type = 0;
        EXPECT_EQ(cfg_getParamInfo(&d, &writable, &hidden, &type, nullptr), 0);
        char value[CFG_WALK_VALUE_MAX] = "";
        if (type != 'e' && !hidden) {
            EXPECT_EQ(cfg_getParamText(&d, sizeof value, value), 0) << path;
        }
        out.push_back(path + "=" + value + " " + type + " " + (writable ? "w" : "-"));
    }
    return out;
}

} // namespace

// The value walk yields what the path walk and a look-up of each path give,
// in every mode, from every object: names built from their object's prefix
// (tables, instances, hidden and internal parameters), values as text.
TEST_F(StoreTest, ValueWalksAgreeWithLookUps)
{
    ASSERT_EQ(add("Root.Item."), 1u);
    ASSERT_EQ(add("Root.Item."), 2u);
    ASSERT_EQ(add("Root.Item.2.Sub."), 1u);
    ASSERT_EQ(set("Root.Item.2.Label", "a<b&'c'"), 0);
    for (const char* model : {FIXTURE_MODEL, static_cast<const char*>(nullptr)}) {
        if (!model)
            attachWith(nullptr);
        const char* root = model ? "Root." : "InternetGatewayDevice.";
        for (const std::string& path : walk(root, CFG_REQ_DEVICE, 0, 0)) {
            if (path.back() != '.')
                continue;
            for (int requester : {CFG_REQ_ACS, CFG_REQ_DEVICE}) {
                PathDescriptor d{};
                if (cfg_pathToDescriptorAs(requester, path.c_str(), &d) != 0)
                    continue; // internal: the ACS cannot name it
                for (int leaves = 0; leaves < 2; ++leaves)
                    for (int next = 0; next < 2; ++next)
                        EXPECT_EQ(clockMasked(valueWalk(path.c_str(), requester, leaves, next)),
                                  clockMasked(lookedUp(path.c_str(), requester, leaves, next)))
                            << path << " requester " << requester << " leaves " << leaves << " next " << next;
            }
        }
    }
}

TEST_F(StoreTest, ValueWalkLeavesLargeAndHiddenValuesEmpty)
{
    // A string(16) has 17 bytes: at valueMax 17 it reads empty, a number of 4 bytes does not.
    EXPECT_EQ(valueWalk("Root.Name", CFG_REQ_ACS, 1, 0, 17), (std::vector<std::string>{"Root.Name= s w"}));
    EXPECT_EQ(valueWalk("Root.Name", CFG_REQ_ACS, 1, 0, 18), (std::vector<std::string>{"Root.Name=root s w"}));
    EXPECT_EQ(valueWalk("Root.Settings.Size", CFG_REQ_ACS, 1, 0, 17),
              (std::vector<std::string>{"Root.Settings.Size=5 u w"}));
    EXPECT_EQ(valueWalk("Root.Settings.Secret", CFG_REQ_ACS, 1, 0),
              (std::vector<std::string>{"Root.Settings.Secret= s w"}));
}

// A change of the state between two steps: the walk goes on after the path
// it yielded last, in the new state; when that path is gone it stops.
TEST_F(StoreTest, ValueWalkFollowsAChangeBetweenSteps)
{
    ASSERT_EQ(add("Root.Item."), 1u);
    PathDescriptor base = desc("Root.Item.");
    static CfgWalk w;
    CfgWalkItem it{};
    ASSERT_EQ(cfg_walkBegin(&w, CFG_REQ_ACS, &base, 1, 0, CFG_WALK_VALUE_MAX), 0);
    ASSERT_EQ(cfg_walkNext(&w, &it), 0);
    EXPECT_STREQ(it.name, "Root.Item.1.Label");
    ASSERT_EQ(add("Root.Item."), 2u);
    ASSERT_EQ(set("Root.Item.2.Label", "new"), 0);
    ASSERT_EQ(cfg_walkNext(&w, &it), 0);
    EXPECT_STREQ(it.name, "Root.Item.2.Label");
    EXPECT_STREQ(it.value, "new");
    EXPECT_EQ(cfg_walkNext(&w, &it), CFG_END_OF_WALK);

    ASSERT_EQ(cfg_walkBegin(&w, CFG_REQ_ACS, &base, 1, 0, CFG_WALK_VALUE_MAX), 0);
    ASSERT_EQ(cfg_walkNext(&w, &it), 0);
    PathDescriptor one = desc("Root.Item.1.");
    ASSERT_EQ(cfg_destroyInstance(CFG_REQ_ACS, "ITEM", &one.stack), 0);
    LogCapture log;
    EXPECT_EQ(cfg_walkNext(&w, &it), CFG_ERR_NAME);
}
