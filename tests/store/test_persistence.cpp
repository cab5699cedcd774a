// The state file: private, crash-safe, shared between processes, never
// overwritten when it cannot be read.
#include "store_fixture.h"

#include "store_test.h"

#include <sys/stat.h>
#include <sys/wait.h>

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
