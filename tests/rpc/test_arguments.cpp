// Arguments checked where they come in: numbers, booleans and lists that do
// not parse are refused with 9003, never read as something else; texts XML
// cannot carry are refused before anything stores or echoes them.
#include "device.h"
#include "objects.h"
#include "queries.h"
#include "setattrs.h"
#include "setvalues.h"
#include "transfer.h"

#include "handler_fixture.h"
#include "options.h"

namespace {

// Feeds RPC handlers arguments that do not parse, or that XML cannot carry, and checks both the
// answer and that nothing changed. The builder functions write each request body from its parts,
// so a row changes only the field under test. ArgumentTest::runRows clears the session's pending
// work, then snapshots a parameter value, the ParameterKey and an attribute word. It runs the row
// and, for fault answers, compares all of them again. Accepted rows are checked only for their
// answer type.
const std::string DI = "InternetGatewayDevice.DeviceInfo.";
const std::string LH = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.";
const std::string MS = "InternetGatewayDevice.ManagementServer.";
const std::string FWD = "InternetGatewayDevice.Layer3Forwarding.Forwarding.";

// Reorders the arguments so SetParameterValues fits the RequestHandler signature.
int setValues(const char* text, char** out, CwmpUserData* u, int* type)
{
    return cwmp_processSetParameterValues(u, text, out, type);
}

// arrayType is the declared count and more appends further structs, so a row can make the two
// disagree on purpose.
std::string spv(const std::string& name, const std::string& value, const std::string& key = "k",
                const std::string& arrayType = "[1]", const std::string& more = "")
{
    return "<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct" + arrayType +
           "\"><ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"xsd:string\">" + value +
           "</Value></ParameterValueStruct>" + more + "</ParameterList><ParameterKey>" + key +
           "</ParameterKey></cwmp:SetParameterValues>";
}

// accessList carries the rest of the AccessList start tag, the count followed by the closing quote
// and bracket, plus any strings after it; the default declares an empty list.
std::string spa(const std::string& name, const std::string& change, const std::string& notification,
                const std::string& accessChange = "0", const std::string& accessList = "[0]\">",
                const std::string& arrayType = "[1]")
{
    return "<cwmp:SetParameterAttributes><ParameterList soapenc:arrayType=\"cwmp:SetParameterAttributesStruct" +
           arrayType + "\"><SetParameterAttributesStruct><Name>" + name + "</Name><NotificationChange>" + change +
           "</NotificationChange><Notification>" + notification + "</Notification><AccessListChange>" + accessChange +
           "</AccessListChange><AccessList soapenc:arrayType=\"xsd:string" + accessList +
           "</AccessList></SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>";
}

// The declared count and the <string> elements are given separately, so a row can make them
// disagree.
std::string names(const char* method, const std::string& declared, const std::string& strings)
{
    return std::string("<cwmp:") + method + "><ParameterNames soapenc:arrayType=\"xsd:string" + declared + "\">" +
           strings + "</ParameterNames></cwmp:" + method + ">";
}

// nextLevel is passed through as raw text, so rows can try values that are not booleans.
std::string gpn(const std::string& path, const std::string& nextLevel)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + nextLevel +
           "</NextLevel></cwmp:GetParameterNames>";
}

// delay is raw text, so rows can try words, negatives and numbers past 32 bits.
std::string schedule(const std::string& delay, const std::string& key = "s")
{
    return "<cwmp:ScheduleInform><DelaySeconds>" + delay + "</DelaySeconds><CommandKey>" + key +
           "</CommandKey></cwmp:ScheduleInform>";
}

// Only FileSize, DelaySeconds and CommandKey vary; the file type and URL stay fixed and valid.
std::string download(const std::string& fileSize, const std::string& delay, const std::string& key = "ck")
{
    return "<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>1 Firmware Upgrade Image</FileType>"
           "<URL>http://files/fw.img</URL><Username></Username><Password></Password><FileSize>" + fileSize +
           "</FileSize><TargetFileName></TargetFileName><DelaySeconds>" + delay +
           "</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL></cwmp:Download>";
}

