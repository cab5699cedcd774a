// Writes: instances, rights, all-or-nothing, batches, attributes and value-change marks.
#include "store_fixture.h"

#include "ipc.h"

#include <atomic>
#include <poll.h>
#include <thread>

namespace {

// The instance path is always resolved as the device, only to get its instance stack; the
// requester's rights are applied by the write itself, so a refused write shows cfg_setInstance's
// own check.
int setLines(const char* object, const char* instancePath, const char* text, int requester)
{
    PathDescriptor d{};
    EXPECT_EQ(cfg_pathToDescriptorAs(CFG_REQ_DEVICE, instancePath, &d), 0);
    return cfg_setInstance(requester, object, &d.stack, text, 2);
}

} // namespace

TEST_F(StoreTest, SetInstanceIsAllOrNothing)
{
    struct {
        const char* fault;
        const char* text;
        int requester;
        int rc;
    } rows[] = {
        {"one bad value among good ones", "Port=81\nLevel=99\nSize=6\n", CFG_REQ_DEVICE, CFG_ERR_VALUE},
        {"an unknown name", "Port=81\nNope=1\n", CFG_REQ_DEVICE, CFG_ERR_NAME},
        {"a name given twice", "Port=81\nPort=82\n", CFG_REQ_DEVICE, CFG_ERR_NAME},
        {"a line without '='", "Port=81\nSize\n", CFG_REQ_DEVICE, CFG_ERR_INTERNAL},
        {"the ACS writing a read-only value", "Port=81\nFixed=x\n", CFG_REQ_ACS, CFG_ERR_NOT_WRITABLE},
        {"the ACS writing an internal value", "Port=81\nDevice=1\n", CFG_REQ_ACS, CFG_ERR_NAME},
        {"anybody writing a computed value", "ItemCount=3\n", CFG_REQ_DEVICE, CFG_ERR_NOT_WRITABLE},
    };
    for (const auto& row : rows) {
        // Snapshot of the state file; after each refused write it must be byte-identical, so
        // nothing was written to disk.
        std::string before = readText(stateDir + "/state");
        // Only the ItemCount row targets ROOT; every other row writes SETTINGS.
        const char* object = std::string(row.text).starts_with("ItemCount") ? "ROOT" : "SETTINGS";
        const char* instance = object == std::string("ROOT") ? "Root." : "Root.Settings.";
        EXPECT_EQ(setLines(object, instance, row.text, row.requester), row.rc) << row.fault;
        // Port and Size keep their model defaults, so the good lines before a bad one were not
        // applied either.
        EXPECT_EQ(get("Root.Settings.Port"), "80") << row.fault;
        EXPECT_EQ(get("Root.Settings.Size"), "5") << row.fault;
        EXPECT_EQ(readText(stateDir + "/state"), before) << row.fault;
    }
    // The device may write what the ACS may not.
    EXPECT_EQ(setLines("SETTINGS", "Root.Settings.", "Fixed=y\nDevice=9\n", CFG_REQ_DEVICE), 0);
    // The device could write Fixed, which is read-only for the ACS.
    EXPECT_EQ(get("Root.Settings.Fixed"), "y");
    // The ACS cannot even name the device's own objects.
    InstanceStack zero{};
    // PRIV is an internal object, so the ACS gets CFG_ERR_NAME rather than a rights error.
    EXPECT_EQ(cfg_setInstance(CFG_REQ_ACS, "PRIV", &zero, "Note=x\n", 2), CFG_ERR_NAME);
}

TEST_F(StoreTest, RebootNeededOnlyWhenSuchAValueChanges)
{
    // Restart is written with its current value false, so no reboot is reported; setting it to
    // true below returns CFG_REBOOT_NEEDED and still stores the value, which reads back as "1".
    EXPECT_EQ(setLines("SETTINGS", "Root.Settings.", "Restart=false\nPort=81\n", CFG_REQ_ACS), 0);
    EXPECT_EQ(setLines("SETTINGS", "Root.Settings.", "Restart=true\n", CFG_REQ_ACS), CFG_REBOOT_NEEDED);
    EXPECT_EQ(get("Root.Settings.Restart"), "1");
}

