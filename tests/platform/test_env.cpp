// Settings from the environment and the directory helper.
#include "log_capture.h"

#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

// Each row sets or clears CWMP_TICK_MS and reads platform_tickMs(): 50 and 60000 are taken as
// given, while zero, negative, past 60000, junk, empty and overflowing values all give 1000 ms.
TEST(Env, TickOutsideItsRangeFallsBackToOneSecond) {
    struct Row {
        const char* fault;
        const char* value; // null: unset
        int expected;
    };
    const Row rows[] = {
        {"default lost", nullptr, 1000},
        {"test tick ignored", "50", 50},
        {"upper bound refused", "60000", 60000},
        {"zero tick accepted", "0", 1000},
        {"negative tick accepted", "-5", 1000},
        {"tick past a minute accepted", "60001", 1000},
        {"trailing junk accepted", "12x", 1000},
        {"empty value accepted", "", 1000},
        {"overflow wraps into range", "18446744073709552616", 1000},
    };
    // The variable is process-wide, so each row overwrites or removes it before reading the tick.
    for (const Row& row : rows) {
        if (row.value)
            setenv("CWMP_TICK_MS", row.value, 1);
        else
            unsetenv("CWMP_TICK_MS");
        EXPECT_EQ(platform_tickMs(), row.expected) << row.fault;
    }
    // Left set, the variable would reach later tests in the same process.
    unsetenv("CWMP_TICK_MS");
}

TEST(Env, StateDirOptionBeatsTheEnvironment) {
    setenv("CWMP_STATE_DIR", "/tmp/from-env", 1);
    EXPECT_STREQ(platform_stateDir(), "/tmp/from-env");
    // While both are set, the value given through platform_setStateDir wins over CWMP_STATE_DIR.
    platform_setStateDir("/tmp/from-option");
    EXPECT_STREQ(platform_stateDir(), "/tmp/from-option");
    // Null clears the option; with the variable also removed, only the built-in /var/lib/cwmp
    // remains.
    platform_setStateDir(nullptr);
    unsetenv("CWMP_STATE_DIR");
    EXPECT_STREQ(platform_stateDir(), "/var/lib/cwmp");
    setenv("CWMP_MODEL", "/tmp/test.model", 1);
    EXPECT_STREQ(platform_modelPath(), "/tmp/test.model");
    unsetenv("CWMP_MODEL");
}

// This test program runs from the build tree, and nothing is installed beside it: without CWMP_MODEL (an
// empty one counts as unset) it finds the source tree's model, as build/bin/cwmpd does.
TEST(Env, ProgramOfTheBuildTreeFallsBackToTheSourceTreesModel) {
    const std::string source = std::string(CWMP_TEST_SOURCE_DIR) + "/data/igd.model";
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value)
            setenv("CWMP_MODEL", value, 1);
        else
            unsetenv("CWMP_MODEL");
        const char* path = platform_modelPath();
        ASSERT_NE(path, nullptr) << "no model found from the build tree";
        // A different path that exists means a model installed on this machine outranks the source
        // tree, which is a valid result here, so the test skips rather than fails.
        if (source != path && std::filesystem::exists(path))
            GTEST_SKIP() << path << " is installed on this machine and comes first";
        EXPECT_EQ(path, source);
    }
    unsetenv("CWMP_MODEL");
}

TEST(Env, MakeDirCreatesParentsAndAcceptsOnlyADirectory) {
    LogCapture capture;
    char tmpl[] = "/tmp/cwmp-env-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl;

    // The doubled and trailing slashes check that empty path parts are passed over while a, b and
    // c are created.
    std::string deep = base + "/a/b//c/";
    ASSERT_EQ(platform_makeDir(deep.c_str(), 0700), 0);
    struct stat st;
    ASSERT_EQ(stat((base + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 0777 drops the file-type bits, so only the mode asked for is compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second call on a directory that already exists must succeed and log nothing.
    EXPECT_EQ(platform_makeDir(deep.c_str(), 0700), 0) << "an existing directory refused";
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 0);

    std::ofstream(base + "/file") << "x";
    EXPECT_EQ(platform_makeDir((base + "/file").c_str(), 0700), -1) << "a file taken for a directory";
    EXPECT_EQ(platform_makeDir((base + "/file/sub").c_str(), 0700), -1) << "a file taken for a parent";
    EXPECT_EQ(platform_makeDir("", 0700), -1);
    // Each of the three refusals above, the empty path included, logs exactly one failure.
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 3);

    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the test.
    std::filesystem::remove_all(base, ec);
}