// Shared by AddObject and DeleteObject, which differ only in the method name.
std::string object(const char* method, const std::string& name, const std::string& key)
{
    return std::string("<cwmp:") + method + "><ObjectName>" + name + "</ObjectName><ParameterKey>" + key +
           "</ParameterKey></cwmp:" + method + ">";
}

// codes and faultNames are compared only for rows of type 30; other rows leave them empty.
struct Row {
    const char* name;
    RequestHandler handler;
    std::string request;
    int type;                       // the answer's message type
    std::vector<int> codes = {};    // of a fault: its own, then one per listed parameter
    std::vector<std::string> faultNames = {};
};

} // namespace

class ArgumentTest : public HandlerTest {
protected:
    // Runs every row; a fault changes nothing: no value, key, attribute, schedule or transfer.
    void runRows(const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            // Clears everything a fault must not set, so an earlier accepted row, such as the
            // ScheduleInform with the largest delay, does not look like a change made by the next
            // row.
            u.transferState = 0;
            gStartDownload = 0;
            u.scheduleCountdown = 0;
            u.rebootPending = 0;
            // These snapshots are taken before the request and are what a fault answer must leave
            // in place.
            std::string domain = get((LH + "DomainName").c_str()), key = get((MS + "ParameterKey").c_str());
            std::string attributes = attrs((DI + "ProvisioningCode").c_str());
            HandlerAnswer a = run(row.handler, row.request);
            EXPECT_EQ(a.type, row.type) << row.name << "\n" << a.soap;
            // Only fault answers get the no-change checks, since an accepted request may change
            // state.
            if (row.type != 30)
                continue;
            EXPECT_EQ(a.faultCodes(), row.codes) << row.name << "\n" << a.soap;
            // faultNames lists the parameters named in the fault, in order.
            EXPECT_EQ(a.faultNames(), row.faultNames) << row.name;
            EXPECT_EQ(get((LH + "DomainName").c_str()), domain) << row.name;
            EXPECT_EQ(get((MS + "ParameterKey").c_str()), key) << row.name;
            EXPECT_EQ(attrs((DI + "ProvisioningCode").c_str()), attributes) << row.name;
            // The counters were zeroed above, so any non-zero value here was set by this row.
            EXPECT_EQ(u.scheduleCountdown, 0u) << row.name;
            EXPECT_EQ(u.transferState, 0u) << row.name;
            EXPECT_EQ(u.rebootPending, 0) << row.name;
        }
        // Cleared after the loop too, so a download a row started does not reach later tests.
        gStartDownload = 0;
    }
};

