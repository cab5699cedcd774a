// Texts XML cannot carry never enter the store, whoever writes them: once
// stored, every Inform and GetParameterValuesResponse would be malformed.
#include "store_fixture.h"

TEST_F(StoreTest, TextXmlCannotCarryIsRefusedOnEveryWayIn)
{
    ASSERT_EQ(set("Root.Name", "before"), 0);
    std::string good = readText(stateDir + "/state");
    struct {
        const char* what;
        std::string value;
        bool accepted;
    } rows[] = {
        {"a two-byte character", "caf\xc3\xa9", true},
        {"a character past the BMP", "\xf0\x9d\x84\x9e", true},
        {"a lone byte 0xFF", "bad\xff", false},
        {"an overlong form", "\xc0\xaf", false},
        {"a surrogate", "\xed\xa0\x80", false},
        {"U+FFFE", "\xef\xbf\xbe", false},
        {"U+FFFF", "\xef\xbf\xbf", false},
        {"a cut sequence", "ab\xe2\x82", false},
    };
    for (const auto& row : rows) {
        LogCapture quiet;
        const char* v = row.value.c_str();
        // cwmpctl set and the ACS: the value check, then the write.
        PathDescriptor d = desc("Root.Name");
        EXPECT_EQ(cfg_validateString(&d, v), row.accepted ? 0 : CFG_ERR_VALUE) << row.what;
        EXPECT_EQ(set("Root.Name", v), row.accepted ? 0 : CFG_ERR_VALUE) << row.what;
        EXPECT_EQ(get("Root.Name"), row.accepted ? row.value : "before") << row.what;
        ASSERT_EQ(set("Root.Name", "before"), 0);

        // cwmpctl restore: the whole file refused, nothing changed.
        std::string file = "cwmp-config 1\nvalue Root.Settings.Port 82\nvalue Root.Name " + row.value + "\nend\n";
        EXPECT_EQ(cfg_restore(file.data(), file.size()), row.accepted ? 0 : CFG_ERR_BAD_IMAGE) << row.what;
        EXPECT_EQ(get("Root.Settings.Port"), row.accepted ? "82" : "80") << row.what;
        EXPECT_EQ(get("Root.Name"), row.accepted ? row.value : "before") << row.what;
        ASSERT_EQ(set("Root.Settings.Port", "80"), 0);
        ASSERT_EQ(set("Root.Name", "before"), 0);

        // A state file that holds one: refused when read, and left as it is.
        std::string state = "cwmp-state 1\ngeneration 90\nmarkseq 0\nvalue Root.Name " + row.value + "\nend\n";
        writeText(stateDir + "/state", state);
        cfg_detach();
        EXPECT_EQ(cfg_attach(0) == 0, row.accepted) << row.what;
        if (row.accepted) {
            EXPECT_EQ(get("Root.Name"), row.value) << row.what;
        } else {
            EXPECT_EQ(readText(stateDir + "/state"), state) << row.what;
        }
        writeText(stateDir + "/state", good);
        reattach();
    }
}