TEST_F(StoreTest, AccessListDecidesWhoWrites)
{
    PathDescriptor d = desc("Root.Settings.Port");
    std::uint32_t word = 0;
    ASSERT_EQ(cfg_getParamAttrs(&d, &word), 0);
    // The default access bits of Port equal CFG_ACCESS_ACS; requester 3 is refused with those bits
    // but admitted with 7.
    EXPECT_EQ(word >> CFG_ATTR_ACCESS_SHIFT & 7, CFG_ACCESS_ACS);
    EXPECT_NE(cfg_isInAccessList(CFG_REQ_ACS, word >> CFG_ATTR_ACCESS_SHIFT & 7), 0);
    EXPECT_EQ(cfg_isInAccessList(3, CFG_ACCESS_ACS), 0); // a subscriber
    EXPECT_NE(cfg_isInAccessList(3, 7), 0);
    // Access bits 0 (set by the device) keep the ACS out.
    ASSERT_EQ(cfg_setParamAttrs(&d, 0x10, 0), 0);
    // After the device sets access bits 0 through the 0x10 change bit, the ACS's write is refused
    // with CFG_ERR_DENIED.
    EXPECT_EQ(setLines("SETTINGS", "Root.Settings.", "Port=81\n", CFG_REQ_ACS), CFG_ERR_DENIED);
}

TEST_F(StoreTest, AttributesTakeTheAttributeByte)
{
    PathDescriptor d = desc("Root.Settings.Port");
    std::uint32_t word = 0;
    ASSERT_EQ(cfg_setParamAttrs(&d, 0, 1), 0);                  // a check only
    ASSERT_EQ(cfg_setParamAttrs(&d, 0x80 | 2 << 5 | 0x10 | 7 << 1, 0), 0); // active, subscriber too
    ASSERT_EQ(cfg_getParamAttrs(&d, &word), 0);
    // Notification 2 and access 7 come from the single attribute byte given above.
    EXPECT_EQ(word >> CFG_ATTR_NOTIFY_SHIFT & 3, 2u);
    EXPECT_EQ(word >> CFG_ATTR_ACCESS_SHIFT & 7, 7u);
    ASSERT_EQ(cfg_setParamAttrs(&d, 1 << 5 | 4 << 1, 0), 0); // neither change bit: nothing changes
    ASSERT_EQ(cfg_getParamAttrs(&d, &word), 0);
    EXPECT_EQ(word >> CFG_ATTR_NOTIFY_SHIFT & 3, 2u);
    EXPECT_EQ(word >> CFG_ATTR_ACCESS_SHIFT & 7, 7u);
    PathDescriptor counter = desc("Root.Settings.Counter");
    // Counter, marked "wn" in the model, refuses active notification (2) but takes passive (1).
    EXPECT_EQ(cfg_setParamAttrs(&counter, 0x80 | 2 << 5, 0), CFG_ERR_NOTIFY_REJECTED);
    EXPECT_EQ(cfg_setParamAttrs(&counter, 0x80 | 1 << 5, 0), 0);
    // After reattaching, the notification value is read back from the state directory.
    reattach();
    ASSERT_EQ(cfg_getParamAttrs(&d, &word), 0);
    EXPECT_EQ(word >> CFG_ATTR_NOTIFY_SHIFT & 3, 2u);
}