TEST_F(ArgumentTest, ArgumentsThatDoNotParseAreInvalid)
{
    // The same parameter whose attributes runRows snapshots, so an applied attribute change would
    // show.
    const std::string code = DI + "ProvisioningCode";
    // A second, valid struct, appended to a list declared with one entry.
    const std::string two = "<ParameterValueStruct><Name>" + MS + "PeriodicInformInterval</Name>"
                            "<Value xsi:type=\"xsd:unsignedInt\">60</Value></ParameterValueStruct>";
    // Row names give the misreading each case guards against, such as "off" read as 0; each must
    // be refused with 9003. The rows that pass show the limits still accepted: 4294967295 as a
    // delay, NextLevel 1 on an object and NextLevel false on a parameter.
    runRows({
        {"Notification off read as 0", cwmp_setParameterAttributes, spa(code, "1", "off"), 30, {9003}},
        {"Notification -1", cwmp_setParameterAttributes, spa(code, "1", "-1"), 30, {9003}},
        {"Notification 2x read as 2", cwmp_setParameterAttributes, spa(code, "1", "2x"), 30, {9003}},
        {"NotificationChange yes", cwmp_setParameterAttributes, spa(code, "yes", "2"), 30, {9003}},
        {"AccessListChange 2", cwmp_setParameterAttributes, spa(code, "1", "2", "2"), 30, {9003}},
        {"AccessList declares one entry and holds none", cwmp_setParameterAttributes,
         spa(code, "1", "1", "1", "[1]\">"), 30, {9003}},
        {"ParameterList declares two structs and holds one", cwmp_setParameterAttributes,
         spa(code, "1", "1", "0", "[0]\">", "[2]"), 30, {9003}},
        {"DelaySeconds 5 minutes read as 5", cwmp_scheduleInform, schedule("5 minutes"), 30, {9003}},
        {"DelaySeconds past unsignedInt", cwmp_scheduleInform, schedule("4294967296"), 30, {9003}},
        {"DelaySeconds negative", cwmp_scheduleInform, schedule("-5"), 30, {9003}},
        {"DelaySeconds the largest unsignedInt", cwmp_scheduleInform, schedule("4294967295"), 24},
        {"NextLevel true on a parameter", cwmp_getParameterNames, gpn(DI + "SerialNumber", "true"), 30, {9003}},
        {"NextLevel yes", cwmp_getParameterNames, gpn(DI, "yes"), 30, {9003}},
        {"NextLevel 1 on an object", cwmp_getParameterNames, gpn(DI, "1"), 15},
        {"NextLevel false on a parameter", cwmp_getParameterNames, gpn(DI + "SerialNumber", "false"), 15},
        {"GetParameterValues declares one name and holds two", cwmp_getParameterValues,
         names("GetParameterValues", "[1]", "<string>" + DI + "SerialNumber</string><string>" + DI + "</string>"),
         30, {9003}},
        {"GetParameterAttributes declares two names and holds one", cwmp_getParameterAttributes,
         names("GetParameterAttributes", "[2]", "<string>" + DI + "</string>"), 30, {9003}},
        {"SetParameterValues declares one and holds two: the first alone applied", setValues,
         spv(LH + "DomainName", "half", "k", "[1]", two), 30, {9003}},
        {"FileSize abc read as 0", cwmp_download, download("abc", "0"), 30, {9003}},
        {"FileSize past unsignedInt", cwmp_download, download("4294967296", "0"), 30, {9003}},
        {"FileSize with a second 0x", cwmp_download, download("0x0x10", "0"), 30, {9003}},
        {"Download DelaySeconds 5 minutes", cwmp_download, download("0", "5 minutes"), 30, {9003}},
        {"Upload DelaySeconds soon", cwmp_upload,
         "<cwmp:Upload><CommandKey>u</CommandKey><FileType>2 Vendor Log File</FileType><URL>http://f/</URL>"
         "<Username></Username><Password></Password><DelaySeconds>soon</DelaySeconds></cwmp:Upload>",
         30, {9003}},
    });
    // Leading zeros are decimal, as xsd:unsignedInt reads them, not octal.
    u.transferState = 0;
    // "010" must come out as 10, not octal 8, while DelaySeconds "0x10" is read as hexadecimal 16.
    // transferState is cleared first so the download is accepted, and the ASSERT stops the test
    // before reading fields that were never set.
    ASSERT_EQ(run(cwmp_download, download("010", "0x10")).type, 22);
    EXPECT_EQ(u.transferInfo.fileSize, 10u);
    EXPECT_EQ(u.transferInfo.delaySeconds, 16u);
    // The accepted download set the start flag; it is cleared for the tests that follow.
    gStartDownload = 0;
}

