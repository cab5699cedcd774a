// Faults and the messages with a few fixed arguments, each checked whole and against the schema.
#include "fault.h"
#include "machine.h"
#include "platform/log_capture.h"
#include "request.h"
#include "responses.h"
#include "soap_check.h"
#include "userdata.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Builds the user data by hand and attaches no store, so these writers run on the fields set in
// SetUp alone.
class MessageTest : public ::testing::Test {
protected:
    CwmpUserData u{};
    char buf[16384];

    // nextCwmpId 1000 is the ID that a message started by the client takes; "acs-42" is the ID
    // that responses and faults repeat. useSoapHeader is set to 1, and every test below expects a
    // cwmp:ID in the body.
    void SetUp() override
    {
        cwmp_resetMachine(&cpeClient);
        u.machine = &cpeClient;
        u.nextCwmpId = 1000;
        u.useSoapHeader = 1;
        std::strcpy(u.currentId, "acs-42");
        std::strcpy(u.acsPath, "/acs");
        std::strcpy(u.acsHost, "acs.example.net");
    }

    // The SOAP part of the package in buf, after checking its Content-Length.
    std::string soapOfPackage()
    {
        std::string pkg(buf);
        std::size_t at = pkg.find("\r\n\r\n");
        EXPECT_NE(at, std::string::npos);
        std::string soap = pkg.substr(at + 4);
        // The declared Content-Length must equal the body's byte count, e.g. a 900-byte body needs
        // "Content-Length: 900" between two CRLFs.
        EXPECT_NE(pkg.find("\r\nContent-Length: " + std::to_string(soap.size()) + "\r\n"), std::string::npos);
        return soap;
    }

    std::string package(int type, ArgumentWriter writer, std::uint32_t a1, std::uintptr_t a2)
    {
        // The message type is printed as well if the package cannot be built.
        EXPECT_GT(cwmp_genHttpPkg(&u, type, writer, a1, a2, sizeof buf, buf), 0) << type;
        return soapOfPackage();
    }
};

// Pushes onto the front of the global g_pParamError list, so the list runs from the newest fault
// to the oldest; the name is strdup'ed, which is why clearFaults releases it with free and the
// node itself with delete.
void addFault(const char* name, int code)
{
    auto* e = new ParamError{strdup(name), code, g_pParamError};
    g_pParamError = e;
}

void clearFaults()
{
    // Unlinks each node before freeing it, leaving g_pParamError null for later tests.
    while (ParamError* e = g_pParamError) {
        g_pParamError = e->next;
        std::free(e->name);
        delete e;
    }
}

} // namespace

TEST_F(MessageTest, PlainFaults)
{
    // Each row pairs a CWMP fault code with the SOAP faultcode (Client or Server) and the exact
    // FaultString.
    struct {
        int code;
        const char* faultcode;
        const char* text;
    } rows[] = {{9005, "Client", "Invalid parameter name"}, {9009, "Server", "Notification request rejected"},
                {9814, "Client", "Parse xml string failed."}, {9000, "Server", "Method not supported"},
                {9003, "Client", "Invalid arguments"},        {9008, "Client", "Attempt to set a non-writable parameter"},
                {9013, "Server", "Unsupported protocol for file transfer"}};
    for (const auto& row : rows) {
        ASSERT_EQ(cwmp_genFaultResponse(&u, row.code, sizeof buf, buf), 0);
        std::string soap = soapOfPackage();
        EXPECT_NE(soap.find("<faultcode>" + std::string(row.faultcode) + "</faultcode>"), std::string::npos);
        EXPECT_NE(soap.find("<FaultCode>" + std::to_string(row.code) + "</FaultCode>"), std::string::npos);
        EXPECT_NE(soap.find("<FaultString>" + std::string(row.text) + "</FaultString>"), std::string::npos);
        EXPECT_NE(soap.find(">acs-42</cwmp:ID>"), std::string::npos) << "a fault repeats the request's ID";
        expectValidSoap(soap, "fault " + std::to_string(row.code));
    }
    // 9802 (not a code of the CWMP table) still goes out, as an internal error of the Server.
    ASSERT_EQ(cwmp_genFaultResponse(&u, 9802, sizeof buf, buf), 0);
    // The package is read back from buf as in the loop above.
    std::string soap = soapOfPackage();
    EXPECT_NE(soap.find("<faultcode>Server</faultcode>"), std::string::npos);
    EXPECT_NE(soap.find("<FaultString>Internal error</FaultString>"), std::string::npos);
    expectValidSoap(soap, "fault 9802");
    // Still 1000 after eight faults: a fault repeats the request's ID and takes no new one.
    EXPECT_EQ(u.nextCwmpId, 1000u);
}

