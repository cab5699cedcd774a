// Receiving ACS messages: kinds, the SOAP Header, values, and bodies that do not fit.
#include "recv.h"

#include "machine.h"
#include "platform/log_capture.h"
#include "shm.h"
#include "userdata.h"
#include "xmlscan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Tests the receive side: classifying a message by the first element of its SOAP Body, reading the
// SOAP Header into the session record, and reading MaxEnvelopes from an InformResponse. It also
// covers extracting a single tag value and handling messages past the length bound. envelope
// builds the message with an optional Header and a chosen namespace prefix, so rows vary only
// those. A LogCapture is held around each call that may log.
std::string envelope(const std::string& body, const std::string& header = "", const std::string& prefix = "cwmp")
{
    return "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:" + prefix + "=\"urn:dslforum-org:cwmp-1-0\">" +
           (header.empty() ? "" : "<soapenv:Header>" + header + "</soapenv:Header>") + "<soapenv:Body>" + body +
           "</soapenv:Body></soapenv:Envelope>";
}

// Passes the length with the text, so the string is read by size rather than up to a NUL.
int classify(const std::string& text)
{
    return cwmp_classify(text.data(), text.size());
}

} // namespace

TEST(Recv, KindComesFromTheFirstElementOfTheBody)
{
    // Only the first element of the Body decides the kind: a method name inside a value, or a
    // longer name such as RebootNow, must not match, while another prefix works when it is bound
    // to the CWMP namespace.
    struct {
        const char* name;
        std::string text;
        int type;
    } rows[] = {
        {"InformResponse", envelope("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"), 27},
        {"GetRPCMethodsResponse is no request", envelope("<cwmp:GetRPCMethodsResponse/>"), 29},
        {"GetRPCMethods", envelope("<cwmp:GetRPCMethods/>"), 14},
        {"a value naming another method",
         envelope("<cwmp:SetParameterValues><ParameterList><ParameterValueStruct><Name>X</Name><Value>"
                  "cwmp:InformResponse &lt;cwmp:InformResponse/&gt;</Value></ParameterValueStruct></ParameterList>"
                  "</cwmp:SetParameterValues>"),
         2},
        {"another prefix for the CWMP namespace", envelope("<acs:Reboot><CommandKey>k</CommandKey></acs:Reboot>", "", "acs"), 11},
        {"a longer name is not the method", envelope("<cwmp:RebootNow/>"), 33},
        {"Fault", envelope("<soapenv:Fault><faultcode>Client</faultcode></soapenv:Fault>"), 30},
        {"another response", envelope("<cwmp:KickedResponse/>"), 34},
        {"a body without an element", envelope(""), 32},
        {"no envelope", "hello", 32},
    };
    for (const auto& row : rows)
        EXPECT_EQ(classify(row.text), row.type) << row.name;
}

