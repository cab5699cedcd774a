// A state file or backup written under an older data model (a firmware
// upgrade removed a parameter, an object, a table): what the model still has
// loads, the rest is kept aside in state.orphans, never lost, never refused;
// damaged lines are still refused.
#include "store_fixture.h"

#include "store_test.h"

#include <sys/stat.h>

namespace {

// The fixture model as an older firmware had it: one more parameter in
// Root.Settings. (under notification, so it can carry a mark) and a dynamic
// table Root.Gone. that the current model no longer has.
std::string olderModel()
{
    std::string m = FIXTURE_MODEL;
    const std::string device = "param Device    unsignedInt i  7\n";
    m.insert(m.find(device) + device.size(), "param Legacy    string(16)  w  \"\"     notify=1\n");
    m.insert(m.find("object PRIV"), "object GONE Root.Gone.{i}. dynamic max=3\nparam Tag string(8) w \"\"\n");
    return m;
}

// The lines of text that name path.
std::vector<std::string> linesNaming(const std::string& text, const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(" " + path) != std::string::npos)
            out.push_back(l);
    return out;
}

// The 1-based number of the first line of text that starts with start.
int lineNumber(const std::string& text, const std::string& start)
{
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l);) {
        ++n;
        if (l.starts_with(start))
            return n;
    }
    return 0;
}

class OldModelTest : public StoreTest {
protected:
    std::string orphansPath() const { return stateDir + "/state.orphans"; }

    // Runs the store under another model, on the same state directory: an upgrade.
    void useModel(const std::string& model)
    {
        writeText(dir + "/test.model", model);
        reattach();
    }

    // A state written under the older model: a value, attribute and mark of the
    // removed parameter, an instance of the removed table with a value, and
    // what both models share. Its text.
    std::string olderState()
    {
        useModel(olderModel());
        EXPECT_EQ(set("Root.Settings.Port", "81"), 0);
        EXPECT_EQ(set("Root.Settings.Legacy", "kept"), 0); // marked: notify=1
        PathDescriptor legacy = desc("Root.Settings.Legacy");
        EXPECT_EQ(cfg_setParamAttrs(&legacy, 0x80 | 2 << 5, 0), 0); // Notification 2
        EXPECT_EQ(add("Root.Gone."), 1u);
        EXPECT_EQ(set("Root.Gone.1.Tag", "x\\y"), 0);
        EXPECT_EQ(add("Root.Item."), 1u);
        EXPECT_EQ(set("Root.Item.1.Label", "lan"), 0);
        return readText(stateDir + "/state");
    }
};

} // namespace