TEST_F(StoreTest, InstancesComeAndGo)
{
    EXPECT_EQ(add("Root.Item."), 1u);
    EXPECT_EQ(add("Root.Item."), 2u);
    EXPECT_EQ(add("Root.Item.2.Sub."), 1u);
    PathDescriptor two = desc("Root.Item.2.");
    ASSERT_EQ(cfg_destroyInstance(CFG_REQ_ACS, "ITEM", &two.stack), 0);
    PathDescriptor gone{};
    EXPECT_EQ(cfg_pathToDescriptor("Root.Item.2.Sub.1.Value", &gone), CFG_ERR_NAME); // its subtree went too
    EXPECT_EQ(add("Root.Item."), 3u); // numbers are not reused
    EXPECT_EQ(add("Root.Item."), 4u);
    PathDescriptor table = desc("Root.Item.");
    InstanceStack made{};
    EXPECT_EQ(cfg_createInstance(CFG_REQ_ACS, "ITEM", &table.stack, &made), CFG_NO_MORE_INSTANCES); // max=3
    // Tables that are not dynamic keep their instances.
    PathDescriptor fixed = desc("Root.Fixed.");
    EXPECT_EQ(cfg_createInstance(CFG_REQ_ACS, "FIXED", &fixed.stack, &made), CFG_ERR_DENIED);
    PathDescriptor fixedOne = desc("Root.Fixed.1.");
    EXPECT_EQ(cfg_destroyInstance(CFG_REQ_ACS, "FIXED", &fixedOne.stack), CFG_ERR_DENIED);
    std::uint8_t writable = 9;
    // writable starts at 9 so that the test sees it overwritten: 1 for a dynamic table, 0 for a
    // fixed one.
    ASSERT_EQ(cfg_getParamInfo(&table, &writable, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(writable, 1);
    ASSERT_EQ(cfg_getParamInfo(&fixed, &writable, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(writable, 0);
    // What exists, and the numbering, survive a restart.
    reattach();
    // Items 1, 3 and 4 remain after 2 was deleted, giving a count of 3.
    EXPECT_EQ(get("Root.ItemCount"), "3");
    PathDescriptor four = desc("Root.Item.4.");
    ASSERT_EQ(cfg_destroyInstance(CFG_REQ_ACS, "ITEM", &four.stack), 0);
    // The next number is 5, not 4, so the numbering survived the reattach.
    EXPECT_EQ(add("Root.Item."), 5u);
}

TEST_F(StoreTest, BatchCommitsWholeOrNotAtAll)
{
    ASSERT_EQ(add("Root.Item."), 1u);
    ASSERT_EQ(cfg_beginBatch(), 0);
    EXPECT_EQ(setLines("SETTINGS", "Root.Settings.", "Port=81\n", CFG_REQ_ACS), 0);
    EXPECT_EQ(setLines("ITEM", "Root.Item.1.", "Label=first\n", CFG_REQ_ACS), 0);
    // The write that fails inside the batch must not undo the batch by itself; cfg_abortBatch then
    // discards the two writes that had succeeded.
    EXPECT_EQ(setLines("ROOT", "Root.", "Name=n\nItemCount=4\n", CFG_REQ_ACS), CFG_ERR_NOT_WRITABLE);
    cfg_abortBatch();
    EXPECT_EQ(get("Root.Settings.Port"), "80");
    EXPECT_EQ(get("Root.Item.1.Label"), "");
    // Reattaching shows the aborted writes never reached the state directory.
    reattach();
    EXPECT_EQ(get("Root.Settings.Port"), "80");

    ASSERT_EQ(cfg_beginBatch(), 0);
    EXPECT_EQ(setLines("SETTINGS", "Root.Settings.", "Port=81\n", CFG_REQ_ACS), 0);
    EXPECT_EQ(setLines("ITEM", "Root.Item.1.", "Label=first\n", CFG_REQ_ACS), 0);
    EXPECT_EQ(cfg_commitBatch(), 0);
    reattach();
    EXPECT_EQ(get("Root.Settings.Port"), "81");
    EXPECT_EQ(get("Root.Item.1.Label"), "first");
    // Committing again after the commit above fails, because no batch is open.
    EXPECT_NE(cfg_commitBatch(), 0); // no batch open
}

TEST_F(StoreTest, DeviceChangesAreMarkedUntilAcknowledged)
{
    IpcHandle agent{};
    ASSERT_EQ(ipc_init(&agent), 0);
    // The agent end of the IPC is opened so that active notifications can be received here.
    ASSERT_EQ(ipc_serverInit(CWMP_IPC_MODULE, &agent), 0);
    PathDescriptor root = desc("Root.");
    // Counts the marked parameters under Root. as the ACS sees them.
    auto marked = [&] {
        int n = -1;
        EXPECT_EQ(cfg_pathCount(CFG_REQ_ACS, &root, 1, 1, 0, 1, &n), 0);
        return n;
    };
    // Polls with a zero timeout, so it never blocks; true only if a value-change message is
    // waiting.
    auto agentTold = [&] {
        pollfd p{ipc_fd(&agent), POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            return false;
        IpcMsg msg{};
        return ipc_recv(&agent, &msg) == 0 && msg.type == IPC_MSG_VALUE_CHANGE;
    };

    ASSERT_EQ(set("Root.Settings.Flag", "true", CFG_REQ_ACS), 0); // the ACS's own change: no mark
    EXPECT_EQ(marked(), 0);
    ASSERT_EQ(set("Root.Settings.Flag", "false"), 0); // passive
    EXPECT_EQ(marked(), 1);
    EXPECT_FALSE(agentTold());
    ASSERT_EQ(set("Root.Settings.Port", "81"), 0); // Notification off
    EXPECT_EQ(marked(), 1);
    // Taken after the first mark (Flag) and before the second (Watched), so clearing up to this
    // sequence removes Flag's mark only.
    std::uint32_t informed = cfg_markSequence();
    ASSERT_EQ(set("Root.Settings.Watched", "w"), 0); // active: the agent is told
    EXPECT_TRUE(agentTold());
    ASSERT_EQ(set("Root.Settings.Watched", "w"), 0); // the same value is no change
    EXPECT_FALSE(agentTold());
    EXPECT_EQ(marked(), 2);

    PathDescriptor cursor{};
    // The first marked path, in walk order, is Flag.
    ASSERT_EQ(cfg_nextPath(CFG_REQ_ACS, 1, 0, 1, &root, &cursor), 0);
    EXPECT_STREQ(cursor.name, "Flag");
    // An Inform that carried only the first mark clears only it, and persistently.
    ASSERT_EQ(cfg_clearMarks(informed), 0);
    reattach();
    EXPECT_EQ(marked(), 1);
    cursor = {};
    ASSERT_EQ(cfg_nextPath(CFG_REQ_ACS, 1, 0, 1, &root, &cursor), 0);
    EXPECT_STREQ(cursor.name, "Watched");
    ASSERT_EQ(cfg_clearMarks(cfg_markSequence()), 0);
    EXPECT_EQ(marked(), 0);
    ipc_close(&agent);
}

// Threads of one process share the store; a batch is seen whole or not at all.
TEST_F(StoreTest, ThreadsSeeBatchesWhole)
{
    constexpr int rounds = 200;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The reader holds a batch around both reads, so it never sees the writer between its two
    // writes.
    std::thread reader([&] {
        PathDescriptor port = desc("Root.Settings.Port"), label = desc("Root.Name");
        while (!done) {
            // Both reads under one batch-free look: a batch in progress makes us wait.
            ASSERT_EQ(cfg_beginBatch(), 0);
            char a[32] = "", b[32] = "";
            cfg_getParamText(&port, sizeof a, a);
            cfg_getParamText(&label, sizeof b, b);
            cfg_abortBatch();
            // The writer always gives Port and Name the same number i, so a pair such as Port 1005
            // with Name n1004 means half a batch was seen; the initial Port 80 pairs with Name
            // "root" and is excused.
            if (std::string(a) != "80" && std::string("n") + a != b)
                ++torn;
        }
    });
    for (int i = 1; i <= rounds; ++i) {
        ASSERT_EQ(cfg_beginBatch(), 0);
        // Port 1000+i and Name "n"+(1000+i) are written in one batch, matching the reader's check.
        std::string port = "Port=" + std::to_string(1000 + i) + "\n", name = "Name=n" + std::to_string(1000 + i) + "\n";
        ASSERT_EQ(setLines("SETTINGS", "Root.Settings.", port.c_str(), CFG_REQ_ACS), 0);
        ASSERT_EQ(setLines("ROOT", "Root.", name.c_str(), CFG_REQ_ACS), 0);
        ASSERT_EQ(cfg_commitBatch(), 0);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // After all rounds, Port holds the value from the last batch, 1200.
    EXPECT_EQ(get("Root.Settings.Port"), std::to_string(1000 + rounds));
}