TEST_F(MessageTest, SetParameterValuesFaultListsEveryParameter)
{
    // B is added second, so it heads the list; its name holds all five XML special characters,
    // each of which must be escaped.
    addFault("InternetGatewayDevice.A", 9007);
    addFault("InternetGatewayDevice.B<&>\"'", 9008);
    int soapLen = cwmp_genSetParamValsFaultResponse(&u, sizeof buf, buf);
    std::string soap = soapOfPackage();
    // The return value is the length of the SOAP body, not of the whole package.
    EXPECT_EQ(soapLen, static_cast<int>(soap.size()));
    std::size_t b = soap.find("<ParameterName>InternetGatewayDevice.B&lt;&amp;&gt;&quot;&apos;</ParameterName>");
    std::size_t a = soap.find("<ParameterName>InternetGatewayDevice.A</ParameterName>");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(b, a) << "the list runs from the last fault found";
    // The outer fault is always 9003 Invalid arguments, whatever the codes of the individual
    // parameters, with this exact tab indentation.
    EXPECT_NE(soap.find("<FaultCode>9003</FaultCode>\n\t\t\t\t\t<FaultString>Invalid arguments</FaultString>"),
              std::string::npos);
    expectValidSoap(soap, "SetParameterValues fault");
    // With the list now empty, a buffer of 500 bytes must still be refused with a negative result.
    clearFaults();
    LogCapture log;
    EXPECT_LT(cwmp_genSetParamValsFaultResponse(&u, 500, buf), 0);
}

TEST_F(MessageTest, SimpleResponses)
{
    struct {
        const char* name;
        int type;
        ArgumentWriter writer;
        std::uint32_t a1;
        std::uintptr_t a2;
        // type is the message type number and writer fills the body; a null writer gives an empty
        // body element, and the element name follows the type, as UploadResponse made by the
        // Download writer shows.
        const char* holds;
    } rows[] = {
        {"SetParameterValuesResponse", 17, cwmp_genSetParameterValuesResponse, 1, 0,
         "<cwmp:SetParameterValuesResponse>\n<Status>1</Status>\n</cwmp:SetParameterValuesResponse>"},
        {"AddObjectResponse", 20, cwmp_genAddObjectResponse, 3, 0,
         "\n<InstanceNumber>3</InstanceNumber>\n<Status>0</Status>\n"},
        {"DeleteObjectResponse", 21, cwmp_genDeleteObjectResponse, 0, 0, "\n<Status>0</Status>\n"},
        {"DownloadResponse", 22, cwmp_genDownloadResponse, 1, 0,
         "\n<Status>1</Status>\n<StartTime>0001-01-01T00:00:00Z</StartTime>\n"
         "<CompleteTime>0001-01-01T00:00:00Z</CompleteTime>\n"},
        {"UploadResponse", 23, cwmp_genDownloadResponse, 1, 0, "<cwmp:UploadResponse>\n<Status>1</Status>"},
        {"GetRPCMethodsResponse", 29, cwmp_genGetRPCMethodsResponse, RPC_METHOD_COUNT,
         reinterpret_cast<std::uintptr_t>(supportedMethods),
         "\n<MethodList SOAP-ENC:arrayType=\"xsd:string[13]\">\n<string>GetRPCMethods</string>\n"},
        {"RebootResponse", 26, nullptr, 0, 0, "<cwmp:RebootResponse></cwmp:RebootResponse>"},
        {"SetParameterAttributesResponse", 19, nullptr, 0, 0, "<cwmp:SetParameterAttributesResponse></"},
        {"ScheduleInformResponse", 24, nullptr, 0, 0, "<cwmp:ScheduleInformResponse></"},
        {"FactoryResetResponse", 25, nullptr, 0, 0, "<cwmp:FactoryResetResponse></"},
    };
    for (const auto& row : rows) {
        std::string soap = package(row.type, row.writer, row.a1, row.a2);
        EXPECT_NE(soap.find(row.holds), std::string::npos) << row.name << ":\n" << soap;
        expectValidSoap(soap, row.name);
    }
    // Each search starts where the previous method was found, so the methods must appear in
    // supportedMethods order, not merely all be present.
    std::string methods = package(29, cwmp_genGetRPCMethodsResponse, RPC_METHOD_COUNT,
                                  reinterpret_cast<std::uintptr_t>(supportedMethods));
    std::size_t at = 0;
    for (const char* m : supportedMethods) {
        std::size_t next = methods.find("<string>" + std::string(m) + "</string>", at);
        EXPECT_NE(next, std::string::npos) << m << " out of order";
        at = next;
    }
}

