// Values as ACSs send them, checked against each type's rules.
#include "store_fixture.h"

namespace {

// One value as an ACS might send it for a parameter, whether it must be accepted, and the text it
// reads back as.
struct ValueCase {
    const char* param;
    const char* value;
    bool accepted;
    const char* stored; // canonical text when accepted
};

// Rows are grouped by parameter: booleans come back as "1" or "0", numbers must be plain decimal
// digits inside their type and model range, dateTimes are checked against the calendar (29
// February only in a leap year), base64 needs correct padding and length, enumerations match
// case-sensitively, and strings are held to 16 characters with no control characters.
const ValueCase valueCases[] = {
    {"Flag", "true", true, "1"},
    {"Flag", "false", true, "0"},
    {"Flag", "1", true, "1"},
    {"Flag", "0", true, "0"},
    {"Flag", "TRUE", false, nullptr},
    {"Flag", "yes", false, nullptr},
    {"Flag", "", false, nullptr},
    {"Level", "10", true, "10"},
    {"Level", "11", false, nullptr}, // above the model's range
    {"Level", "0", false, nullptr},
    {"Port", "65535", true, "65535"},
    {"Port", "65536", false, nullptr},
    {"Port", "-1", false, nullptr},
    {"Size", "4294967295", true, "4294967295"},
    {"Size", "4294967296", false, nullptr},
    {"Size", " 5", false, nullptr},
    {"Size", "5 ", false, nullptr},
    {"Size", "0x10", false, nullptr},
    {"Size", "+5", false, nullptr},
    {"Offset", "-2147483648", true, "-2147483648"},
    {"Offset", "2147483648", false, nullptr},
    {"Offset", "12abc", false, nullptr},
    {"When", "2026-12-12T10:20:30Z", true, "2026-12-12T10:20:30Z"},
    {"When", "2026-12-12T10:20:30", true, "2026-12-12T10:20:30"},
    {"When", "2026-12-12T10:20:30.250+01:00", true, "2026-12-12T10:20:30.250+01:00"},
    {"When", "2024-02-29T00:00:00Z", true, "2024-02-29T00:00:00Z"},
    {"When", "2026-02-29T00:00:00Z", false, nullptr},
    {"When", "2026-13-01T00:00:00Z", false, nullptr},
    {"When", "2026-12-12 10:20:30", false, nullptr},
    {"When", "2026-12-12T25:00:00Z", false, nullptr},
    {"When", "2026-12-12T10:20:30Zjunk", false, nullptr},
    {"Blob", "QUJD", true, "QUJD"},
    {"Blob", "QUI=", true, "QUI="},
    {"Blob", "QUJ", false, nullptr},
    {"Blob", "Q=JD", false, nullptr},
    {"Blob", "QUJDQUJDQ", false, nullptr}, // longer than its 8 characters
    {"Mode", "manual", true, "manual"},
    {"Mode", "Manual", false, nullptr},
    {"Name", "sixteen chars ok", true, "sixteen chars ok"},
    {"Name", "seventeen chars!!", false, nullptr},
    {"Name", "line\nbreak", false, nullptr}, // would forge a "name=value" line
    {"Name", "tab\there", false, nullptr},
};

} // namespace

TEST_F(StoreTest, ValuesAreCheckedByType)
{
    for (const ValueCase& c : valueCases) {
        // Name sits directly under Root., every other parameter under Root.Settings.
        std::string path = std::string(c.param == std::string("Name") ? "Root." : "Root.Settings.") + c.param;
        PathDescriptor d = desc(path.c_str());
        // The check alone is run first, and the write afterwards must give the same verdict.
        int rc = cfg_validateString(&d, c.value);
        EXPECT_EQ(rc, c.accepted ? 0 : CFG_ERR_VALUE) << c.param << "=" << c.value;
        // The value before the write is kept, so a refused write is checked against what was
        // stored, not a fixed default.
        std::string before = get(path.c_str());
        EXPECT_EQ(set(path.c_str(), c.value), c.accepted ? 0 : CFG_ERR_VALUE) << c.param << "=" << c.value;
        // Accepted values compare with the canonical text: "true" reads back as "1".
        EXPECT_EQ(get(path.c_str()), c.accepted ? c.stored : before) << c.param << "=" << c.value;
    }
}

TEST_F(StoreTest, BinaryValuesFollowTheTypeLetter)
{
    ASSERT_EQ(set("Root.Settings.Port", "8080"), 0);
    ASSERT_EQ(set("Root.Settings.Offset", "-7"), 0);
    ASSERT_EQ(set("Root.Settings.Flag", "true"), 0);
    // Expected type letter and binary size per parameter: a string(16) reports 17 bytes and the
    // 8-character Blob reports 9.
    struct {
        const char* path;
        char type;
        std::uint32_t size;
    } rows[] = {{"Root.Settings.Flag", 'b', 1},  {"Root.Settings.Level", 'C', 1}, {"Root.Settings.Port", 'S', 2},
                {"Root.Settings.Size", 'u', 4},  {"Root.Settings.Offset", 'i', 4}, {"Root.Settings.When", 'd', 32},
                {"Root.Settings.Blob", 'B', 9},  {"Root.Name", 's', 17}};
    for (const auto& row : rows) {
        PathDescriptor d = desc(row.path);
        char type = 0;
        std::uint32_t size = 0;
        // Outputs the test does not need are passed as nullptr.
        ASSERT_EQ(cfg_getParamInfo(&d, nullptr, nullptr, &type, &size), 0);
        EXPECT_EQ(type, row.type) << row.path;
        EXPECT_EQ(size, row.size) << row.path;
    }
    PathDescriptor port = desc("Root.Settings.Port"), offset = desc("Root.Settings.Offset"),
                   flag = desc("Root.Settings.Flag"), name = desc("Root.Name");
    std::uint16_t p = 0;
    std::int32_t o = 0;
    std::uint8_t f = 0;
    // 17 bytes, the size Name reports.
    char n[17];
    ASSERT_EQ(cfg_getParamValue(&port, sizeof p, &p), 0);
    ASSERT_EQ(cfg_getParamValue(&offset, sizeof o, &o), 0);
    ASSERT_EQ(cfg_getParamValue(&flag, sizeof f, &f), 0);
    ASSERT_EQ(cfg_getParamValue(&name, sizeof n, n), 0);
    EXPECT_EQ(p, 8080);
    EXPECT_EQ(o, -7);
    EXPECT_EQ(f, 1);
    EXPECT_STREQ(n, "root");
    // Three bytes cannot hold "root" and its terminator, so the read is refused rather than cut.
    char small[3];
    EXPECT_EQ(cfg_getParamValue(&name, sizeof small, small), CFG_ERR_RESOURCES);
}