TEST_F(OldModelTest, UnknownPathsAreKeptAsideAndTheRestLoads)
{
    std::string old = olderState();
    std::vector<std::string> legacy = linesNaming(old, "Root.Settings.Legacy");
    std::vector<std::string> gone = linesNaming(old, "Root.Gone.");
    ASSERT_EQ(legacy.size(), 3u) << old; // value, attr, mark
    ASSERT_EQ(gone.size(), 3u) << old;   // next, instance, value

    LogCapture log;
    useModel(FIXTURE_MODEL);
    EXPECT_EQ(get("Root.Settings.Port"), "81");
    EXPECT_EQ(get("Root.Item.1.Label"), "lan");
    PathDescriptor d{};
    EXPECT_EQ(cfg_pathToDescriptorAs(CFG_REQ_DEVICE, "Root.Settings.Legacy", &d), CFG_ERR_NAME);

    // Each kept line logged once, naming the file, its line and its path.
    auto records = log.take();
    ASSERT_EQ(records.size(), 6u);
    std::string where =
        stateDir + "/state:" + std::to_string(lineNumber(old, "value Root.Settings.Legacy")) + ": ";
    bool named = false;
    for (const auto& r : records)
        named = named || r.text.find(where + "Root.Settings.Legacy ") != std::string::npos;
    EXPECT_TRUE(named) << where;

    // The side file holds the lines as they stood, private; the state no longer does.
    std::string kept = readText(orphansPath());
    for (const auto& l : legacy)
        EXPECT_NE(kept.find("\n" + l + "\n"), std::string::npos) << l;
    for (const auto& l : gone)
        EXPECT_NE(kept.find("\n" + l + "\n"), std::string::npos) << l;
    EXPECT_NE(kept.find("# from " + stateDir + "/state, sha256 "), std::string::npos) << kept;
    struct stat st {};
    ASSERT_EQ(stat(orphansPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string now = readText(stateDir + "/state");
    EXPECT_TRUE(linesNaming(now, "Root.Settings.Legacy").empty()) << now;
    EXPECT_TRUE(linesNaming(now, "Root.Gone.").empty()) << now;

    // Later writes and processes neither bring them back, nor drop them, nor log them again.
    ASSERT_EQ(set("Root.Settings.Port", "82"), 0);
    reattach();
    EXPECT_EQ(get("Root.Settings.Port"), "82");
    EXPECT_EQ(readText(orphansPath()), kept);
    EXPECT_TRUE(log.take().empty());

    // Back on the older model, the lines can be read again from the side file by hand.
    EXPECT_NE(kept.find("value Root.Gone.1.Tag x\\\\y\n"), std::string::npos) << kept;
}

// Kept once and never lost, whatever step fails: the side file is written
// before the state, and the same state text is kept aside only once.
TEST_F(OldModelTest, LinesAreNeverLostNorKeptTwice)
{
    std::string old = olderState();
    writeText(dir + "/test.model", FIXTURE_MODEL);
    // Write, flush, rename of the side file, then of the state.
    for (int step = 1; step <= 6; ++step) {
        // As the older firmware left it, newer than any state this directory had since.
        old.replace(old.find("generation "), old.find("\nmarkseq") - old.find("generation "),
                    "generation " + std::to_string(100 * step));
        writeText(stateDir + "/state", old);
        unlink(orphansPath().c_str());
        LogCapture log;
        cfg_detach();
        store_testFailIo(step);
        ASSERT_EQ(cfg_attach(0), 0) << step; // the rest loads whatever fails
        store_testFailIo(0);
        EXPECT_EQ(get("Root.Settings.Port"), "81") << step;
        EXPECT_EQ(readText(stateDir + "/state"), old) << step;
        std::size_t keptAlready = step <= 3 ? 0 : 3; // the side file was written before the state failed
        EXPECT_EQ(linesNaming(readText(orphansPath()), "Root.Settings.Legacy").size(), keptAlready) << step;
        // The next write keeps them, once.
        ASSERT_EQ(set("Root.Settings.Size", "6"), 0) << step;
        EXPECT_EQ(linesNaming(readText(orphansPath()), "Root.Settings.Legacy").size(), 3u) << step;
        EXPECT_TRUE(linesNaming(readText(stateDir + "/state"), "Root.Settings.Legacy").empty()) << step;
    }
    std::string kept = readText(orphansPath());
    // Another older text is appended after what is kept.
    std::string other = "cwmp-state 1\ngeneration 1000\nmarkseq 0\nvalue Root.Settings.Legacy again\nend\n";
    writeText(stateDir + "/state", other);
    reattach();
    std::string both = readText(orphansPath());
    EXPECT_EQ(both.substr(0, kept.size()), kept);
    EXPECT_NE(both.find("\nvalue Root.Settings.Legacy again\n", kept.size() - 1), std::string::npos) << both;
}

// An unknown path in a damaged line, or a damaged path, is damage: refused as
// any bad line is, with file and line, and nothing is written anywhere.
TEST_F(OldModelTest, DamagedLinesAreStillRefused)
{
    const std::string head = "cwmp-state 1\ngeneration 3\nmarkseq 1\nvalue Root.Settings.Port 81\n";
    struct {
        const char* fault;
        const char* line;
    } rows[] = {
        {"empty path segment", "value Root..Legacy x"},
        {"instance number as a parameter name", "value Root.Gone.1 x"},
        {"instance number zero", "value Root.Gone.0.Tag x"},
        {"leading zero", "value Root.Gone.01.Tag x"},
        {"a character no name has", "value Root.Settings.Leg@cy x"},
        {"bad escape in the value", "value Root.Settings.Legacy \\q"},
        {"attributes out of range", "attr Root.Settings.Legacy 3 0"},
        {"mark beyond the sequence", "mark Root.Settings.Legacy 2"},
        {"next without a number", "next Root.Gone. x"},
        {"instance naming a parameter", "instance Root.Gone.1.Tag"},
        {"value of an object", "value Root.Gone.1. x"},
        {"value that does not fit its type", "value Root.Settings.Port 99999"},
        {"instance naming a plain object", "instance Root.Settings."},
    };
    for (const auto& row : rows) {
        std::string text = head + row.line + "\nend\n";
        writeText(stateDir + "/state", text);
        LogCapture log;
        cfg_detach();
        EXPECT_NE(cfg_attach(0), 0) << row.fault;
        auto records = log.take();
        ASSERT_EQ(records.size(), 1u) << row.fault;
        EXPECT_NE(records[0].text.find(stateDir + "/state:5:"), std::string::npos)
            << row.fault << ": " << records[0].text;
        EXPECT_EQ(readText(stateDir + "/state"), text) << row.fault;
        EXPECT_NE(access(orphansPath().c_str(), F_OK), 0) << row.fault;
    }
}

// A factory reset is the way out of any state: a damaged one is kept under a
// name of its own, never overwritten, and the defaults are written.
TEST_F(OldModelTest, FactoryResetSetsADamagedStateAside)
{
    const char* damaged[] = {"garbage\n",
                             "cwmp-state 1\ngeneration 7\nmarkseq 0\nvalue Root.Settings.Port 99999\nend\n"};
    const char* names[] = {"/state.bad", "/state.bad.2"};
    for (int i = 0; i < 2; ++i) {
        writeText(stateDir + "/state", damaged[i]);
        LogCapture log;
        cfg_detach();
        ASSERT_NE(cfg_attach(0), 0);
        ASSERT_EQ(cfg_attach(CFG_ATTACH_SET_BAD_STATE_ASIDE), 0) << i;
        ASSERT_EQ(cfg_action("ACT_FACTORY_RESET", nullptr), 0) << i;
        EXPECT_EQ(readText(stateDir + names[i]), damaged[i]);
        reattach();
        EXPECT_EQ(get("Root.Settings.Port"), "80");
    }
    EXPECT_EQ(readText(stateDir + "/state.bad"), damaged[0]); // the first one is still there
    // A good state is not set aside: the reset keeps its unknown lines too.
    std::string old = olderState();
    writeText(dir + "/test.model", FIXTURE_MODEL);
    cfg_detach();
    ASSERT_EQ(cfg_attach(CFG_ATTACH_SET_BAD_STATE_ASIDE), 0);
    ASSERT_EQ(cfg_action("ACT_FACTORY_RESET", nullptr), 0);
    EXPECT_NE(access((stateDir + "/state.bad.3").c_str(), F_OK), 0);
    EXPECT_EQ(linesNaming(readText(orphansPath()), "Root.Settings.Legacy").size(), 3u);
}

// A backup made under the older model restores what the model still has;
// its other lines join the side file; the device's secrets stay.
TEST_F(OldModelTest, BackupOfAnOlderModelRestores)
{
    olderState();
    char buf[4096];
    std::size_t len = sizeof buf;
    ASSERT_EQ(cfg_backup(buf, &len), 0);
    std::string backup(buf, len);
    ASSERT_EQ(linesNaming(backup, "Root.Settings.Legacy").size(), 2u) << backup; // value, attr

    useModel(FIXTURE_MODEL);
    ASSERT_EQ(set("Root.Settings.Port", "90"), 0);
    ASSERT_EQ(set("Root.Settings.Secret", "pw2"), 0);
    std::string before = readText(orphansPath());
    LogCapture log;
    ASSERT_EQ(cfg_restore(backup.data(), backup.size()), 0);
    EXPECT_EQ(get("Root.Settings.Port"), "81");
    EXPECT_EQ(get("Root.Item.1.Label"), "lan");
    EXPECT_EQ(get("Root.Settings.Secret"), "pw2");
    std::string kept = readText(orphansPath());
    EXPECT_EQ(kept.substr(0, before.size()), before);
    std::string added = kept.substr(before.size());
    EXPECT_NE(added.find("# from configuration file, sha256 "), std::string::npos) << added;
    for (const auto& l : linesNaming(backup, "Root.Settings.Legacy"))
        EXPECT_NE(added.find("\n" + l + "\n"), std::string::npos) << l;
    EXPECT_NE(added.find("\ninstance Root.Gone.1.\n"), std::string::npos) << added;
    std::string where =
        "configuration file:" + std::to_string(lineNumber(backup, "value Root.Settings.Legacy")) + ": ";
    bool named = false;
    for (const auto& r : log.take())
        named = named || r.text.find(where + "Root.Settings.Legacy ") != std::string::npos;
    EXPECT_TRUE(named);

    // A damaged line in an older backup is still refused whole.
    std::string bad = "cwmp-config 1\nvalue Root.Settings.Port 83\nattr Root.Settings.Legacy 5 0\nend\n";
    EXPECT_EQ(cfg_restore(bad.data(), bad.size()), CFG_ERR_BAD_IMAGE);
    EXPECT_EQ(get("Root.Settings.Port"), "81");
    EXPECT_EQ(readText(orphansPath()), kept);
}
