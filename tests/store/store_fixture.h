// Test helper: a configuration store on a fresh state directory, over a
// model given as text (or the default model), attached for the test.
#pragma once

#include "cfg.h"
#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// A small model that has one of everything the store knows.
inline const char* const FIXTURE_MODEL = R"(# test model
object ROOT Root.
param Name      string(16)  w  "root"
param ItemCount unsignedInt -  @count:Item
object SETTINGS Root.Settings.
param Flag      boolean     w  false  notify=1
param Level     uint8       w  3      range=1..10
param Port      uint16      w  80
param Size      unsignedInt w  5
param Offset    int         w  -2
param When      dateTime    w  "0001-01-01T00:00:00Z"
param Blob      base64(8)   w  ""
param Mode      string(8)   w  auto   enum=auto|manual
param Secret    string(16)  wh "s3cret"
param Fixed     string(16)  -  "fixed"
param Restart   boolean     wr false
param Watched   string(16)  w  ""     notify=2
param Counter   unsignedInt wn 0
param Device    unsignedInt i  7
object ITEM Root.Item.{i}. dynamic max=3
param Label     string(16)  w  ""
object SUB Root.Item.{i}.Sub.{i}. dynamic max=2
param Value     int         w  0
object FIXED Root.Fixed.{i}. init=2 max=2
param On        boolean     w  true
object PRIV Private. internal
param Note      string(8)   -  ""
)";

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class StoreTest : public ::testing::Test {
protected:
    std::string dir;
    std::string stateDir;

    // model: text of a model, or null for the default model of the source tree.
    void SetUp() override { attachWith(FIXTURE_MODEL); }

    void attachWith(const char* model)
    {
        cfg_detach();
        char tmpl[] = "/tmp/cwmp-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        stateDir = dir + "/state";
        setenv("CWMP_STATE_DIR", stateDir.c_str(), 1);
        setenv("CWMP_RUN_DIR", (dir + "/run").c_str(), 1);
        if (model) {
            writeText(dir + "/test.model", model);
            setenv("CWMP_MODEL", (dir + "/test.model").c_str(), 1);
        } else {
            setenv("CWMP_MODEL", CWMP_TEST_SOURCE_DIR "/data/igd.model", 1);
        }
        ASSERT_EQ(cfg_attach(0), 0);
    }

    // Forgets the loaded state: the next attach reads the state directory as a new process would.
    void reattach()
    {
        cfg_detach();
        ASSERT_EQ(cfg_attach(0), 0);
    }

    void TearDown() override
    {
        cfg_detach();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }

    static PathDescriptor desc(const char* path, int requester = CFG_REQ_DEVICE)
    {
        PathDescriptor d{};
        EXPECT_EQ(cfg_pathToDescriptorAs(requester, path, &d), 0) << path;
        return d;
    }

    // Adds an instance to the table path as the device; its number, or 0.
    static unsigned add(const char* table)
    {
        PathDescriptor d = desc(table);
        InstanceStack made{};
        if (cfg_createInstance(CFG_REQ_DEVICE, cfg_oidToString(d.oid), &d.stack, &made) != 0)
            return 0;
        return made.inst[made.depth - 1];
    }

    static std::string get(const char* path)
    {
        PathDescriptor d = desc(path);
        char buf[256] = "";
        EXPECT_EQ(cfg_getParamText(&d, sizeof buf, buf), 0) << path;
        return buf;
    }

    // Sets one parameter as requester through its object's instance, checking
    // the value first as every caller of the store does.
    static int set(const char* path, const char* value, int requester = CFG_REQ_DEVICE)
    {
        PathDescriptor d{};
        if (int rc = cfg_pathToDescriptorAs(requester, path, &d))
            return rc;
        if (int rc = cfg_validateString(&d, value))
            return rc;
        std::string line = std::string(d.name) + "=" + value + "\n";
        return cfg_setInstance(requester, cfg_oidToString(d.oid), &d.stack, line.c_str(), 2);
    }
};
