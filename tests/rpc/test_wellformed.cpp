// Whatever the ACS sends, the agent's answer is well-formed and valid under
// the schema: requests found by fuzz/recv.cpp (its corpus holds each one).
#include "handler_fixture.h"
#include "recv.h"

#include <gtest/gtest.h>

#include <string>

// WellFormed adds nothing to HandlerTest.
class WellFormed : public HandlerTest {};

TEST_F(WellFormed, AnswersToHostileRequests)
{
    const char* const MS = "InternetGatewayDevice.ManagementServer.";
    struct {
        const char* name;
        std::string method;
    } rows[] = {
        {"a control character in a parameter name echoed by the fault",
         "<cwmp:SetParameterValues><ParameterList><ParameterValueStruct><Name>I\x0eternetGatewayDevice.X</Name>"
         "<Value>1</Value></ParameterValueStruct></ParameterList><ParameterKey></ParameterKey></cwmp:SetParameterValues>"},
        {"a byte of no UTF-8 character in a name asked for",
         std::string("<cwmp:GetParameterValues><ParameterNames><string>") + MS + "URL\xff</string></ParameterNames>"
         "</cwmp:GetParameterValues>"},
        {"a character reference to a control character in a value set, then read",
         std::string("<cwmp:SetParameterValues><ParameterList><ParameterValueStruct><Name>") + MS +
             "Username</Name><Value>a&#1;b&#x1b;</Value></ParameterValueStruct></ParameterList>"
             "<ParameterKey>k</ParameterKey></cwmp:SetParameterValues>"},
        {"the value read back", std::string("<cwmp:GetParameterValues><ParameterNames><string>") + MS +
                                    "Username</string></ParameterNames></cwmp:GetParameterValues>"},
    };
    // Rows share the agent's store. The third row sets Username to a value holding control
    // characters, and the fourth reads it back.
    for (const auto& row : rows) {
        std::string text = acsRequest(row.method);
        int kind = 0, type = 0;
        char* out = nullptr;
        {
            LogCapture quiet;
            // cwmp_processRecv returns 0 for every row, however odd the request; a non-zero return
            // stops the row at once.
            ASSERT_EQ(cwmp_processRecv(&u, text.data(), text.size(), false, &kind, &out, &type), 0) << row.name;
        }
        ASSERT_NE(out, nullptr) << row.name;
        std::string package(out);
        // The package is copied before the shared buffer is detached.
        shm_detachBuffer(out);
        // Only the part after the blank line, the SOAP body, is checked against the schema; the
        // HTTP headers are skipped.
        std::size_t body = package.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << row.name;
        expectValidSoap(package.substr(body + 4), row.name);
    }
}