TEST_F(MessageTest, TransferComplete)
{
    std::strcpy(u.transferCommandKey, "fw<1>&");
    // These two times must render as 2000-03-01T00:00:00Z and 2100-01-01T00:00:00Z in UTC.
    u.transferStartTime = 951868800;
    u.transferCompleteTime = 4102444800; // after 2038
    std::string ok = package(13, cwmp_genTranCompleteArgu, 0, 0);
    EXPECT_NE(ok.find("<CommandKey>fw&lt;1&gt;&amp;</CommandKey>\n<FaultStruct>\n<FaultCode>0</FaultCode>\n"
                      "<FaultString></FaultString>\n</FaultStruct>\n"
                      "<StartTime>2000-03-01T00:00:00Z</StartTime>\n"
                      "<CompleteTime>2100-01-01T00:00:00Z</CompleteTime></cwmp:TransferComplete>"),
              std::string::npos)
        << ok;
    // TransferComplete is started by the client, so it takes nextCwmpId (1000) rather than
    // repeating currentId.
    EXPECT_NE(ok.find(">1000</cwmp:ID>"), std::string::npos);
    expectValidSoap(ok, "TransferComplete");
    u.transferFaultCode = 9010;
    // Times of 0 render as 0001-01-01T00:00:00Z, and fault code 9010 gives the string "Download
    // failure".
    u.transferStartTime = u.transferCompleteTime = 0; // never recorded
    std::string failed = package(13, cwmp_genTranCompleteArgu, 0, 0);
    EXPECT_NE(failed.find("<FaultCode>9010</FaultCode>\n<FaultString>Download failure</FaultString>"),
              std::string::npos);
    EXPECT_NE(failed.find("<StartTime>0001-01-01T00:00:00Z</StartTime>\n<CompleteTime>0001-01-01T00:00:00Z<"),
              std::string::npos)
        << failed;
    expectValidSoap(failed, "failed TransferComplete");
}

TEST_F(MessageTest, WritersStayWithinTheirSpace)
{
    LogCapture log;
    char small[40];
    std::memset(small, '#', sizeof small);
    // Each writer is given less space than its output needs and must return -1; the loop below
    // then requires that none of the 40 bytes was touched. 4294967295 is the largest instance
    // number, which has the longest decimal form.
    EXPECT_EQ(cwmp_genSetParameterValuesResponse(&u, 1, 0, 21, small), -1);
    EXPECT_EQ(cwmp_genAddObjectResponse(&u, 4294967295u, 0, 57, small), -1);
    EXPECT_EQ(cwmp_genDownloadResponse(&u, 1, 0, 30, small), -1);
    EXPECT_EQ(cwmp_genGetRPCMethodsResponse(&u, 13, reinterpret_cast<std::uintptr_t>(supportedMethods), 40, small), -1);
    EXPECT_EQ(cwmp_genTranCompleteArgu(&u, 0, 0, 40, small), -1);
    for (char c : small)
        EXPECT_EQ(c, '#');
}
