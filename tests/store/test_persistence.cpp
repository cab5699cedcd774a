// The state file: private, crash-safe, shared between processes, never
// overwritten when it cannot be read.
#include "store_fixture.h"

#include "store.h"
#include "store_test.h"

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST_F(StoreTest, StateFileIsPrivateAndHoldsOnlyChanges)
{
    ASSERT_EQ(set("Root.Settings.Secret", "hunter2"), 0);
    struct stat st {};
    ASSERT_EQ(stat((stateDir + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(stateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text = readText(stateDir + "/state");
    EXPECT_NE(text.find("value Root.Settings.Secret hunter2\n"), std::string::npos);
    EXPECT_EQ(text.find("Root.Settings.Port"), std::string::npos); // still its default
}

// The state file a writer visiting every node of the model would write: what
// the store held before it kept track of the nodes that differ from the defaults.
static std::string writtenByFullWalk()
{
    WalkIndex every;
    index_build(g_store.model, g_store.state, every);
    every.stored.clear();
    for (std::uint32_t i = 0; i < every.nodes.size(); ++i)
        every.stored.insert(i);
    return statefile_write(g_store.model, g_store.state, every, TextKind::State);
}

// The writer visits only the nodes that may differ from the defaults: a kind
// of change that does not put its node among them would vanish from the file.
TEST_F(StoreTest, StateFileHoldsEveryKindOfChange)
{
    struct Step {
        const char* what;
        std::function<int()> change;
        const char* line; // in the file after the step
        bool present;
    };
    const Step steps[] = {
        {"a value the ACS sets", [] { return set("Root.Settings.Port", "81", CFG_REQ_ACS); },
         "value Root.Settings.Port 81\n", true},
        {"a value the device sets, marked", [] { return set("Root.Settings.Flag", "true"); },
         "mark Root.Settings.Flag 1\n", true},
        {"attributes",
         [] {
             PathDescriptor d = desc("Root.Settings.Size");
             return cfg_setParamAttrs(&d, 0x80 | 1 << 5, 0);
         },
         "attr Root.Settings.Size 1 ", true},
        {"a value set back to its default", [] { return set("Root.Settings.Port", "80", CFG_REQ_ACS); },
         "Root.Settings.Port", false},
        {"an instance", [] { return add("Root.Item.") == 1 ? 0 : -1; }, "instance Root.Item.1.\n", true},
        {"a value of the new instance", [] { return set("Root.Item.1.Label", "x", CFG_REQ_ACS); },
         "value Root.Item.1.Label x\n", true},
        {"a value after a failed write",
         [] {
             store_testFailIo(1);
             int failed = set("Root.Settings.Offset", "-4", CFG_REQ_ACS);
             store_testFailIo(0);
             return failed == CFG_ERR_INTERNAL ? set("Root.Settings.Offset", "-5", CFG_REQ_ACS) : -1;
         },
         "value Root.Settings.Offset -5\n", true},
        {"an acknowledged mark", [] { return cfg_clearMarks(cfg_markSequence()); }, "mark ", false},
        {"a deleted instance",
         [] {
             PathDescriptor one = desc("Root.Item.1.");
             return cfg_destroyInstance(CFG_REQ_ACS, "ITEM", &one.stack);
         },
         "Root.Item.1.", false},
    };
    for (const Step& step : steps) {
        LogCapture log; // the failed write's line
        ASSERT_EQ(step.change(), 0) << step.what;
        std::string text = readText(stateDir + "/state");
        EXPECT_EQ(text.find(step.line) != std::string::npos, step.present) << step.what << "\n" << text;
        EXPECT_EQ(text, writtenByFullWalk()) << step.what;
    }
}

// A failure at each step of writing the state leaves the old state, in
// memory and on disk, and the caller is told.
TEST_F(StoreTest, FailedWriteLeavesTheOldState)
{
    ASSERT_EQ(set("Root.Settings.Port", "81"), 0);
    std::string before = readText(stateDir + "/state");
    for (int step = 1; step <= 3; ++step) { // write, flush, rename
        LogCapture log;
        store_testFailIo(step);
        EXPECT_EQ(set("Root.Settings.Port", "82"), CFG_ERR_INTERNAL) << step;
        store_testFailIo(step);
        EXPECT_EQ(add("Root.Item."), 0u) << step;
        EXPECT_EQ(get("Root.Settings.Port"), "81") << step;
        EXPECT_EQ(get("Root.ItemCount"), "0") << step;
        EXPECT_EQ(readText(stateDir + "/state"), before) << step;
        EXPECT_GE(log.countAtLevel(LOG_LEVEL_FAIL), 1) << step;
        store_testFailIo(0);
    }
    reattach();
    EXPECT_EQ(get("Root.Settings.Port"), "81");
    ASSERT_EQ(set("Root.Settings.Port", "83"), 0); // and writing works again
}

TEST_F(StoreTest, OtherProcessesChangesAreSeen)
{
    ASSERT_EQ(set("Root.Settings.Port", "81"), 0);
    EXPECT_EQ(get("Root.Settings.Port"), "81");
    pid_t child = fork();
    if (child == 0) { // another process with its own store
        cfg_detach();
        int rc = cfg_attach(0) == 0 && set("Root.Settings.Port", "90") == 0 && add("Root.Item.") == 1u ? 0 : 1;
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(get("Root.Settings.Port"), "90");
    EXPECT_EQ(get("Root.ItemCount"), "1");
    // Our next change builds on theirs, it does not undo it.
    ASSERT_EQ(set("Root.Settings.Size", "6"), 0);
    reattach();
    EXPECT_EQ(get("Root.Settings.Port"), "90");
    EXPECT_EQ(get("Root.Settings.Size"), "6");
}

// The two words every process maps from state.gen: the generation counted, the one announced.
void genWords(const std::string& stateDir, std::uint64_t (&words)[2], bool write)
{
    int fd = open((stateDir + "/state.gen").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ssize_t n = write ? pwrite(fd, words, sizeof words, 0) : pread(fd, words, sizeof words, 0);
    close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof words));
}

// A writer that died half-way through its commit: after its rename but before
// it counted the new state, or after it announced a state it never put in
// place. Our next change builds on the state on disk, not on the one we held.
TEST_F(StoreTest, AWriterThatDiedHalfWayIsNeitherWrittenOverNorWaitedFor)
{
    struct Case {
        const char* fault;
        const char* port; // what the dead writer set; null: it renamed nothing
    } cases[] = {
        {"died after its rename, before its count", "90"},
        {"died after its announcement, before its rename", nullptr},
        {"died after its rename again", "91"},
    };
    std::string port = get("Root.Settings.Port");
    for (const Case& c : cases) {
        ASSERT_EQ(set("Root.Settings.Size", "5"), 0) << c.fault;
        std::uint64_t before[2];
        genWords(stateDir, before, false);
        pid_t child = fork();
        if (child == 0) { // another process with its own store
            cfg_detach();
            int rc = cfg_attach(0) == 0 && (!c.port || set("Root.Settings.Port", c.port) == 0) ? 0 : 1;
            std::uint64_t left[2] = {before[0], before[0] + 1}; // as it left them when it died
            genWords(stateDir, left, true);
            _exit(rc);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0) << c.fault;
        if (c.port)
            port = c.port;
        ASSERT_EQ(set("Root.Settings.Size", "6"), 0) << c.fault;
        EXPECT_EQ(get("Root.Settings.Port"), port) << c.fault;
        reattach();
        EXPECT_EQ(get("Root.Settings.Port"), port) << c.fault << ": the dead writer's change was written over";
        EXPECT_EQ(get("Root.Settings.Size"), "6") << c.fault;
    }
}

// A change that stores nothing new against the state held takes no
// transaction, but only when that state is the one on disk: after a writer
// that died between its rename and its count, clearing the marks reads the
// disk and clears the mark the dead writer made.
TEST_F(StoreTest, ANoOpAfterADeadWriterStillReadsTheDisk)
{
    PathDescriptor root = desc("Root.");
    auto marked = [&] {
        int n = -1;
        EXPECT_EQ(cfg_pathCount(CFG_REQ_ACS, &root, 1, 1, 0, 1, &n), 0);
        return n;
    };
    ASSERT_EQ(cfg_clearMarks(cfg_markSequence()), 0); // nothing marked: nothing to do
    ASSERT_EQ(marked(), 0);
    std::uint64_t before[2];
    genWords(stateDir, before, false);
    pid_t child = fork();
    if (child == 0) {
        cfg_detach();
        int rc = cfg_attach(0) == 0 && set("Root.Settings.Flag", "true") == 0 ? 0 : 1; // a passive change: marked
        std::uint64_t left[2] = {before[0], before[0] + 1};
        genWords(stateDir, left, true);
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(cfg_clearMarks(UINT32_MAX), 0);
    reattach();
    EXPECT_EQ(get("Root.Settings.Flag"), "1");
    EXPECT_EQ(marked(), 0) << "the dead writer's mark was not cleared";
}

TEST_F(StoreTest, BadStateFileIsNamedAndNeverOverwritten)
{
    ASSERT_EQ(set("Root.Settings.Port", "81"), 0);
    std::string good = readText(stateDir + "/state");
    struct {
        const char* fault;
        std::string text;
        int line;
    } rows[] = {
        {"cut short", good.substr(0, good.size() - 4), 5},
        {"bad value", "cwmp-state 1\ngeneration 3\nmarkseq 0\nvalue Root.Settings.Port 99999\nend\n", 4},
        {"unknown word", "cwmp-state 1\ngeneration 3\nmarkseq 0\nvalu Root.Settings.Port 1\nend\n", 4},
        {"not a state file", "hello\n", 1},
        {"instance before its parent",
         "cwmp-state 1\ngeneration 3\nmarkseq 0\ninstance Root.Item.1.Sub.1.\nend\n", 4},
        {"text after the end", good + "value Root.Settings.Port 1\n", 6},
        // Lines naming what is no instance: refused before anything is worked out from them.
        {"instance naming the root", "cwmp-state 1\ngeneration 3\nmarkseq 0\ninstance Root.\nend\n", 4},
        {"instance naming a plain object", "cwmp-state 1\ngeneration 3\nmarkseq 0\ninstance Root.Settings.\nend\n", 4},
        {"instance naming a parameter", "cwmp-state 1\ngeneration 3\nmarkseq 0\ninstance Root.Settings.Port\nend\n",
         4},
    };
    for (const auto& row : rows) {
        writeText(stateDir + "/state", row.text);
        LogCapture log;
        cfg_detach();
        EXPECT_NE(cfg_attach(0), 0) << row.fault;
        auto records = log.take();
        ASSERT_EQ(records.size(), 1u) << row.fault;
        std::string where = stateDir + "/state:" + std::to_string(row.line) + ":";
        EXPECT_NE(records[0].text.find(where), std::string::npos) << row.fault << ": " << records[0].text;
        EXPECT_EQ(readText(stateDir + "/state"), row.text) << row.fault;
    }
    // A process that is running when the file goes bad keeps what it has and does not write over it.
    writeText(stateDir + "/state", good);
    reattach();
    pid_t child = fork();
    if (child == 0) {
        cfg_detach();
        _exit(cfg_attach(0) == 0 && set("Root.Settings.Port", "85") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    writeText(stateDir + "/state", "garbage\n");
    LogCapture log;
    EXPECT_EQ(set("Root.Settings.Size", "7"), CFG_ERR_INTERNAL);
    EXPECT_EQ(readText(stateDir + "/state"), "garbage\n");
}