TEST(Recv, SoapHeader)
{
    // One record serves every row, so the response rows rely on the ID "a&b" that an earlier
    // request row stored.
    CwmpUserData u{};
    struct {
        const char* name;
        int request;
        std::string header;
        int rc;
        const char* id;
        // hold and noMore are compared only for rows with rc 0.
        int hold, noMore;
    } rows[] = {
        {"request ID stored, blanks dropped", 1, "<cwmp:ID soapenv:mustUnderstand=\"1\">\n abc \n</cwmp:ID>", 0, "abc", 0, 0},
        {"hold 1", 1, "<cwmp:ID>i</cwmp:ID><cwmp:HoldRequests>1</cwmp:HoldRequests>", 0, "i", 1, 0},
        {"hold true", 1, "<cwmp:ID>i</cwmp:ID><cwmp:HoldRequests>true</cwmp:HoldRequests>", 0, "i", 1, 0},
        {"hold false", 1, "<cwmp:ID>i</cwmp:ID><cwmp:HoldRequests>false</cwmp:HoldRequests>", 0, "i", 0, 0},
        {"no more requests alone", 1, "<cwmp:ID>i</cwmp:ID><cwmp:NoMoreRequests>1</cwmp:NoMoreRequests>", 0, "i", 0, 1},
        {"an ID with an entity", 1, "<cwmp:ID>a&amp;b</cwmp:ID>", 0, "a&b", 0, 0},
        {"a response's ID must match", 0, "<cwmp:ID>other</cwmp:ID>", -1, "a&b", 0, 0},
        {"a response leaves the ID of the agent's request", 0, "<cwmp:ID>a&amp;b</cwmp:ID>", 0, "a&b", 0, 0},
        {"an ID longer than its field is refused", 1, "<cwmp:ID>" + std::string(64, 'x') + "</cwmp:ID>", -1, "", 0, 0},
        {"a request without an ID is answered without one", 1, "<cwmp:HoldRequests>0</cwmp:HoldRequests>", 0, "", 0, 0},
        // The answer would repeat it: malformed, and the ACS could match nothing to it.
        {"an ID XML cannot carry is refused", 1, "<cwmp:ID>a&#xFFFE;</cwmp:ID>", -1, "", 0, 0},
        {"an ID of raw bytes that are no UTF-8 is refused", 1, "<cwmp:ID>a\xff</cwmp:ID>", -1, "", 0, 0},
    };
    for (const auto& row : rows) {
        LogCapture quiet;
        // Preset to 7 so each row shows that HoldRequests was written; rows without that element
        // expect 0.
        u.holdRequests = 7;
        std::string text = envelope("<cwmp:GetRPCMethods/>", row.header);
        // A first argument of 1 marks a request, whose ID is stored; 0 marks a response, whose ID
        // must match the stored one.
        EXPECT_EQ(handleSoapHeader(row.request, text.data(), text.size(), &u), row.rc) << row.name;
        // A refused request leaves the ID empty, while a refused response keeps the stored one.
        EXPECT_STREQ(u.currentId, row.id) << row.name;
        if (row.rc == 0) {
            EXPECT_EQ(u.holdRequests, row.hold) << row.name;
            EXPECT_EQ(u.noMoreRequests, row.noMore) << row.name;
        }
    }
    // A response with no Header at all.
    std::string none = envelope("<cwmp:GetRPCMethods/>");
    u.holdRequests = 1;
    EXPECT_EQ(handleSoapHeader(0, none.data(), none.size(), &u), 0);
    EXPECT_EQ(u.holdRequests, 0) << "a message without a header clears HoldRequests";
}

// MaxEnvelopes is no argument to fault: whatever the ACS writes there, the agent reads a count or 0.
TEST(Recv, MaxEnvelopesIsACountOrZero)
{
    struct {
        const char* text;
        std::uint32_t expected;
    } rows[] = {
        {"<MaxEnvelopes>1</MaxEnvelopes>", 1},
        {"<MaxEnvelopes>4294967295</MaxEnvelopes>", 4294967295u},
        {"<MaxEnvelopes>99999999999</MaxEnvelopes>", 0},
        {"<MaxEnvelopes>-1</MaxEnvelopes>", 0},
        {"<MaxEnvelopes>one</MaxEnvelopes>", 0},
        {"<MaxEnvelopes/>", 0},
        {"", 0},
    };
    for (const auto& row : rows) {
        LogCapture quiet;
        CwmpUserData u{};
        // Preset so a value that went unread would show as 7 rather than 0.
        u.acsMaxEnvelopes = 7;
        std::string text = envelope(std::string("<cwmp:InformResponse>") + row.text + "</cwmp:InformResponse>");
        int type = -1, outType = -1;
        char* out = nullptr;
        // Every row is accepted as an InformResponse; a bad value becomes 0 and never a fault.
        EXPECT_EQ(cwmp_processRecv(&u, text.data(), text.size(), false, &type, &out, &outType), 0) << row.text;
        EXPECT_EQ(type, 27) << row.text;
        EXPECT_EQ(u.acsMaxEnvelopes, row.expected) << row.text;
    }
}