TEST_F(ArgumentTest, TextXmlCannotCarryIsRefusedWhereItComesIn)
{
    // Only the first row is accepted, so this parameter holds that row's value at the end.
    const std::string domain = LH + "DomainName";
    // A name cut to the fault list's bound inside a character is named with the cut character replaced.
    std::string accented;
    // 300 two-byte characters make 600 bytes, so the name of 622 bytes runs past the bound of the
    // fault list.
    for (int i = 0; i < 300; ++i)
        accented += "\xc3\xa9";
    const std::string cutName = "InternetGatewayDevice." + accented;
    // The expected listing is the 22-byte prefix plus 488 bytes, which is 244 whole characters,
    // making 510 bytes; the next character is cut and appears as one '?', giving 511 bytes in all.
    const std::string cutListed = "InternetGatewayDevice." + accented.substr(0, 488) + "?";
    // In SetParameterValues a bad value is listed under its parameter with 9007 after the fault's
    // own 9003, and a bad name with 9005. A bad key or command key anywhere gives 9003 alone, and
    // a bad name in the other methods gives 9005. The first row shows that a reference to a valid
    // character is taken as text.
    runRows({
        {"a character reference to a two-byte character is text", setValues, spv(domain, "caf&#xE9;"), 17},
        {"a raw byte 0xFF in a value", setValues, spv(domain, "bad\xff"), 30, {9003, 9007}, {domain}},
        {"U+FFFE by reference", setValues, spv(domain, "&#xFFFE;"), 30, {9003, 9007}, {domain}},
        {"U+FFFF by reference", setValues, spv(domain, "x&#xFFFF;"), 30, {9003, 9007}, {domain}},
        {"a control character by reference", setValues, spv(domain, "&#x1B;[0m"), 30, {9003, 9007}, {domain}},
        {"an overlong form", setValues, spv(domain, "\xc0\xaf"), 30, {9003, 9007}, {domain}},
        {"a surrogate written as bytes", setValues, spv(domain, "\xed\xa0\x80"), 30, {9003, 9007}, {domain}},
        {"a broken name is named with '?'", setValues, spv("InternetGatewayDevice.\xff", "x"), 30, {9003, 9005},
         {"InternetGatewayDevice.?"}},
        {"an over-long name cut inside a character", setValues, spv(cutName, "x"), 30, {9003, 9005}, {cutListed}},
        {"a ParameterKey U+FFFE", setValues, spv(domain, "fine", "&#xFFFE;"), 30, {9003}},
        {"an AddObject name", cwmp_addObject, object("AddObject", FWD + "\xff.", "k"), 30, {9005}},
        {"an AddObject ParameterKey", cwmp_addObject, object("AddObject", FWD, "k\xff"), 30, {9003}},
        {"a DeleteObject ParameterKey", cwmp_deleteObject, object("DeleteObject", FWD + "1.", "&#xFFFF;"), 30,
         {9003}},
        {"a Reboot CommandKey", cwmp_reboot, "<cwmp:Reboot><CommandKey>r\xfe</CommandKey></cwmp:Reboot>", 30, {9003}},
        {"a ScheduleInform CommandKey", cwmp_scheduleInform, schedule("5", "&#xFFFE;"), 30, {9003}},
        {"a Download CommandKey", cwmp_download, download("0", "0", "\xc0\x80"), 30, {9003}},
        {"a GetParameterValues name", cwmp_getParameterValues,
         names("GetParameterValues", "[1]", "<string>" + DI + "\xff</string>"), 30, {9005}},
        {"a GetParameterAttributes name", cwmp_getParameterAttributes,
         names("GetParameterAttributes", "[1]", "<string>" + DI + "&#xFFFE;</string>"), 30, {9005}},
        {"a GetParameterNames path", cwmp_getParameterNames, gpn(DI + "\xff", "false"), 30, {9005}},
        {"a SetParameterAttributes name", cwmp_setParameterAttributes, spa(DI + "\xff", "1", "1"), 30, {9005}},
    });
    // The one accepted value, written as a character reference, is stored as its UTF-8 bytes.
    EXPECT_EQ(get(domain.c_str()), "caf\xc3\xa9");
    // Refused Reboot and ScheduleInform rows must leave their command keys unset.
    EXPECT_STREQ(u.rebootCommandKey, "");
    EXPECT_STREQ(u.scheduleCommandKey, "");
}
