// Device actions, firmware images, configuration backup and restore.
#include "store_fixture.h"

#include "firmware.h"

// Sets a value, an internal object's value and a table instance, then resets. All three come back
// as the model defaults: the port is 80, the note is empty and there are no items.
TEST_F(StoreTest, FactoryResetRestoresTheDefaults)
{
    ASSERT_EQ(set("Root.Settings.Port", "81"), 0);
    ASSERT_EQ(set("Private.Note", "mine"), 0);
    ASSERT_EQ(add("Root.Item."), 1u);
    // Declared before the reset so it captures the log records of the reset and of the refused
    // action below.
    LogCapture log;
    ASSERT_EQ(cfg_action("ACT_FACTORY_RESET", nullptr), 0);
    EXPECT_EQ(get("Root.Settings.Port"), "80");
    EXPECT_EQ(get("Private.Note"), "");
    EXPECT_EQ(get("Root.ItemCount"), "0");
    // Reloads from the state directory, so the port reads 80 here only if the reset was written to
    // disk and not just held in memory.
    reattach();
    EXPECT_EQ(get("Root.Settings.Port"), "80");
    // An action name the store does not know is refused with CFG_ERR_INTERNAL rather than ignored.
    EXPECT_EQ(cfg_action("ACT_SELF_DESTRUCT", nullptr), CFG_ERR_INTERNAL);
}

TEST_F(StoreTest, BackupAndRestoreCarryTheConfiguration)
{
    ASSERT_EQ(set("Root.Settings.Port", "81"), 0);
    ASSERT_EQ(set("Root.Settings.Secret", "pw1"), 0);
    ASSERT_EQ(add("Root.Item."), 1u);
    ASSERT_EQ(set("Root.Item.1.Label", "kept"), 0);
    char buf[4096];
    // The length goes in as the buffer's size and comes back as the number of bytes of backup text
    // written.
    std::size_t len = sizeof buf;
    ASSERT_EQ(cfg_backup(buf, &len), 0);
    std::string backup(buf, len);
    EXPECT_EQ(backup.find("pw1"), std::string::npos); // no password leaves the device
    EXPECT_NE(backup.find("value Root.Item.1.Label kept\n"), std::string::npos);
    // Ten bytes cannot hold the backup, so the call reports CFG_ERR_RESOURCES instead of handing
    // back a cut text.
    std::size_t tiny = 10;
    EXPECT_EQ(cfg_backup(buf, &tiny), CFG_ERR_RESOURCES);

    // The port and the second instance must be undone by the restore, while Fixed and Secret must
    // survive it.
    ASSERT_EQ(set("Root.Settings.Port", "90"), 0);
    ASSERT_EQ(set("Root.Settings.Fixed", "device"), 0); // the device's own value: not configuration
    ASSERT_EQ(set("Root.Settings.Secret", "pw2"), 0);
    ASSERT_EQ(add("Root.Item."), 2u);
    LogCapture log;
    ASSERT_EQ(cfg_restore(backup.data(), backup.size()), 0);
    EXPECT_EQ(get("Root.Settings.Port"), "81");
    EXPECT_EQ(get("Root.Item.1.Label"), "kept");
    // The instance added after the backup is gone, so the table again matches the backup, with one
    // item.
    EXPECT_EQ(get("Root.ItemCount"), "1");
    EXPECT_EQ(get("Root.Settings.Fixed"), "device");
    EXPECT_EQ(get("Root.Settings.Secret"), "pw2");

    // Every line is checked before any is applied.
    struct {
        const char* fault;
        std::string text;
    } bad[] = {
        {"a bad value late in the file", "cwmp-config 1\nvalue Root.Settings.Port 82\nvalue Root.Settings.Level 99\nend\n"},
        {"a read-only value", "cwmp-config 1\nvalue Root.Settings.Fixed x\nend\n"},
        {"a password", "cwmp-config 1\nvalue Root.Settings.Secret x\nend\n"},
        {"an internal object", "cwmp-config 1\nvalue Private.Note x\nend\n"},
        {"no end line", "cwmp-config 1\nvalue Root.Settings.Port 82\n"},
        {"a state file", "cwmp-state 1\nend\n"},
    };
    for (const auto& row : bad) {
        // In the first row, port 82 comes before the bad Level line. A restore that applied lines
        // as it read them would leave 82 behind, so the port must still read 81.
        EXPECT_EQ(cfg_restore(row.text.data(), row.text.size()), CFG_ERR_BAD_IMAGE) << row.fault;
        EXPECT_EQ(get("Root.Settings.Port"), "81") << row.fault;
    }
}

TEST_F(StoreTest, FirmwareIsStagedAndRunsAfterTheReboot)
{
    // Loads the default model, which holds the Agent and DeviceInfo paths checked below.
    attachWith(nullptr);
    std::string image = firmware_makeImage("2.0.1", std::string(1000, 'x'));
    std::string damaged = image;
    // Changing only the last byte keeps the length and header intact but breaks the checksum.
    damaged[damaged.size() - 1] = 'y';
    struct {
        const char* fault;
        std::string image;
    } bad[] = {
        {"checksum mismatch", damaged},
        {"cut short", image.substr(0, image.size() - 1)},
        {"not an image", "MZ\x90\x00"},
        {"a version with a line break", firmware_makeImage("2.0\n1", "x")},
    };
    LogCapture log;
    for (const auto& row : bad)
        EXPECT_EQ(cfg_updateFirmware(row.image.data(), row.image.size()), CFG_ERR_BAD_IMAGE) << row.fault;
    EXPECT_EQ(get("Agent.StagedFirmwareVersion"), "");
    ASSERT_EQ(cfg_updateFirmware(image.data(), image.size()), 0);
    EXPECT_EQ(get("Agent.StagedFirmwareVersion"), "2.0.1");
    // Staging leaves the running version alone until the reboot.
    EXPECT_EQ(get("InternetGatewayDevice.DeviceInfo.SoftwareVersion"), "1.0.0");

    // The reboot runs the command `true`, which succeeds without restarting the host. On the
    // reboot the staged version becomes the running one and the staged slot is emptied.
    setenv("CWMP_REBOOT_CMD", "true", 1);
    EXPECT_EQ(cfg_action("ACT_REBOOT", nullptr), 0);
    unsetenv("CWMP_REBOOT_CMD");
    EXPECT_EQ(get("InternetGatewayDevice.DeviceInfo.SoftwareVersion"), "2.0.1");
    EXPECT_EQ(get("Agent.StagedFirmwareVersion"), "");
    // A process that is not the agent, with no reboot command, cannot reboot the device.
    EXPECT_EQ(cfg_action("ACT_REBOOT", nullptr), CFG_ERR_INTERNAL);
}