TEST(Recv, TagValues)
{
    // size is the buffer size passed to getTagValue, terminator included: with 16, fifteen digits
    // fit and sixteen are refused.
    struct {
        const char* name;
        std::string text;
        const char* tag;
        std::size_t size;
        int rc;
        const char* value;
    } rows[] = {
        {"plain", "<a><MaxEnvelopes>5</MaxEnvelopes></a>", "MaxEnvelopes", 16, 0, "5"},
        {"blanks around", "<MaxEnvelopes>\n  12 \t</MaxEnvelopes>", "MaxEnvelopes", 16, 0, "12"},
        {"fills the buffer", "<V>123456789012345</V>", "V", 16, 0, "123456789012345"},
        {"longer than the buffer is refused", "<V>1234567890123456</V>", "V", 16, XML_PARSE_FAULT, ""},
        {"self-closing", "<V/>", "V", 16, 0, ""},
        {"a name inside a value is no element", "<Name>NameValue</Name><Value>x</Value>", "Value", 16, 0, "x"},
        {"a longer element name is another element", "<ParameterKeyX>1</ParameterKeyX><ParameterKey>k</ParameterKey>",
         "ParameterKey", 16, 0, "k"},
        {"entities and numeric references", "<V>&lt;&#65;&#x42;&gt;</V>", "V", 16, 0, "<AB>"},
        {"a bad reference", "<V>&bogus;</V>", "V", 16, XML_PARSE_FAULT, ""},
        {"missing", "<W>1</W>", "V", 16, XML_PARSE_FAULT, ""},
        {"no close tag", "<V>1", "V", 16, XML_PARSE_FAULT, ""},
    };
    for (const auto& row : rows) {
        LogCapture quiet;
        // The buffer is larger than any size passed and starts empty, so refused rows can be told
        // apart.
        char buf[64];
        std::strcpy(buf, "");
        EXPECT_EQ(getTagValue(row.text.data(), row.text.data() + row.text.size(), row.tag, row.size, buf), row.rc)
            << row.name;
        if (row.rc == 0) {
            EXPECT_STREQ(buf, row.value) << row.name;
        }
    }
}

// A message longer than the agent takes in: a request is answered with fault
// 9004 (its ID echoed), a response fails the session.
TEST(Recv, MessagesPastTheBound)
{
    // Answers carry a SOAP Header, so the fault can echo the request's ID.
    CwmpUserData u{};
    u.useSoapHeader = 1;
    // The client machine is reset and linked to this record before processing, so no earlier
    // test's state applies.
    cwmp_resetMachine(&cpeClient);
    cwmp_linkMachine(&cpeClient, &u);
    // The ID holds escaped angle brackets, which the fault answer must echo still escaped.
    std::string request = envelope("<cwmp:GetParameterValues><ParameterNames>" + std::string(200, 'x'),
                                   "<cwmp:ID>big&lt;1&gt;</cwmp:ID>");
    char* out = nullptr;
    int type = 0, kind = 0;
    LogCapture log;
    // The request itself is handled, returning 0, because its answer is the 9004 fault.
    ASSERT_EQ(cwmp_processRecv(&u, request.data(), request.size(), true, &kind, &out, &type), 0);
    ASSERT_NE(out, nullptr);
    std::string answer(out);
    shm_detachBuffer(out);
    EXPECT_NE(answer.find("<FaultCode>9004</FaultCode>"), std::string::npos) << answer;
    EXPECT_NE(answer.find(">big&lt;1&gt;</cwmp:ID>"), std::string::npos) << answer;
    // The kind is still reported past the bound: 1 for a GetParameterValues.
    EXPECT_EQ(kind, 1) << "a GetParameterValues";

    std::string response = envelope("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>");
    out = nullptr;
    // A response past the bound gives -1 and leaves out unset.
    EXPECT_EQ(cwmp_processRecv(&u, response.data(), response.size(), true, &kind, &out, &type), -1);
    EXPECT_EQ(out, nullptr);
}
